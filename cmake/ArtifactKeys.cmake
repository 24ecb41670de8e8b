# The production artifact key's private half is kept outside the repository;
# only its public half is embedded here.
set(QUILLMERE_QLM_ARTIFACT_PUBKEY "c6cee43eb9aee5bace09897eff565771023101664625b289e09ee71dcb389c73")

# Staging key: a release build passes the public key; any other build generates
# a development key pair into the build tree so tests can sign artifacts.
set(QUILLMERE_DEV_KEY_DIR ${CMAKE_BINARY_DIR}/dev-artifact-key)
if(QUILLMERE_STAGING_ARTIFACT_PUBKEY STREQUAL "")
  find_program(OPENSSL_CLI openssl REQUIRED)
  if(NOT EXISTS ${QUILLMERE_DEV_KEY_DIR}/staging-private.pem)
    file(MAKE_DIRECTORY ${QUILLMERE_DEV_KEY_DIR})
    execute_process(COMMAND ${OPENSSL_CLI} genpkey -algorithm ed25519 -out ${QUILLMERE_DEV_KEY_DIR}/staging-private.pem
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not generate the development artifact key")
    endif()
  endif()
  execute_process(COMMAND ${OPENSSL_CLI} pkey -in ${QUILLMERE_DEV_KEY_DIR}/staging-private.pem -pubout -outform DER
                  OUTPUT_FILE ${QUILLMERE_DEV_KEY_DIR}/staging-public.der RESULT_VARIABLE rc)
  file(READ ${QUILLMERE_DEV_KEY_DIR}/staging-public.der der HEX)
  # An Ed25519 SubjectPublicKeyInfo is a 12-byte header followed by the 32-byte key.
  string(SUBSTRING "${der}" 24 64 QUILLMERE_STAGING_KEY_HEX)
  set(QUILLMERE_DEV_STAGING_PRIVATE_KEY ${QUILLMERE_DEV_KEY_DIR}/staging-private.pem)
else()
  set(QUILLMERE_STAGING_KEY_HEX ${QUILLMERE_STAGING_ARTIFACT_PUBKEY})
  set(QUILLMERE_DEV_STAGING_PRIVATE_KEY "")
endif()
string(LENGTH "${QUILLMERE_STAGING_KEY_HEX}" _klen)
if(NOT _klen EQUAL 64)
  message(FATAL_ERROR "staging artifact public key must be 64 hex digits")
endif()
string(LENGTH "${QUILLMERE_RECALL_AUTHORITY_PUBKEY}" _rlen)
if(NOT _rlen EQUAL 0 AND NOT _rlen EQUAL 64)
  message(FATAL_ERROR "recall-authority public key must be empty or 64 hex digits")
endif()
