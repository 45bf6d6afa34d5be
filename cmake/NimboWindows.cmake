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
file(GLOB win32_windows_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/win32/windows/*.cpp)
add_library(nimbo_win32_objects OBJECT ${win32_windows_sources})
# Each function in a section of its own, as a host that links with
# --gc-sections builds it: the guard's hand-written unwind data has to
# assemble in either form.
target_compile_options(nimbo_win32_objects PRIVATE -ffunction-sections)
target_include_directories(nimbo_win32_objects PUBLIC ${CMAKE_SOURCE_DIR}/win32/private)
add_library(nimbo_win32 STATIC $<TARGET_OBJECTS:nimbo_win32_objects>)
target_include_directories(nimbo_win32 PUBLIC ${CMAKE_SOURCE_DIR}/win32/private)
target_link_libraries(nimbo_win32 PUBLIC advapi32)

# NimboLib, built twice: "NimboLib.lib" (release) and "NimboLib-d.lib"
# (debug), static archives for hosts built with MinGW, holding the Windows
# part of the layer.
file(GLOB engine_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/engine/*.cpp)
foreach(lib IN ITEMS NimboLib NimboLib-d)
  add_library(${lib} STATIC ${engine_sources} $<TARGET_OBJECTS:nimbo_win32_objects>)
  set_target_properties(${lib} PROPERTIES PREFIX "" SUFFIX ".lib" OUTPUT_NAME ${lib})
  target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR}/engine PRIVATE ${CMAKE_SOURCE_DIR}/win32/private)
  target_link_libraries(${lib} PUBLIC advapi32 shlwapi Threads::Threads)
endforeach()
target_compile_options(NimboLib PRIVATE -O2)
target_compile_definitions(NimboLib PRIVATE NDEBUG)
target_compile_options(NimboLib-d PRIVATE -O0 -g)
target_compile_definitions(NimboLib-d PRIVATE _DEBUG)

# The SDK a Windows host builds against (build-windows/sdk): the two
# libraries and the engine's public headers (CNimbo, CRedirect and the
# edit-and-reload loop CNimboReloader).
set(NIMBO_WINDOWS_SDK_DIR ${CMAKE_BINARY_DIR}/sdk)
set(windows_sdk_files ${NIMBO_WINDOWS_SDK_DIR}/NimboLib.lib ${NIMBO_WINDOWS_SDK_DIR}/NimboLib-d.lib
                      ${NIMBO_WINDOWS_SDK_DIR}/Nimbo.h ${NIMBO_WINDOWS_SDK_DIR}/Redirect.h
                      ${NIMBO_WINDOWS_SDK_DIR}/Reloader.h ${NIMBO_WINDOWS_SDK_DIR}/lib/cmake/Nimbo/NimboConfig.cmake)
add_custom_command(OUTPUT ${windows_sdk_files}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${NIMBO_WINDOWS_SDK_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:NimboLib> $<TARGET_FILE:NimboLib-d>
          ${CMAKE_SOURCE_DIR}/engine/Nimbo.h ${CMAKE_SOURCE_DIR}/engine/Redirect.h
          ${CMAKE_SOURCE_DIR}/engine/Reloader.h ${NIMBO_WINDOWS_SDK_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/cmake/NimboWindowsConfig.cmake
          ${NIMBO_WINDOWS_SDK_DIR}/lib/cmake/Nimbo/NimboConfig.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/NimboWindowsConfig.cmake NimboLib NimboLib-d ${CMAKE_SOURCE_DIR}/engine/Nimbo.h ${CMAKE_SOURCE_DIR}/engine/Redirect.h
          ${CMAKE_SOURCE_DIR}/engine/Reloader.h
  COMMENT "Staging the Windows SDK"
  VERBATIM)
add_custom_target(sdk ALL DEPENDS ${windows_sdk_files})
include(${CMAKE_SOURCE_DIR}/mingw/windows-kit/kit.cmake)

# The dialog layer with its Win32 back end (mfc/win32): the back-end-neutral
# sources of mfc/src and real dialogs, rich edit panes and message boxes.
# The back end's afxwinuser.h (the real headers) comes before the layer's.
set(mfc_dir ${CMAKE_SOURCE_DIR}/mfc)
add_library(nimbo_mfc STATIC
  ${mfc_dir}/src/dialogdata.cpp ${mfc_dir}/src/dlgitem.cpp ${mfc_dir}/src/msgmap.cpp
  ${mfc_dir}/src/showhook.cpp
  ${mfc_dir}/src/string.cpp ${mfc_dir}/src/template.cpp ${mfc_dir}/src/winapp.cpp
  ${mfc_dir}/win32/app.cpp ${mfc_dir}/win32/dialog.cpp ${mfc_dir}/win32/loadstring.cpp
  ${mfc_dir}/win32/png.cpp ${mfc_dir}/win32/queue.cpp ${mfc_dir}/win32/richedit.cpp
  ${mfc_dir}/win32/test.cpp ${mfc_dir}/win32/wnd.cpp)
target_include_directories(nimbo_mfc PUBLIC ${mfc_dir}/win32/include ${mfc_dir}/include PRIVATE ${mfc_dir}/win32)
target_link_libraries(nimbo_mfc PUBLIC comctl32 gdi32 user32)
add_library(nimbo_mfc_main STATIC ${mfc_dir}/src/winmain.cpp)
target_link_libraries(nimbo_mfc_main PUBLIC nimbo_mfc)

# ---------------------------------------------------------------------------
# NimboTest for Windows. The build machine's own build (build/, which
# ./nimbo.sh windows builds first) gives what runs there: NimboGen, which
# generates the glue, and the drawn pictures.
set(NIMBO_NATIVE_SDK_DIR "${CMAKE_SOURCE_DIR}/build/sdk" CACHE PATH "the build machine's SDK (NimboGen)")
set(NIMBO_NATIVE_IMAGE_DIR "${CMAKE_SOURCE_DIR}/build/host/images" CACHE PATH "the build machine's NimboTest pictures")
set(host_dir ${CMAKE_SOURCE_DIR}/host)
set(demo_dir ${CMAKE_BINARY_DIR}/host)
set(demo_glue_dir ${demo_dir}/glue)
set(demo_work_dir ${demo_dir}/generator)
set(demo_script_dir ${demo_dir}/MyNimboDir)
set(demo_glue_outputs ${demo_glue_dir}/MyNimbo.h ${demo_glue_dir}/MyNimbo.cpp
                      ${demo_script_dir}/nimbo.h ${demo_script_dir}/nimbo.def ${demo_script_dir}/template.cpp)
add_custom_command(OUTPUT ${demo_glue_outputs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${demo_glue_dir} ${demo_script_dir} ${demo_work_dir}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${host_dir}/nimbo.natives.h ${demo_glue_dir}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${host_dir}/messages.h ${CMAKE_SOURCE_DIR}/setup/template.cpp
          $<TARGET_FILE:NimboLib> $<TARGET_FILE:NimboLib-d>
          ${CMAKE_SOURCE_DIR}/engine/Nimbo.h ${CMAKE_SOURCE_DIR}/engine/Redirect.h ${demo_work_dir}
  COMMAND ${NIMBO_NATIVE_SDK_DIR}/NimboGen --project ${demo_glue_dir} --output ${demo_dir}
          --nimbo-dir MyNimboDir --mingw-dir "MinGW\\bin" --work-dir ${demo_work_dir}
          --target x86_64-w64-mingw32
  DEPENDS NimboLib NimboLib-d ${NIMBO_NATIVE_SDK_DIR}/NimboGen ${host_dir}/nimbo.natives.h ${host_dir}/messages.h
          ${CMAKE_SOURCE_DIR}/setup/template.cpp ${CMAKE_SOURCE_DIR}/engine/Nimbo.h ${CMAKE_SOURCE_DIR}/engine/Redirect.h
  COMMENT "Generating the Windows demonstration host's glue with the build machine's NimboGen"
  VERBATIM)
add_custom_target(nimbo_demo_glue_files ALL DEPENDS ${demo_glue_outputs})

# The resources, real ones: icon 128, bitmaps 129 and 131, string 101 and
# the manifest, compiled by windres.
set(NIMBO_HOST_IMAGE_DIR ${NIMBO_NATIVE_IMAGE_DIR})
set(NIMBO_HOST_SOURCE_DIR ${host_dir})
file(READ ${host_dir}/res/IDS_ABOUTBOX.txt NIMBO_HOST_IDS_ABOUTBOX)
string(REGEX REPLACE "\r?\n$" "" NIMBO_HOST_IDS_ABOUTBOX "${NIMBO_HOST_IDS_ABOUTBOX}")
string(REPLACE "\"" "\"\"" NIMBO_HOST_IDS_ABOUTBOX "${NIMBO_HOST_IDS_ABOUTBOX}")
configure_file(${host_dir}/res/NimboTest.rc.in ${demo_dir}/NimboTest.rc @ONLY)
set_source_files_properties(${demo_dir}/NimboTest.rc PROPERTIES OBJECT_DEPENDS
  "${NIMBO_NATIVE_IMAGE_DIR}/icon.ico;${NIMBO_NATIVE_IMAGE_DIR}/logo.bmp;${NIMBO_NATIVE_IMAGE_DIR}/game.bmp;${host_dir}/res/NimboTest.manifest")

# The program without its main() (the host tests run it under their own).
add_library(nimbo_host OBJECT ${host_dir}/NimboTestApp.cpp ${host_dir}/NimboTestDlg.cpp ${host_dir}/Natives.cpp
                              ${host_dir}/NimboTest_rc.cpp ${demo_glue_dir}/MyNimbo.cpp)
target_include_directories(nimbo_host PUBLIC ${host_dir} ${demo_glue_dir})
target_compile_options(nimbo_host PUBLIC -Wno-unknown-pragmas)
target_link_libraries(nimbo_host PUBLIC nimbo_mfc $<IF:$<CONFIG:Debug>,NimboLib-d,NimboLib>)
add_dependencies(nimbo_host nimbo_demo_glue_files)

add_executable(NimboTest WIN32 ${demo_dir}/NimboTest.rc)
set_target_properties(NimboTest PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${demo_dir})
target_link_libraries(NimboTest PRIVATE nimbo_host nimbo_mfc_main)
add_custom_command(TARGET NimboTest POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${host_dir}/test.cpp ${demo_script_dir}/test.cpp VERBATIM)
# The kit beside the program, as on Linux.
nimbo_stage_windows_kit(NimboTest ${demo_dir})

# nimbo-run, the command-line host, in the Windows SDK beside its kit
# (build-windows/sdk/nimbo-run.exe, build-windows/sdk/MinGW). Its glue comes
# from the build machine's NimboGen; the scripts' nimbo.h and nimbo.def are
# its RCDATA resources 1 and 2, as on Linux.
set(run_src ${CMAKE_SOURCE_DIR}/run)
set(run_out ${CMAKE_BINARY_DIR}/run)
set(run_generated ${run_out}/glue/MyNimbo.h ${run_out}/glue/MyNimbo.cpp
                  ${run_out}/scripts/nimbo.h ${run_out}/scripts/nimbo.def)
add_custom_command(OUTPUT ${run_generated}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${run_out}/glue ${run_out}/scripts
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${run_src}/nimbo.natives.h ${run_out}/glue
  COMMAND ${NIMBO_NATIVE_SDK_DIR}/NimboGen --project ${run_out}/glue --output ${run_out}
          --nimbo-dir scripts --mingw-dir "MinGW\\bin" --work-dir ${NIMBO_NATIVE_SDK_DIR}
          --target x86_64-w64-mingw32
  DEPENDS ${NIMBO_NATIVE_SDK_DIR}/NimboGen ${NIMBO_NATIVE_SDK_DIR}/Nimbo.h ${run_src}/nimbo.natives.h
  COMMENT "Generating nimbo-run's Windows glue with the build machine's NimboGen"
  VERBATIM)
file(WRITE ${run_out}/nimbo-run.rc.in "1 RCDATA \"@run_nimbo_h@\"\n2 RCDATA \"@run_nimbo_def@\"\n")
set(run_nimbo_h ${run_out}/scripts/nimbo.h)
set(run_nimbo_def ${run_out}/scripts/nimbo.def)
configure_file(${run_out}/nimbo-run.rc.in ${run_out}/nimbo-run.rc @ONLY)
set_source_files_properties(${run_out}/nimbo-run.rc PROPERTIES OBJECT_DEPENDS "${run_nimbo_h};${run_nimbo_def}")
add_executable(nimbo-run ${run_src}/NimboRun.cpp ${run_src}/RunNatives.cpp ${run_out}/glue/MyNimbo.cpp
                         ${run_out}/nimbo-run.rc)
target_include_directories(nimbo-run PRIVATE ${run_src} ${run_out}/glue ${CMAKE_SOURCE_DIR}/engine)
target_compile_options(nimbo-run PRIVATE -Wno-unknown-pragmas)
target_compile_definitions(nimbo-run PRIVATE NIMBO_VERSION="${PROJECT_VERSION}")
target_link_libraries(nimbo-run PRIVATE NimboLib)
set_target_properties(nimbo-run PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${NIMBO_WINDOWS_SDK_DIR})
add_dependencies(nimbo-run nimbo_windows_kit)
foreach(sample hello.cpp counter.cpp)
  configure_file(${run_src}/scripts/${sample} ${NIMBO_WINDOWS_SDK_DIR}/scripts/${sample} COPYONLY)
endforeach()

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
