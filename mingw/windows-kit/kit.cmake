# The Windows kit (build-windows/sdk/MinGW), laid out as the Linux kit:
#   bin/g++.exe, bin/dllwrap.exe   the kit's drivers, built for Windows
#   bin/g++.flags                  the compile settings
#   include/                       nimbo_state.h (windows.h is MinGW's own)
#   toolchain/                     the Windows-hosted MinGW-w64 tool chain
#                                  that ./nimbo.sh windows-kit builds
# The kit's g++ runs toolchain/bin/g++.exe below the kit, wherever the kit
# is put. Without a built tool chain the kit has its drivers and no
# compiler, and the tests that compile with it are skipped.
set(NIMBO_WINDOWS_TOOLCHAIN_DIR ${CMAKE_BINARY_DIR}/toolchain CACHE PATH
    "the Windows-hosted MinGW-w64 tool chain (./nimbo.sh windows-kit builds it)")
set(NIMBO_WINDOWS_KIT_DIR ${NIMBO_WINDOWS_SDK_DIR}/MinGW)
set(kit_src ${CMAKE_SOURCE_DIR}/mingw)

foreach(tool gxx dllwrap)
  add_executable(nimbo_kit_${tool} ${kit_src}/src/${tool}.cpp ${kit_src}/src/kit_windows.cpp)
  target_link_libraries(nimbo_kit_${tool} PRIVATE advapi32 shell32)
  set_target_properties(nimbo_kit_${tool} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${NIMBO_WINDOWS_KIT_DIR}/bin)
endforeach()
set_target_properties(nimbo_kit_gxx PROPERTIES OUTPUT_NAME g++)
set_target_properties(nimbo_kit_dllwrap PROPERTIES OUTPUT_NAME dllwrap)
target_sources(nimbo_kit_gxx PRIVATE ${kit_src}/src/pch.cpp)
target_compile_definitions(nimbo_kit_gxx PRIVATE NIMBO_REAL_CXX="toolchain/bin/g++.exe")

set(kit_files ${NIMBO_WINDOWS_KIT_DIR}/bin/g++.flags ${NIMBO_WINDOWS_KIT_DIR}/include/nimbo_state.h)
add_custom_command(OUTPUT ${kit_files}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${NIMBO_WINDOWS_KIT_DIR}/bin ${NIMBO_WINDOWS_KIT_DIR}/include
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${kit_src}/g++.flags ${NIMBO_WINDOWS_KIT_DIR}/bin/g++.flags
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${kit_src}/include/nimbo_state.h ${NIMBO_WINDOWS_KIT_DIR}/include/nimbo_state.h
  DEPENDS ${kit_src}/g++.flags ${kit_src}/include/nimbo_state.h
  VERBATIM)
# The tool chain is staged when it was built anew (its stamp differs), at
# every build, so a tool chain built after the configure is staged too.
add_custom_target(nimbo_windows_kit ALL
  COMMAND ${CMAKE_COMMAND} -DFROM=${NIMBO_WINDOWS_TOOLCHAIN_DIR} -DTO=${NIMBO_WINDOWS_KIT_DIR}/toolchain
          -P ${kit_src}/windows-kit/stage.cmake
  DEPENDS nimbo_kit_gxx nimbo_kit_dllwrap ${kit_files}
  VERBATIM)
add_dependencies(sdk nimbo_windows_kit)

# nimbo_stage_windows_kit(<target> <dir>): <dir>/MinGW holds the kit, as a
# host that finds "MinGW\\bin" beside it needs; at every build, so that a
# tool chain built after <target> is staged too.
function(nimbo_stage_windows_kit target dir)
  set(kit ${NIMBO_WINDOWS_KIT_DIR})
  add_custom_target(${target}_windows_kit ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/MinGW/bin ${dir}/MinGW/include
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${kit}/bin/g++.exe ${kit}/bin/dllwrap.exe ${kit}/bin/g++.flags
            ${dir}/MinGW/bin
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${kit}/include/nimbo_state.h ${dir}/MinGW/include
    COMMAND ${CMAKE_COMMAND} -DFROM=${NIMBO_WINDOWS_TOOLCHAIN_DIR} -DTO=${dir}/MinGW/toolchain
            -P ${NIMBO_WINDOWS_KIT_SOURCE_DIR}/windows-kit/stage.cmake
    VERBATIM)
  add_dependencies(${target}_windows_kit nimbo_windows_kit)
  add_dependencies(${target} ${target}_windows_kit)
endfunction()
set(NIMBO_WINDOWS_KIT_SOURCE_DIR ${kit_src} CACHE INTERNAL "")
