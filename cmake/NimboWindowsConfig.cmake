# NimboConfig.cmake of the Windows SDK (build-windows/sdk): find_package(Nimbo
# CONFIG) for a host built with MinGW-w64, the cross compiler or MinGW on
# Windows. Point Nimbo_DIR at the SDK's lib/cmake/Nimbo (or CMAKE_PREFIX_PATH at
# the SDK, where a cross tool chain file does not confine the search to its
# root).
#
# Gives:
#   Nimbo::NimboLib     the engine: NimboLib-d.lib for the Debug build type
#                       (with _DEBUG defined), NimboLib.lib for every other
#   Nimbo::nimbo-run    the command-line host
#   Nimbo_INCLUDE_DIR   Nimbo.h, Redirect.h, Reloader.h
#   Nimbo_KIT_DIR       the script tool chain kit (MinGW: bin/, include/,
#                       toolchain/ when it was built)
#   nimbo_stage(<target>)  after <target> builds, its directory holds the
#                       kit as MinGW/, where the glue's "MinGW\bin" finds it
# NimboGen and NimboSetup are programs of the build machine (the Linux SDK).
#
# Every path is found from where this file lies: the SDK may be moved.
get_filename_component(_nimbo_sdk "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(Nimbo_INCLUDE_DIR "${_nimbo_sdk}")
set(Nimbo_KIT_DIR "${_nimbo_sdk}/MinGW")
foreach(_nimbo_file NimboLib.lib NimboLib-d.lib Nimbo.h Redirect.h Reloader.h MinGW/bin/g++.exe)
  if(NOT EXISTS "${_nimbo_sdk}/${_nimbo_file}")
    set(Nimbo_FOUND FALSE)
    set(Nimbo_NOT_FOUND_MESSAGE "the Windows SDK in ${_nimbo_sdk} has no ${_nimbo_file}")
    return()
  endif()
endforeach()

include(CMakeFindDependencyMacro)
find_dependency(Threads)

if(NOT TARGET Nimbo::NimboLib)
  add_library(Nimbo::NimboLib STATIC IMPORTED)
  set_target_properties(Nimbo::NimboLib PROPERTIES
    IMPORTED_CONFIGURATIONS "RELEASE;DEBUG"
    IMPORTED_LOCATION "${_nimbo_sdk}/NimboLib.lib"
    IMPORTED_LOCATION_RELEASE "${_nimbo_sdk}/NimboLib.lib"
    IMPORTED_LOCATION_DEBUG "${_nimbo_sdk}/NimboLib-d.lib"
    MAP_IMPORTED_CONFIG_RELWITHDEBINFO "RELEASE"
    MAP_IMPORTED_CONFIG_MINSIZEREL "RELEASE"
    IMPORTED_LINK_INTERFACE_LANGUAGES "CXX"
    INTERFACE_INCLUDE_DIRECTORIES "${_nimbo_sdk}"
    INTERFACE_COMPILE_DEFINITIONS "$<$<CONFIG:Debug>:_DEBUG>"
    INTERFACE_LINK_LIBRARIES "advapi32;shlwapi;Threads::Threads")
  target_compile_features(Nimbo::NimboLib INTERFACE cxx_std_11)
  if(EXISTS "${_nimbo_sdk}/nimbo-run.exe")
    add_executable(Nimbo::nimbo-run IMPORTED)
    set_target_properties(Nimbo::nimbo-run PROPERTIES IMPORTED_LOCATION "${_nimbo_sdk}/nimbo-run.exe")
  endif()
endif()

function(nimbo_stage target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${Nimbo_KIT_DIR}" "$<TARGET_FILE_DIR:${target}>/MinGW"
    VERBATIM)
endfunction()
set(Nimbo_FOUND TRUE)
