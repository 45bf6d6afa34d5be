# The Debian package of the SDK: `cpack -G DEB --config <build>/CPackConfig.cmake`
# (./nimbo.sh package) makes nimbo-sdk_<version>_<arch>.deb of what
# cmake/NimboInstall.cmake installs, under /usr.
#
# Its dependencies: those of the programs' shared libraries (dpkg-shlibdeps:
# libperl for NimboGen and NimboSetup, Qt 6 for NimboSetup, the C and C++
# run-times), and what the kit needs from the system: its g++ runs the GNU
# C++ compiler it was built with and its dllwrap runs objcopy and the linker.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nimbo-sdk)
set(CPACK_PACKAGE_VENDOR Nimbo)
set(CPACK_PACKAGE_CONTACT "Nimbo developers <nimbo@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "C++ scripts for host programs: the Nimbo SDK")
set(CPACK_PACKAGE_DESCRIPTION
  "Nimbo compiles scripts written in C++ into modules at run time, loads them\n"
  "into the host program and runs them with the host's functions. The SDK holds\n"
  "the engine library NimboLib (release and debug), its headers, the script tool\n"
  "chain kit, the generator NimboGen, the setup tool NimboSetup, pkg-config files\n"
  "and the CMake package (find_package(Nimbo)).")
string(CONCAT CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "g++, binutils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cmake, pkg-config, fonts-dejavu-core")
include(CPack)
