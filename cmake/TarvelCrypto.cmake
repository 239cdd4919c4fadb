# libgcrypt, the one crypto library of the engine's payload signatures and of the signing tool
# (SHA-256 and Ed25519), on Linux and in the Windows build alike, as the imported target
# Tarvel::gcrypt. Debian's packages: libgcrypt20-dev, and libgcrypt-mingw-w64-dev for Windows.
if(TARGET Tarvel::gcrypt)
  return()
endif()

find_path(TARVEL_GCRYPT_INCLUDE_DIR gcrypt.h)
if(WIN32)
  # The Windows programs are linked statically (cmake/mingw-w64.cmake): the archives, with
  # libgpg-error under libgcrypt and the sockets library that libgpg-error uses.
  find_library(TARVEL_GCRYPT_LIBRARY NAMES libgcrypt.a)
  find_library(TARVEL_GPG_ERROR_LIBRARY NAMES libgpg-error.a)
  set(_tarvel_gcrypt_needs TARVEL_GCRYPT_INCLUDE_DIR TARVEL_GCRYPT_LIBRARY TARVEL_GPG_ERROR_LIBRARY)
  set(_tarvel_gcrypt_links ${TARVEL_GPG_ERROR_LIBRARY} ws2_32)
  set(_tarvel_gcrypt_package libgcrypt-mingw-w64-dev)
else()
  find_library(TARVEL_GCRYPT_LIBRARY NAMES gcrypt)
  set(_tarvel_gcrypt_needs TARVEL_GCRYPT_INCLUDE_DIR TARVEL_GCRYPT_LIBRARY)
  set(_tarvel_gcrypt_links "")
  set(_tarvel_gcrypt_package libgcrypt20-dev)
endif()

foreach(_tarvel_var IN LISTS _tarvel_gcrypt_needs)
  if(NOT ${_tarvel_var})
    message(FATAL_ERROR "libgcrypt not found (${_tarvel_var}): install ${_tarvel_gcrypt_package}")
  endif()
endforeach()

add_library(Tarvel::gcrypt UNKNOWN IMPORTED GLOBAL)
set_target_properties(Tarvel::gcrypt PROPERTIES
  IMPORTED_LOCATION ${TARVEL_GCRYPT_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${TARVEL_GCRYPT_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES "${_tarvel_gcrypt_links}")
