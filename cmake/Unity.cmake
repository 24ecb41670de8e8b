# Unity batches: a target's source files compiled a few at a time, each batch
# one generated file that includes them. Most of a unit's compile time is the
# headers and the inline and template code it shares with its neighbours; a
# batch parses and optimises them once.
#
# quillmere_unity_batches(<target> <size> [BY_FOLDER])
#
# Sources under the source tree are batched in the order the target lists
# them, at most <size> to a batch; with BY_FOLDER a batch never mixes folders
# (files of one folder share the most headers). A source with the UNITY_GROUP
# property is batched only with sources of the same group (and folder): the
# way to keep apart two files whose file-local names clash. A source that also
# has UNITY_ANY_FOLDER batches with its group from every folder (files that
# share one costly header wherever they live). Sources outside the source tree
# (generated ones) and sources with the SKIP_UNITY_BUILD_INCLUSION property
# stay units of their own. The batch files include their sources by paths
# relative to the source tree, so that they are the same text in every
# checkout and hit the compiler cache from any of them (CMake's own unity
# files name their sources by absolute path).
#
# Files in one batch share one translation unit: names at namespace scope in
# an anonymous namespace, file-level using-directives and macros must not clash
# with those of the other files of the batch.
function(quillmere_unity_batches target size)
  cmake_parse_arguments(PARSE_ARGV 2 _u "BY_FOLDER" "" "")
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_target_dir ${target} SOURCE_DIR)
  # The batchable sources, by path under the source tree, and their batch
  # keys (folder and group) in the order they first appear.
  set(_rels)
  set(_keys)
  foreach(_src IN LISTS _sources)
    cmake_path(ABSOLUTE_PATH _src BASE_DIRECTORY ${_target_dir} NORMALIZE OUTPUT_VARIABLE _abs)
    get_source_file_property(_skip ${_src} SKIP_UNITY_BUILD_INCLUSION)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${_abs} NORMALIZE _inside)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${_abs} NORMALIZE _generated)
    if(NOT _inside OR _generated OR _skip OR NOT _abs MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_abs})
    list(APPEND _rels ${_rel})
    set(_key ".")
    get_source_file_property(_any_folder ${_src} UNITY_ANY_FOLDER)
    if(_u_BY_FOLDER AND NOT _any_folder)
      cmake_path(GET _rel PARENT_PATH _key)
    endif()
    get_source_file_property(_group ${_src} UNITY_GROUP)
    if(_group)
      string(APPEND _key "|${_group}")
    endif()
    list(APPEND _keys ${_key})
    # Still listed with the target (editors, dependency scans), compiled only
    # through its batch.
    set_source_files_properties(${_src} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
  set(_order ${_keys})
  list(REMOVE_DUPLICATES _order)
  set(_batches)
  foreach(_wanted IN LISTS _order)
    set(_batch)
    set(_in_batch 0)
    set(_i 0)
    foreach(_rel IN LISTS _rels ITEMS "<end>")
      if(NOT _rel STREQUAL "<end>")
        list(GET _keys ${_i} _key)
        math(EXPR _i "${_i} + 1")
        if(NOT _key STREQUAL _wanted)
          continue()
        endif()
        string(APPEND _batch "#include \"${_rel}\"\n")
        math(EXPR _in_batch "${_in_batch} + 1")
      endif()
      if(_in_batch GREATER 0 AND (_in_batch EQUAL size OR _rel STREQUAL "<end>"))
        list(LENGTH _batches _index)
        set(_file ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${_index}.cpp)
        file(CONFIGURE OUTPUT ${_file} CONTENT "// Generated: a unity batch of ${target}; do not edit.\n${_batch}")
        list(APPEND _batches ${_file})
        set(_batch)
        set(_in_batch 0)
      endif()
    endforeach()
  endforeach()
  target_sources(${target} PRIVATE ${_batches})
  # A batch includes its sources by their path under the source tree.
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  # An included file is not the main file to GCC, which then takes a type of
  # its anonymous namespace for one a header would share between units.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()
