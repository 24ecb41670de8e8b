# Stages one demo plugin's version directory: the executable, a manifest that
# holds the executable's SHA-256 and the plugin's own tool list, and the
# manifest's signature by the development staging key.
get_filename_component(_name ${EXE} NAME)
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
file(COPY ${EXE} DESTINATION ${OUT} FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
execute_process(COMMAND ${EXE} --manifest-tools OUTPUT_VARIABLE _tools RESULT_VARIABLE _rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --manifest-tools failed")
endif()
file(SHA256 ${OUT}/${_name} _sha)
file(WRITE ${OUT}/manifest.json
     "{\"id\":\"${ID}\",\"version\":\"${VERSION}\",\"abi_version\":1,\"min_host_version\":\"${MIN_HOST}\",\"tools\":${_tools},\"artifact\":{\"file\":\"${_name}\",\"sha256\":\"${_sha}\"}}")
execute_process(COMMAND ${OPENSSL} pkeyutl -sign -rawin -inkey ${KEY} -in ${OUT}/manifest.json -out ${OUT}/manifest.sig.bin
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "signing ${OUT}/manifest.json failed")
endif()
file(READ ${OUT}/manifest.sig.bin _sig HEX)
file(REMOVE ${OUT}/manifest.sig.bin)
file(WRITE ${OUT}/manifest.json.sig "{\"sig\":\"${_sig}\"}")
