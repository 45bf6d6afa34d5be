# The Windows build: Nimbo for x86-64 Windows from the same sources, with
# the cross tool chain of cmake/mingw-w64-x86_64.cmake (./nimbo.sh windows
# configures build-windows/ with it). The tests are Windows programs; ctest
# runs them under wine64, in the prefix that nimbo.sh creates.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
# The Windows headers of Windows XP and later, and the ANSI functions by
# default names (Nimbo's code calls the ...A forms by name anyway).
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 NOMINMAX)

find_package(Threads REQUIRED)
enable_testing()

# GoogleTest from Debian's source package (googletest, /usr/src/googletest),
# built with the cross compiler.
set(NIMBO_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${NIMBO_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

# The Windows part of the platform layer (win32/windows): what the engine
# needs beyond the real API, behind the layer's private headers.
add_library(nimbo_win32 STATIC ${CMAKE_SOURCE_DIR}/win32/windows/guard.cpp
                               ${CMAKE_SOURCE_DIR}/win32/windows/sharedflag.cpp)
target_include_directories(nimbo_win32 PUBLIC ${CMAKE_SOURCE_DIR}/win32/private)
target_link_libraries(nimbo_win32 PUBLIC advapi32)

# The main of every test binary and its children (tests/common).
add_library(nimbo_testmain STATIC ${CMAKE_SOURCE_DIR}/tests/common/child.cpp
                                  ${CMAKE_SOURCE_DIR}/tests/common/main.cpp)
target_include_directories(nimbo_testmain PUBLIC ${CMAKE_SOURCE_DIR}/tests/common)
target_link_libraries(nimbo_testmain PUBLIC GTest::gtest Threads::Threads)

# The digest class, DesCrypt and the source key, against the CryptoAPI's MD5
# and the keys Linux computes.
set(digest_dir ${CMAKE_SOURCE_DIR}/tests/digest)
add_executable(digest_tests ${digest_dir}/md5_test.cpp ${digest_dir}/descrypt_test.cpp
                            ${digest_dir}/sourcekey_test.cpp ${digest_dir}/reference_windows.cpp
                            ${CMAKE_SOURCE_DIR}/engine/MD5.cpp ${CMAKE_SOURCE_DIR}/engine/SourceKey.cpp
                            ${CMAKE_SOURCE_DIR}/engine/DesCrypt.cpp)
target_include_directories(digest_tests PRIVATE ${CMAKE_SOURCE_DIR}/engine)
target_link_libraries(digest_tests PRIVATE nimbo_testmain advapi32)
gtest_discover_tests(digest_tests DISCOVERY_TIMEOUT 120)

include(${CMAKE_SOURCE_DIR}/tests/windows/tests.cmake)
