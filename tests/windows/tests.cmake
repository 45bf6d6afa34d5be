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
                           ${windows_test_dir}/layer_sharedflag_test.cpp)
target_link_libraries(layer_tests PRIVATE nimbo_win32 nimbo_testmain)
# The module directory as Windows names it: Wine's Z: drive is the root.
string(REPLACE "/" "\\\\" module_dir_win "Z:${NIMBO_TEST_MODULE_DIR}")
target_compile_definitions(layer_tests PRIVATE NIMBO_TEST_MODULE_DIR="${module_dir_win}")
add_dependencies(layer_tests fault_dllmain fault_ctor fault_call)
gtest_discover_tests(layer_tests DISCOVERY_TIMEOUT 120)

# NimboTest's dialog, run by its own start-up under the Win32 back end of
# the dialog layer, with its real resources; under Xvfb (nimbo.sh runs the
# tests on a virtual display). The screenshot goes to artifacts/.
add_executable(host_tests ${windows_test_dir}/host_test.cpp ${CMAKE_BINARY_DIR}/host/NimboTest.rc)
target_link_libraries(host_tests PRIVATE nimbo_host nimbo_testmain)
target_compile_definitions(host_tests PRIVATE NIMBO_TEST_ARTIFACTS_DIR="Z:${CMAKE_BINARY_DIR}/artifacts")
gtest_discover_tests(host_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120)
