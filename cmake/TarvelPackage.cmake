# What `cmake --install` adds beside the targets' own install rules (see TarvelInstallDirs.cmake
# for the layout), and the Debian package that `cpack -G DEB` makes of the same tree.
include(CMakePackageConfigHelpers)

# The CMake package: find_package(TarvelEngine) gives Tarvel::engine (and Tarvel::platform,
# which it links). The files find the installed tree from where they lie, so it may be moved.
install(EXPORT TarvelEngineTargets NAMESPACE Tarvel:: DESTINATION ${TARVEL_INSTALL_CMAKEDIR}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TarvelEngineConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/TarvelEngineConfig.cmake
  INSTALL_DESTINATION ${TARVEL_INSTALL_CMAKEDIR})
# Before 1.0 every minor version may change the library's interface (its SONAME carries it too).
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/TarvelEngineConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/TarvelEngineConfig.cmake
              ${CMAKE_BINARY_DIR}/package/TarvelEngineConfigVersion.cmake
        DESTINATION ${TARVEL_INSTALL_CMAKEDIR} COMPONENT development)

# The pkg-config file names its folders relative to where it lies (${pcfiledir}), so that it is
# right in any prefix, a scratch root or the Debian package alike.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}/tarvel-engine")
else()
  file(RELATIVE_PATH _tarvel_pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" _tarvel_pc_to_prefix "${_tarvel_pc_to_prefix}")
  set(PC_PREFIX "\${pcfiledir}/${_tarvel_pc_to_prefix}")
  set(PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(PC_INCLUDEDIR "\${prefix}/${TARVEL_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarvel-engine.pc.in ${CMAKE_BINARY_DIR}/package/tarvel-engine.pc
               @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/tarvel-engine.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# One Debian package with both components (the wizard, when it is built, is not part of it).
# Its dependencies come from dpkg-shlibdeps, so they name the library packages of the Debian
# release it is built on.
set(TARVEL_PACKAGE_MAINTAINER "Tarvel Setup maintainers <maintainers@tarvel.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvel-engine)
set(CPACK_PACKAGE_VENDOR "Tarvel Setup")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TARVEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "resumable, segmented HTTP/HTTPS/FTP download engine and command-line downloader")
set(CPACK_PACKAGE_DESCRIPTION
"The Tarvel download engine fetches one HTTP, HTTPS or FTP resource in up to ten
parallel byte-range segments into one file and continues an interrupted download
where it stopped. This package holds the engine as a shared library with its C++
headers, CMake package and pkg-config file, libinetclient (the internet client
library on libcurl that the engine loads), the command-line downloader
tarvel-download and the signing tool tarvel-sign.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Without the debugging information of a RelWithDebInfo build (the installed tree keeps it).
set(CPACK_STRIP_FILES ON)
# The package's own libraries are found in the staging tree, not in another package.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# HTTPS checks servers against the system's certificates.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
include(CPack)
