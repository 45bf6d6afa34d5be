# What `cmake --install <build> --prefix P` puts into P: the SDK of
# build/sdk in the usual layout, relocatable (every path inside it is
# relative to the file that holds it, so P may be moved or packaged):
#
#   bin/NimboGen, bin/nimbo-run      links to the programs in the tools dir
#   bin/NimboSetup                   starts NimboSetup in the tools dir
#   include/nimbo/                   Nimbo.h, Redirect.h, Reloader.h
#   include/nimbo/win32/             the platform layer headers they include
#   lib/libNimboLib.a, libNimboLib-d.a  the engine library, release and debug,
#   lib/NimboLib.lib, NimboLib-d.lib    and links to them under these names
#   lib/pkgconfig/nimbo.pc, nimbo-d.pc
#   lib/cmake/Nimbo/                 the CMake package (find_package(Nimbo))
#   lib/nimbo/                       the tools dir: NimboGen, NimboSetup,
#                                    nimbo-run, the files the generator reads
#                                    (messages.h, template.cpp, and links to
#                                    the libraries and headers), the kit
#                                    MinGW/{bin,include} and nimbo-run's
#                                    sample scripts/
#   share/doc/nimbo-sdk/             README.md, examples/, copyright and the
#                                    package's changelog
#   share/man/man1/                  the commands' manual pages
#
# The programs find the tools dir from their own resolved path, as they find
# build/sdk. Included last by the top-level CMakeLists.txt, when every
# program of the SDK is known.
include(CMakePackageConfigHelpers)

