# The tests of the Windows build (included by cmake/NimboWindows.cmake).
# Test modules are built with the cross compiler beside the test binaries.
set(windows_test_dir ${CMAKE_SOURCE_DIR}/tests/windows)
set(NIMBO_TEST_MODULE_DIR ${CMAKE_BINARY_DIR}/modules)

function(nimbo_test_module name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${NIMBO_TEST_MODULE_DIR})
  target_link_options(${name} PRIVATE -static)
endfunction()

nimbo_test_module(fault_dllmain ${windows_test_dir}/modules/fault_dllmain.cpp)
nimbo_test_module(fault_ctor ${windows_test_dir}/modules/fault_ctor.cpp)
nimbo_test_module(fault_call ${windows_test_dir}/modules/fault_call.cpp)

# The Windows part of the layer: the guard and the running flag.
add_executable(layer_tests ${windows_test_dir}/layer_guard_test.cpp
                           ${windows_test_dir}/layer_sharedflag_test.cpp ${windows_test_dir}/winchild.cpp)
target_link_libraries(layer_tests PRIVATE nimbo_win32 nimbo_testmain)
# The build's paths are the build machine's; the tests ask Wine for its
# names of them (HostPath).
target_compile_definitions(layer_tests PRIVATE NIMBO_TEST_MODULE_DIR="${NIMBO_TEST_MODULE_DIR}")
add_dependencies(layer_tests fault_dllmain fault_ctor fault_call)
gtest_discover_tests(layer_tests DISCOVERY_TIMEOUT 120)

# NimboTest's dialog, run by its own start-up under the Win32 back end of
# the dialog layer, with its real resources; under Xvfb (nimbo.sh runs the
# tests on a virtual display). The screenshot goes to artifacts/.
add_executable(host_tests ${windows_test_dir}/host_test.cpp ${windows_test_dir}/winchild.cpp ${CMAKE_BINARY_DIR}/host/NimboTest.rc)
target_link_libraries(host_tests PRIVATE nimbo_host nimbo_testmain)
# Beside NimboTest.exe, its script directory and its kit: the Run test
# compiles test.cpp there with the real kit.
set_target_properties(host_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/host)
add_dependencies(host_tests NimboTest)
target_compile_definitions(host_tests PRIVATE NIMBO_TEST_ARTIFACTS_DIR="${CMAKE_BINARY_DIR}/artifacts")
# Its Run compiles with the kit as the kit tests do, which clear the kit's
# cache of the user's: one at a time.
gtest_discover_tests(host_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 RESOURCE_LOCK nimbo_windows_running_flag)

# The engine's tests. The scripts' nimbo.h and nimbo.def come from the build
# machine's NimboGen for x86_64-w64-mingw32, from the natives of
# tests/common/nimbo.natives.h; the test modules are built from
# tests/windows/scripts with them, and the stand-in tool beside them.
set(engine_glue_dir ${CMAKE_BINARY_DIR}/engine-glue)
set(engine_script_dir ${CMAKE_BINARY_DIR}/engine-scripts)
set(engine_module_dir ${CMAKE_BINARY_DIR}/engine-modules)
add_custom_command(OUTPUT ${engine_script_dir}/nimbo.h ${engine_script_dir}/nimbo.def
  COMMAND ${CMAKE_COMMAND} -E make_directory ${engine_glue_dir} ${engine_script_dir}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/tests/common/nimbo.natives.h ${engine_glue_dir}
  COMMAND ${NIMBO_NATIVE_SDK_DIR}/NimboGen --project ${engine_glue_dir} --output ${CMAKE_BINARY_DIR}
          --nimbo-dir engine-scripts --mingw-dir MinGW --work-dir ${NIMBO_NATIVE_SDK_DIR}
          --target x86_64-w64-mingw32
  DEPENDS ${NIMBO_NATIVE_SDK_DIR}/NimboGen ${CMAKE_SOURCE_DIR}/tests/common/nimbo.natives.h
  COMMENT "Generating the Windows test scripts' nimbo.h and nimbo.def"
  VERBATIM)
add_custom_target(nimbo_windows_script_files DEPENDS ${engine_script_dir}/nimbo.h ${engine_script_dir}/nimbo.def)

set(engine_modules)
foreach(script counter stubborn faulty_natives faulty_run no_export)
  add_library(${script} MODULE ${windows_test_dir}/scripts/${script}.cpp)
  set_target_properties(${script} PROPERTIES PREFIX "" SUFFIX ".nmb" LIBRARY_OUTPUT_DIRECTORY ${engine_module_dir})
  target_include_directories(${script} PRIVATE ${engine_script_dir})
  target_compile_definitions(${script} PRIVATE BUILD_DLL)
  target_compile_options(${script} PRIVATE -Wno-unused-parameter -Wno-unused-variable)
  if(NOT script STREQUAL "no_export")
    target_link_options(${script} PRIVATE -static ${engine_script_dir}/nimbo.def)
  else()
    target_link_options(${script} PRIVATE -static)
  endif()
  add_dependencies(${script} nimbo_windows_script_files)
  list(APPEND engine_modules ${script})
