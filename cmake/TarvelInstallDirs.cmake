# The installed layout, shared by every folder that installs something:
#   bin/                          tarvel-download, tarvel-sign
#   <libdir>/                     libtarvel-engine.so.*, libtarvel-platform.so.*, libinetclient.so
#   <libdir>/cmake/TarvelEngine/  the CMake package (find_package(TarvelEngine))
#   <libdir>/pkgconfig/           tarvel-engine.pc
#   include/tarvel-engine/        the public headers (tarvel/...) and every header they include
#   share/man/man1/               tarvel-download.1
# Two install components: `runtime` (programs, libraries, man page) and `development` (headers,
# the link name of the engine, the CMake package, the pkg-config file).
include(GNUInstallDirs)

set(TARVEL_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tarvel-engine)
set(TARVEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/TarvelEngine)

# Run paths of the installed files, relative to where each one lies, so that the tree works
# wherever it is put (a prefix, a scratch root, /usr from the Debian package). Libraries find one
# another in their own folder; this also holds for the engine's dlopen of libinetclient.so, which
# searches the run path of the object that calls it (the engine library, or a program that holds
# the engine). Programs find the libraries in <libdir>.
set(TARVEL_INSTALL_RPATH_LIBRARY "$ORIGIN")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(TARVEL_INSTALL_RPATH_PROGRAM "${CMAKE_INSTALL_FULL_LIBDIR}")
else()
  file(RELATIVE_PATH _tarvel_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set(TARVEL_INSTALL_RPATH_PROGRAM "$ORIGIN/${_tarvel_bin_to_lib}")
endif()