foreach(dir BINDIR INCLUDEDIR LIBDIR DOCDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    message(FATAL_ERROR "CMAKE_INSTALL_${dir} must be relative to the prefix: the installed SDK is relocatable")
  endif()
endforeach()

set(NIMBO_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/nimbo)
set(NIMBO_INSTALL_TOOLSDIR ${CMAKE_INSTALL_LIBDIR}/nimbo)
set(NIMBO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Nimbo)
set(NIMBO_INSTALL_PCDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(install_gen ${CMAKE_BINARY_DIR}/install)
file(MAKE_DIRECTORY ${install_gen})

# nimbo_relative(<out> <from dir> <to path>): the path from one installed
# directory to another installed file, both relative to the prefix.
function(nimbo_relative out from to)
  file(RELATIVE_PATH rel /prefix/${from} /prefix/${to})
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

# The engine library and its headers. The archives lie under the names the
# system's tools know (libNimboLib.a, for -lNimboLib and for the package's
# checks); NimboLib.lib and NimboLib-d.lib, the names hosts and the
# generator use, are links to them.
foreach(lib NimboLib NimboLib-d)
  install(FILES ${NIMBO_SDK_DIR}/${lib}.lib DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME lib${lib}.a)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/engine/Nimbo.h ${CMAKE_SOURCE_DIR}/engine/Redirect.h
              ${CMAKE_SOURCE_DIR}/engine/Reloader.h
        DESTINATION ${NIMBO_INSTALL_INCLUDEDIR})
# The layer's headers as the SDK stages them (sdk/seal.pl: with the
# library's names of the layer's functions).
file(GLOB install_layer_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/win32/include/*.h)
foreach(h ${install_layer_headers})
  get_filename_component(n ${h} NAME)
  install(FILES ${NIMBO_SDK_DIR}/include/${n} DESTINATION ${NIMBO_INSTALL_INCLUDEDIR}/win32)
endforeach()

# The tools dir. The generator copies the libraries and headers from its
# working directory into a host project: links to the installed ones stand in
# for the copies that build/sdk holds.
set(install_programs NimboGen NimboSetup)
if(TARGET nimbo-run)
  list(APPEND install_programs nimbo-run)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/run/scripts/ DESTINATION ${NIMBO_INSTALL_TOOLSDIR}/scripts)
endif()
install(TARGETS ${install_programs} RUNTIME DESTINATION ${NIMBO_INSTALL_TOOLSDIR})
# What the install reads from the build tree, for whatever installs it.
add_custom_target(nimbo_installed)
add_dependencies(nimbo_installed NimboLib NimboLib-d ${install_programs} nimbo_kit nimbo_generator_files sdk)
install(FILES ${CMAKE_SOURCE_DIR}/setup/messages.h ${CMAKE_SOURCE_DIR}/setup/template.cpp
        DESTINATION ${NIMBO_INSTALL_TOOLSDIR})
# The kit as the build stages it, with whatever the kit holds. A cache
# folder that an older kit's compiles left in build/sdk/MinGW stays behind:
# the kit keeps its precompiled header in the user's cache directory.
install(DIRECTORY ${NIMBO_SDK_DIR}/MinGW DESTINATION ${NIMBO_INSTALL_TOOLSDIR} USE_SOURCE_PERMISSIONS
        PATTERN cache EXCLUDE)

set(install_links ${install_gen}/links)
file(REMOVE_RECURSE ${install_links})
file(MAKE_DIRECTORY ${install_links}/tools ${install_links}/bin ${install_links}/lib)
foreach(lib NimboLib NimboLib-d)
  file(CREATE_LINK lib${lib}.a ${install_links}/lib/${lib}.lib SYMBOLIC)
  install(FILES ${install_links}/lib/${lib}.lib DESTINATION ${CMAKE_INSTALL_LIBDIR})
endforeach()
foreach(lib NimboLib.lib NimboLib-d.lib)
  nimbo_relative(rel ${NIMBO_INSTALL_TOOLSDIR} ${CMAKE_INSTALL_LIBDIR}/${lib})
  file(CREATE_LINK ${rel} ${install_links}/tools/${lib} SYMBOLIC)
endforeach()
foreach(h Nimbo.h Redirect.h)
  nimbo_relative(rel ${NIMBO_INSTALL_TOOLSDIR} ${NIMBO_INSTALL_INCLUDEDIR}/${h})
  file(CREATE_LINK ${rel} ${install_links}/tools/${h} SYMBOLIC)
endforeach()
install(FILES ${install_links}/tools/NimboLib.lib ${install_links}/tools/NimboLib-d.lib
              ${install_links}/tools/Nimbo.h ${install_links}/tools/Redirect.h
        DESTINATION ${NIMBO_INSTALL_TOOLSDIR})

# The commands. NimboGen and nimbo-run resolve their own path, so a link in
# bin/ serves. NimboSetup runs the generator in its working directory and
# keeps NimboSetup.conf beside itself: its command starts it in the tools dir.
set(install_bin_links NimboGen)
if(TARGET nimbo-run)
  list(APPEND install_bin_links nimbo-run)
endif()
foreach(program ${install_bin_links})
  nimbo_relative(rel ${CMAKE_INSTALL_BINDIR} ${NIMBO_INSTALL_TOOLSDIR}/${program})
  file(CREATE_LINK ${rel} ${install_links}/bin/${program} SYMBOLIC)
  install(FILES ${install_links}/bin/${program} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()
nimbo_relative(NIMBO_SETUP_TOOLSDIR ${CMAKE_INSTALL_BINDIR} ${NIMBO_INSTALL_TOOLSDIR})
configure_file(${CMAKE_SOURCE_DIR}/sdk/NimboSetup.sh.in ${install_gen}/NimboSetup @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(PROGRAMS ${install_gen}/NimboSetup DESTINATION ${CMAKE_INSTALL_BINDIR})

# pkg-config files, found from where they lie.
file(RELATIVE_PATH rel /prefix/${NIMBO_INSTALL_PCDIR} /prefix)
string(REGEX REPLACE "/$" "" rel "${rel}")
set(NIMBO_PC_PREFIX "\${pcfiledir}/${rel}")
set(NIMBO_PC_INCLUDEDIR "\${prefix}/${NIMBO_INSTALL_INCLUDEDIR}")
set(NIMBO_PC_LAYER_INCLUDEDIR "\${includedir}/win32")
set(NIMBO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
foreach(variant "" "-d")
  if(variant STREQUAL "")
    set(NIMBO_PC_SUFFIX "")
    set(NIMBO_PC_DEFINES "")
  else()
    set(NIMBO_PC_SUFFIX " (debug)")
    set(NIMBO_PC_DEFINES "-D_DEBUG")
  endif()
  set(NIMBO_PC_LIB_SUFFIX "${variant}")
  configure_file(${CMAKE_SOURCE_DIR}/sdk/nimbo.pc.in ${install_gen}/nimbo${variant}.pc @ONLY)
  install(FILES ${install_gen}/nimbo${variant}.pc DESTINATION ${NIMBO_INSTALL_PCDIR})
endforeach()

# The CMake package.
set(NIMBO_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(NIMBO_CONFIG_DL_LIBS ${CMAKE_DL_LIBS})
set(NIMBO_CONFIG_PROGRAMS ${install_programs})
configure_package_config_file(${CMAKE_SOURCE_DIR}/sdk/cmake/NimboConfig.cmake.in
  ${install_gen}/NimboConfig.cmake
  INSTALL_DESTINATION ${NIMBO_INSTALL_CMAKEDIR}
  PATH_VARS NIMBO_INSTALL_INCLUDEDIR NIMBO_INSTALL_LIBDIR NIMBO_INSTALL_TOOLSDIR)
write_basic_package_version_file(${install_gen}/NimboConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${install_gen}/NimboConfig.cmake ${install_gen}/NimboConfigVersion.cmake
              ${CMAKE_SOURCE_DIR}/sdk/cmake/NimboFunctions.cmake
        DESTINATION ${NIMBO_INSTALL_CMAKEDIR})

# The documentation and the example hosts, under the package's name, as a
# Debian system keeps every package's.
if(CMAKE_INSTALL_DOCDIR STREQUAL "${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME}")
  set(CMAKE_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/nimbo-sdk)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/sdk/README.md ${CMAKE_SOURCE_DIR}/sdk/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples DESTINATION ${CMAKE_INSTALL_DOCDIR})

# An install that strips (cmake --install --strip, and the package) strips
# the kit's two drivers too, which come with the kit's directory.
foreach(driver g++ dllwrap)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${NIMBO_INSTALL_TOOLSDIR}/MinGW/bin/${driver}\")
endif()")
endforeach()

# The manual pages of the commands, made from their --help by help2man.
find_program(NIMBO_HELP2MAN help2man)
find_program(NIMBO_GZIP gzip)
if(NIMBO_HELP2MAN AND NIMBO_GZIP)
  set(man_pages "")
  set(man_programs "NimboGen|NimboGen|generate the Nimbo glue of a host project"
                   "NimboSetup|${install_gen}/NimboSetup|the Nimbo setup dialog")
  if(TARGET nimbo-run)
    list(APPEND man_programs "nimbo-run|nimbo-run|compile and run a Nimbo script")
  endif()
  file(MAKE_DIRECTORY ${install_gen}/man)
  foreach(entry IN LISTS man_programs)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 name)
    list(GET entry 1 program)
    list(GET entry 2 what)
    set(depends ${program} ${CMAKE_SOURCE_DIR}/sdk/NimboSetup.sh.in)
    if(TARGET ${program})
      set(program $<TARGET_FILE:${program}>)
    endif()
    set(page ${install_gen}/man/${name}.1)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
              ${NIMBO_HELP2MAN} --no-info --no-discard-stderr --section=1
              --version-string=${PROJECT_VERSION} --name=${what} --output=${page} ${program}
      COMMAND ${NIMBO_GZIP} -9nf ${page}
      DEPENDS ${depends}
      COMMENT "Writing the manual page of ${name}"
      VERBATIM)
    list(APPEND man_pages ${page}.gz)
  endforeach()
  add_custom_target(nimbo_man_pages ALL DEPENDS ${man_pages})
  add_dependencies(nimbo_installed nimbo_man_pages)
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man or gzip missing: the install has no manual pages")
endif()