endforeach()

add_executable(standin ${windows_test_dir}/standin.cpp)
set_target_properties(standin PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${engine_module_dir})

add_executable(engine_tests ${windows_test_dir}/engine_test.cpp ${windows_test_dir}/engine_host.cpp
                            ${windows_test_dir}/redirect_test.cpp ${windows_test_dir}/winchild.cpp)
target_link_libraries(engine_tests PRIVATE NimboLib-d nimbo_testmain)
target_compile_definitions(engine_tests PRIVATE NIMBO_TEST_SCRIPT_FILES_DIR="${engine_script_dir}"
  NIMBO_TEST_SCRIPT_MODULE_DIR="${engine_module_dir}" NIMBO_TEST_STANDIN_DIR="${engine_module_dir}")
add_dependencies(engine_tests ${engine_modules} standin)
# The running flag is one for every copy of this executable: the tests that
# take it run one at a time.
gtest_discover_tests(engine_tests DISCOVERY_TIMEOUT 120 PROPERTIES RESOURCE_LOCK nimbo_windows_running_flag TIMEOUT 300)

# A host of its own built against the staged SDK alone, as a MinGW user's
# project builds it: find_package(Nimbo) in a CMake project of its own
# (tests/windows/sdk_package) with this build's cross tool chain file; the
# engine tests run it on a test module.
set(sdk_host ${CMAKE_BINARY_DIR}/sdk-host/sdk_host.exe)
add_custom_command(OUTPUT ${sdk_host}
  COMMAND ${CMAKE_COMMAND} -S ${windows_test_dir}/sdk_package -B ${CMAKE_BINARY_DIR}/sdk-host -G Ninja
          -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
          -DNimbo_DIR=${NIMBO_WINDOWS_SDK_DIR}/lib/cmake/Nimbo -DNIMBO_SDK_HOST_SOURCE=${windows_test_dir}/sdk_host.cpp
  COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR}/sdk-host
  DEPENDS ${windows_test_dir}/sdk_host.cpp ${windows_test_dir}/sdk_package/CMakeLists.txt
          ${NIMBO_WINDOWS_SDK_DIR}/NimboLib.lib ${NIMBO_WINDOWS_SDK_DIR}/lib/cmake/Nimbo/NimboConfig.cmake
          nimbo_kit_gxx
  COMMENT "Building a host against the Windows SDK with find_package(Nimbo)"
  VERBATIM)
add_custom_target(nimbo_windows_sdk_host ALL DEPENDS ${sdk_host})
target_compile_definitions(engine_tests PRIVATE NIMBO_TEST_SDK_HOST="${sdk_host}")
add_dependencies(engine_tests nimbo_windows_sdk_host)

# The dialog layer's Win32 back end on the layer's own test dialogs
# (tests/mfc/testdlg.cpp), with their resources compiled by windres.
set(NIMBO_MFC_TEST_RES ${CMAKE_SOURCE_DIR}/tests/mfc/res)
configure_file(${windows_test_dir}/res/mfc_tests.rc.in ${CMAKE_BINARY_DIR}/mfc_tests.rc @ONLY)
add_executable(mfc_tests ${windows_test_dir}/mfc_dialog_test.cpp ${CMAKE_SOURCE_DIR}/tests/mfc/testdlg.cpp
                         ${CMAKE_BINARY_DIR}/mfc_tests.rc)
target_include_directories(mfc_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/mfc)
target_link_libraries(mfc_tests PRIVATE nimbo_mfc nimbo_testmain)
gtest_discover_tests(mfc_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120)

# The Windows kit end to end: real scripts compiled with the staged kit and
# its tool chain (skipped, with the reason, when none was built).
add_executable(kit_tests ${windows_test_dir}/kit_test.cpp ${windows_test_dir}/engine_host.cpp
                         ${windows_test_dir}/winchild.cpp)
target_link_libraries(kit_tests PRIVATE NimboLib-d nimbo_testmain shell32)
target_compile_definitions(kit_tests PRIVATE NIMBO_TEST_SCRIPT_FILES_DIR="${engine_script_dir}"
  NIMBO_TEST_SCRIPT_MODULE_DIR="${engine_module_dir}" NIMBO_TEST_STANDIN_DIR="${engine_module_dir}"
  NIMBO_TEST_WINDOWS_KIT="${NIMBO_WINDOWS_KIT_DIR}" NIMBO_TEST_WINDOWS_SDK="${NIMBO_WINDOWS_SDK_DIR}")
add_dependencies(kit_tests nimbo_windows_kit nimbo_windows_script_files nimbo-run)
gtest_discover_tests(kit_tests DISCOVERY_TIMEOUT 120 PROPERTIES RESOURCE_LOCK nimbo_windows_running_flag TIMEOUT 300)
