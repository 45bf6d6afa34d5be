# The Debian package of the SDK: `cpack -G DEB --config <build>/CPackConfig.cmake`
# (./nimbo.sh package) makes nimbo-sdk_<version>-<revision>_<arch>.deb of
# what cmake/NimboInstall.cmake installs, under /usr, with its programs
# stripped (no debugging package).
#
# Its dependencies: those of the programs' shared libraries (dpkg-shlibdeps:
# libperl for NimboGen and NimboSetup, Qt 6 for NimboSetup, the C and C++
# run-times), and what the kit needs from the system: its g++ runs the GNU
# C++ compiler it was built with and its dllwrap runs objcopy and the linker.
# Recommended: lld, which dllwrap links with when it is there (a few
# milliseconds, where the system's linker through the driver takes tens);
# suggested: gdb, for the modules that nimbo-run --debug builds.
#
# The maintainer: NIMBO_PACKAGE_MAINTAINER ("Name <address>"), by default
# $NIMBO_MAINTAINER, else $DEBFULLNAME <$DEBEMAIL> (as Debian's own tools
# take them), else the git user of the source tree, else the author of its
# latest commit, else the build's user at its host.
set(NIMBO_PACKAGE_REVISION 1 CACHE STRING "The Debian revision of the package")
set(NIMBO_PACKAGE_MAINTAINER "" CACHE STRING "The package's maintainer, \"Name <address>\"")
set(maintainer "${NIMBO_PACKAGE_MAINTAINER}")
if(maintainer STREQUAL "" AND NOT "$ENV{NIMBO_MAINTAINER}" STREQUAL "")
  set(maintainer "$ENV{NIMBO_MAINTAINER}")
endif()
if(maintainer STREQUAL "" AND NOT "$ENV{DEBFULLNAME}" STREQUAL "" AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
  set(maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
endif()
find_package(Git QUIET)
if(maintainer STREQUAL "" AND GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} config user.name WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE git_name OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} config user.email WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE git_email OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT git_name STREQUAL "" AND NOT git_email STREQUAL "")
    set(maintainer "${git_name} <${git_email}>")
  endif()
endif()
if(maintainer STREQUAL "" AND GIT_FOUND)
  # A fresh clone on a machine without a git user: the tree's own latest
  # author, who answers for what is packaged.
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 "--format=%an <%ae>" WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE git_author OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(git_author MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
    set(maintainer "${git_author}")
  endif()
endif()
if(maintainer STREQUAL "")
  # Whoever builds it, on this machine: a package names someone to ask. A
  # machine that says neither who nor where (a fresh one, a chroot, CI)
  # still configures: the package then names the build's own user and host
  # as best it can, and NIMBO_PACKAGE_MAINTAINER says better.
  cmake_host_system_information(RESULT host QUERY FQDN)
  set(user "$ENV{USER}")
  if(user STREQUAL "")
    set(user "$ENV{LOGNAME}")
  endif()
  if(NOT user MATCHES "^[^<>@ ]+$")
    set(user "nimbo")
  endif()
  if(NOT host MATCHES "^[^<>@ ]+$")
    set(host "localhost")
  endif()
  set(maintainer "${user} <${user}@${host}>")
endif()
if(NOT maintainer MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "The package's maintainer '${maintainer}' is not \"Name <address>\": "
                      "set NIMBO_PACKAGE_MAINTAINER (or NIMBO_MAINTAINER)")
endif()

# The changelog of the package, dated by the source tree's last commit (the
# time of the configure step without one).
set(package_date "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%aD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE package_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(package_date STREQUAL "")
  string(TIMESTAMP package_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
set(NIMBO_PACKAGE_VERSION ${PROJECT_VERSION}-${NIMBO_PACKAGE_REVISION})
set(NIMBO_PACKAGE_MAINTAINER_FIELD "${maintainer}")
set(NIMBO_PACKAGE_DATE "${package_date}")
configure_file(${CMAKE_SOURCE_DIR}/sdk/debian/changelog.in ${CMAKE_BINARY_DIR}/install/changelog.Debian @ONLY)
if(NIMBO_GZIP)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/install/changelog.Debian.gz
    COMMAND ${NIMBO_GZIP} -9nkf ${CMAKE_BINARY_DIR}/install/changelog.Debian
    DEPENDS ${CMAKE_BINARY_DIR}/install/changelog.Debian
    VERBATIM)
  add_custom_target(nimbo_package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/install/changelog.Debian.gz)
  add_dependencies(nimbo_installed nimbo_package_changelog)
  install(FILES ${CMAKE_BINARY_DIR}/install/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nimbo-sdk)
set(CPACK_PACKAGE_VENDOR Nimbo)
set(CPACK_PACKAGE_CONTACT "${maintainer}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${maintainer}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${NIMBO_PACKAGE_REVISION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "C++ scripts for host programs: the Nimbo SDK")
set(CPACK_PACKAGE_DESCRIPTION
  "Nimbo compiles scripts written in C++ into modules at run time, loads them\n"
  "into the host program and runs them with the host's functions. The SDK holds\n"
  "the engine library NimboLib (release and debug), its headers, the script tool\n"
  "chain kit, the generator NimboGen, the setup tool NimboSetup, pkg-config files\n"
  "and the CMake package (find_package(Nimbo)).")
string(CONCAT CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "g++, binutils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "lld, cmake, pkg-config, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gdb")
include(CPack)
