# The verify anchor of the remote tunnel's signed `[remote]` blocks. A release
# passes the anchor's public half; any other build generates a development key
# pair into the build tree, whose seed the tests sign with (through
# QUILLMERE_DEV_REMOTE_CONFIG_SEED). No private half lives in the repository.
set(QUILLMERE_REMOTE_CONFIG_ANCHOR_PUBKEY "" CACHE STRING
    "Remote-config verify anchor public key (64 hex digits); empty generates a development key pair in the build tree")
set(QUILLMERE_DEV_REMOTE_CONFIG_KEY_DIR ${CMAKE_BINARY_DIR}/dev-remote-config-key)
if(QUILLMERE_REMOTE_CONFIG_ANCHOR_PUBKEY STREQUAL "")
  find_program(OPENSSL_CLI openssl REQUIRED)
  set(_pem ${QUILLMERE_DEV_REMOTE_CONFIG_KEY_DIR}/private.pem)
  if(NOT EXISTS ${_pem})
    file(MAKE_DIRECTORY ${QUILLMERE_DEV_REMOTE_CONFIG_KEY_DIR})
    execute_process(COMMAND ${OPENSSL_CLI} genpkey -algorithm ed25519 -out ${_pem} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not generate the development remote-config key")
    endif()
  endif()
  execute_process(COMMAND ${OPENSSL_CLI} pkey -in ${_pem} -pubout -outform DER
                  OUTPUT_FILE ${QUILLMERE_DEV_REMOTE_CONFIG_KEY_DIR}/public.der RESULT_VARIABLE rc)
  execute_process(COMMAND ${OPENSSL_CLI} pkey -in ${_pem} -outform DER
                  OUTPUT_FILE ${QUILLMERE_DEV_REMOTE_CONFIG_KEY_DIR}/private.der RESULT_VARIABLE rc2)
  if(NOT rc EQUAL 0 OR NOT rc2 EQUAL 0)
    message(FATAL_ERROR "could not read the development remote-config key")
  endif()
  file(READ ${QUILLMERE_DEV_REMOTE_CONFIG_KEY_DIR}/public.der _der HEX)
  # An Ed25519 SubjectPublicKeyInfo is a 12-byte header followed by the 32-byte key.
  string(SUBSTRING "${_der}" 24 64 QUILLMERE_REMOTE_CONFIG_ANCHOR_HEX)
  # Its PKCS#8 private key is a 16-byte header followed by the 32-byte seed.
  file(READ ${QUILLMERE_DEV_REMOTE_CONFIG_KEY_DIR}/private.der _der HEX)
  string(SUBSTRING "${_der}" 32 64 QUILLMERE_DEV_REMOTE_CONFIG_SEED_HEX)
  file(REMOVE ${QUILLMERE_DEV_REMOTE_CONFIG_KEY_DIR}/private.der)
  file(WRITE ${QUILLMERE_DEV_REMOTE_CONFIG_KEY_DIR}/seed.hex "${QUILLMERE_DEV_REMOTE_CONFIG_SEED_HEX}")
  set(QUILLMERE_DEV_REMOTE_CONFIG_PRIVATE_PEM ${_pem})
else()
  set(QUILLMERE_REMOTE_CONFIG_ANCHOR_HEX ${QUILLMERE_REMOTE_CONFIG_ANCHOR_PUBKEY})
  set(QUILLMERE_DEV_REMOTE_CONFIG_SEED_HEX "")
  set(QUILLMERE_DEV_REMOTE_CONFIG_PRIVATE_PEM "")
endif()
string(LENGTH "${QUILLMERE_REMOTE_CONFIG_ANCHOR_HEX}" _alen)
if(NOT _alen EQUAL 64)
  message(FATAL_ERROR "the remote-config verify anchor must be 64 hex digits")
endif()
