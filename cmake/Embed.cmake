# quillmere_embed(<out.cpp> <input> <namespace> <symbol>): turns a file into a
# std::string_view constant so that data files ship inside the executable.
function(quillmere_embed out input ns symbol)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DNS=${ns} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    VERBATIM)
endfunction()

# quillmere_embed_large(<out.cpp> <input> <namespace> <symbol> <c_name>): the
# same for large or binary files (the playground's scripts and images): the
# assembler includes the bytes (.incbin) instead of the compiler parsing an
# array of them. `input` may be the output of a custom command of the same
# directory. The generated file is written again whenever `input` changes and
# carries the input's SHA-256: the compiler cache sees the source only, never
# the bytes the assembler reads, so a changed input must change the source.
function(quillmere_embed_large out input ns symbol c_name)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DNS=${ns} -DSYMBOL=${symbol} -DC_NAME=${c_name}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedLargeFile.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/EmbedLargeFile.cmake
    VERBATIM)
endfunction()
