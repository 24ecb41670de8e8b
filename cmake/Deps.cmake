# Third-party libraries as targets. Where Debian ships a static archive, the
# executable links it: every shared library costs time at each process start,
# and most commands are short-lived processes.
option(QUILLMERE_STATIC_DEPS "Link OpenSSL, D-Bus, utf8proc and the C++ runtime statically" ON)

# spdlog (and its fmt) header-only: no shared library to load at start-up.
add_library(quillmere_spdlog INTERFACE)
target_compile_definitions(quillmere_spdlog INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL FMT_HEADER_ONLY)
target_link_libraries(quillmere_spdlog INTERFACE Threads::Threads)

pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET dbus-1)
# The QR encoder behind the TOTP enrolment image (Debian ships it shared only).
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
# WebAuthn attestation objects and COSE keys are CBOR.
pkg_check_modules(CBOR REQUIRED IMPORTED_TARGET libcbor)

add_library(quillmere_crypto INTERFACE)
add_library(quillmere_utf8proc INTERFACE)
add_library(quillmere_dbus INTERFACE)

set(_static_ok OFF)
if(QUILLMERE_STATIC_DEPS)
  find_library(QUILLMERE_CRYPTO_A NAMES libcrypto.a)
  find_library(QUILLMERE_DBUS_A NAMES libdbus-1.a)
  find_library(QUILLMERE_UTF8PROC_A NAMES libutf8proc.a)
  if(QUILLMERE_CRYPTO_A AND QUILLMERE_DBUS_A AND QUILLMERE_UTF8PROC_A)
    set(_static_ok ON)
  else()
    message(STATUS "static archives not all found; linking shared libraries")
  endif()
endif()

if(_static_ok)
  target_include_directories(quillmere_crypto INTERFACE ${OPENSSL_INCLUDE_DIR})
  target_link_libraries(quillmere_crypto INTERFACE ${QUILLMERE_CRYPTO_A} Threads::Threads ${CMAKE_DL_LIBS})
  target_include_directories(quillmere_utf8proc INTERFACE ${UTF8PROC_INCLUDE_DIRS})
  target_link_libraries(quillmere_utf8proc INTERFACE ${QUILLMERE_UTF8PROC_A})
  target_include_directories(quillmere_dbus INTERFACE ${DBUS_INCLUDE_DIRS})
  # libdbus's archive refers to two systemd socket-activation calls that only
  # a bus daemon uses; a small local definition avoids loading libsystemd.
  add_library(quillmere_dbus_client_only STATIC ${PROJECT_SOURCE_DIR}/cmake/dbus_client_only.cpp)
  target_link_libraries(quillmere_dbus INTERFACE ${QUILLMERE_DBUS_A} quillmere_dbus_client_only Threads::Threads)
  set(QUILLMERE_STATIC_RUNTIME_FLAGS -static-libstdc++ -static-libgcc)
else()
  target_link_libraries(quillmere_crypto INTERFACE OpenSSL::Crypto)
  target_link_libraries(quillmere_utf8proc INTERFACE PkgConfig::UTF8PROC)
  target_link_libraries(quillmere_dbus INTERFACE PkgConfig::DBUS)
  set(QUILLMERE_STATIC_RUNTIME_FLAGS)
endif()

# Packed relative relocations: the dynamic loader applies them much faster at
# every start, while the executable stays position-independent (ASLR kept).
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" QUILLMERE_HAS_RELR)
if(QUILLMERE_HAS_RELR)
  list(APPEND QUILLMERE_STATIC_RUNTIME_FLAGS -Wl,-z,pack-relative-relocs)
endif()
