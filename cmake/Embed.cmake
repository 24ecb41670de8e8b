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
# array of them. The
# generated file names `input`; it is compiled again whenever `input` changes,
# and `input` may be the output of a custom command of the same directory.
function(quillmere_embed_large out input ns symbol c_name)
  file(CONFIGURE OUTPUT ${out} CONTENT "// Generated: embeds ${input}; do not edit.
#include <cstddef>
#include <string_view>
__asm__(\".section .rodata\\n\"
        \".balign 16\\n\"
        \"${c_name}:\\n\"
        \".incbin \\\"${input}\\\"\\n\"
        \"${c_name}_end:\\n\"
        \".byte 0\\n\"
        \".previous\\n\");
extern \"C\" const char ${c_name}[];
extern \"C\" const char ${c_name}_end[];
namespace ${ns} {
extern const std::string_view ${symbol};
const std::string_view ${symbol}{${c_name}, static_cast<std::size_t>(${c_name}_end - ${c_name})};
}
" @ONLY)
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS ${input})
endfunction()
