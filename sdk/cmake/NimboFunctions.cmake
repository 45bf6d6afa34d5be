# NimboFunctions.cmake: what a host's own build calls to integrate Nimbo,
# after find_package(Nimbo). Both run their work at build time; nothing is
# written into the source tree.
#
# nimbo_add_glue(<target> [NATIVES <header>] [MESSAGES <header>]
#                [SCRIPT_DIR <dir>] [MINGW_DIR <dir>])
#
#   Generates the glue of <target> with NimboGen (quietly, and without a
#   copy of the libraries, which the target links where they are) from the
#   natives header (default: nimbo.natives.h of the calling directory)
#   whenever the header changes, into <binary dir>/nimbo/<target>/, and
#   adds it to <target>:
#   MyNimbo.cpp as a source, the directory of MyNimbo.h as a private include
#   directory, -Wno-unknown-pragmas for MyNimbo.h's "#pragma comment" lines,
#   and Nimbo::NimboLib as a private link library. MyNimbo.cpp includes
#   "stdafx.h": the target's own is used when its include path has one,
#   otherwise an empty one.
#     NATIVES     the natives header, one declaration per line
#     MESSAGES    the host's own messages.h (its first paragraph adds messages
#                 from 4 on); default: the SDK's
#     SCRIPT_DIR  the script directory, relative to the program's directory,
#                 as Nimbo_Init hands it to the engine; default MyNimboDir
#     MINGW_DIR   the kit's bin directory as Nimbo_Init hands it to the engine,
#                 which uses it as given: relative to the directory the
#                 program is started in; default MinGW/bin
#
# nimbo_stage(<target> [SCRIPTS <file>...] [NO_KIT])
#
#   After <target> is built (as part of the default build), puts beside its
#   program what it needs at run time: the script directory SCRIPT_DIR with
#   the generated nimbo.h and nimbo.def, the SDK's template.cpp and the given
#   scripts, and the kit, its bin directory at MINGW_DIR (a relative
#   MINGW_DIR must end in "bin"; include/ goes beside it). A script or the
#   SDK's kit that changes is staged again; the staged kit's g++.flags keeps
#   a local edit until the SDK's kit changes. NO_KIT, or an absolute
#   MINGW_DIR, stages no kit.

#
# nimbo_install(<target> [DESTINATION <dir>] [SCRIPTS <file>...] [NO_KIT])
#
#   Ships the host: `cmake --install` puts its program into DESTINATION
#   (default: bin), and beside it what it needs to compile and run its
#   scripts, as nimbo_stage lays them out: the script directory SCRIPT_DIR
#   with nimbo.h, nimbo.def, template.cpp and the scripts (default: those
#   given to nimbo_stage), and the kit at MINGW_DIR (bin/, include/, lib/).
#   The engine writes each script's module and key beside it, so the host
#   goes where its users may write (a folder of the user's or the game's
#   own), and, with a relative MINGW_DIR, starts in its own directory.
#   NO_KIT, or an absolute MINGW_DIR, installs no kit.

if(CMAKE_VERSION VERSION_LESS 3.20)
  message(FATAL_ERROR "The Nimbo functions need CMake 3.20 or later")
endif()

function(nimbo_add_glue target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NATIVES;MESSAGES;SCRIPT_DIR;MINGW_DIR" "")
  if(arg_UNPARSED_ARGUMENTS OR arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "nimbo_add_glue(${target}): unknown argument or missing value: "
                        "${arg_UNPARSED_ARGUMENTS}${arg_KEYWORDS_MISSING_VALUES}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "nimbo_add_glue(${target}): there is no target ${target}")
  endif()
  get_target_property(known ${target} NIMBO_SCRIPT_DIR)
  if(known)
    message(FATAL_ERROR "nimbo_add_glue(${target}): the target has its glue already")
  endif()
  if(NOT DEFINED arg_NATIVES)
    set(arg_NATIVES nimbo.natives.h)
  endif()
  if(NOT DEFINED arg_SCRIPT_DIR)
    set(arg_SCRIPT_DIR MyNimboDir)
  endif()
  if(NOT DEFINED arg_MINGW_DIR)
    set(arg_MINGW_DIR MinGW/bin)
  endif()
  if(IS_ABSOLUTE "${arg_SCRIPT_DIR}" OR "/${arg_SCRIPT_DIR}/" MATCHES "/\\.\\.?/")
    message(FATAL_ERROR "nimbo_add_glue(${target}): SCRIPT_DIR '${arg_SCRIPT_DIR}' must be a "
                        "directory below the program's, without '.' or '..'")
  endif()

  get_filename_component(natives "${arg_NATIVES}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_source_file_property(natives_generated "${natives}" GENERATED)
  if(NOT EXISTS "${natives}" AND NOT natives_generated)
    message(FATAL_ERROR "nimbo_add_glue(${target}): no natives header ${natives}")
  endif()

  set(gen ${CMAKE_CURRENT_BINARY_DIR}/nimbo/${target})
  set(glue ${gen}/glue)
  set(scripts ${gen}/out/${arg_SCRIPT_DIR})
  set(work_option "")
  set(work_commands "")
  set(depends "${natives}" "${Nimbo_TOOLS_DIR}/NimboGen" "${Nimbo_TOOLS_DIR}/messages.h"
              "${Nimbo_TOOLS_DIR}/template.cpp")
  if(DEFINED arg_MESSAGES)
    # The generator reads messages.h from its working directory, beside the
    # SDK's other files it copies.
    get_filename_component(messages "${arg_MESSAGES}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set(work ${gen}/work)
    set(work_option --work-dir ${work})
    set(work_commands
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${messages}" ${work}/messages.h
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${Nimbo_TOOLS_DIR}/template.cpp"
              "${Nimbo_TOOLS_DIR}/Nimbo.h" "${Nimbo_TOOLS_DIR}/Redirect.h" ${work})
    list(APPEND depends "${messages}")
  endif()

  add_custom_command(
    OUTPUT ${glue}/MyNimbo.h ${glue}/MyNimbo.cpp
           ${scripts}/nimbo.h ${scripts}/nimbo.def ${scripts}/template.cpp
    BYPRODUCTS ${glue}/nimbo.natives.h ${glue}/Nimbo.h ${glue}/Redirect.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${glue} ${scripts}
    COMMAND ${CMAKE_COMMAND} -E copy "${natives}" ${glue}/nimbo.natives.h
    ${work_commands}
    COMMAND Nimbo::NimboGen --quiet --project ${glue} --output ${gen}/out --nimbo-dir ${arg_SCRIPT_DIR}
            --mingw-dir ${arg_MINGW_DIR} ${work_option}
    DEPENDS ${depends}
    COMMENT "Generating the Nimbo glue of ${target} from ${arg_NATIVES}"
    VERBATIM)
  add_custom_target(${target}_nimbo_glue
    DEPENDS ${glue}/MyNimbo.h ${glue}/MyNimbo.cpp ${scripts}/nimbo.h ${scripts}/nimbo.def)
  add_dependencies(${target} ${target}_nimbo_glue)

  # An empty stdafx.h, searched after every other include directory.
  file(CONFIGURE OUTPUT ${gen}/stdafx/stdafx.h
       CONTENT "// The host has no stdafx.h of its own: MyNimbo.cpp needs nothing from it.\n")
  set_source_files_properties(${glue}/MyNimbo.cpp TARGET_DIRECTORY ${target} PROPERTIES
    GENERATED TRUE
    COMPILE_OPTIONS "-idirafter${gen}/stdafx")
  target_sources(${target} PRIVATE ${glue}/MyNimbo.cpp)
  target_include_directories(${target} PRIVATE ${glue})
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-Wno-unknown-pragmas>)
  target_link_libraries(${target} PRIVATE Nimbo::NimboLib)
  set_target_properties(${target} PROPERTIES
    NIMBO_SCRIPT_DIR "${arg_SCRIPT_DIR}"
    NIMBO_MINGW_DIR "${arg_MINGW_DIR}"
    NIMBO_GLUE_DIR "${gen}")
endfunction()

function(nimbo_stage target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_KIT" "" "SCRIPTS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "nimbo_stage(${target}): unknown argument: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "nimbo_stage(${target}): there is no target ${target}")
  endif()
  get_target_property(script_dir ${target} NIMBO_SCRIPT_DIR)
  if(NOT script_dir)
    message(FATAL_ERROR "nimbo_stage(${target}): call nimbo_add_glue(${target}) first")
  endif()
  if(TARGET ${target}_nimbo_stage)
    message(FATAL_ERROR "nimbo_stage(${target}): the target is staged already")
  endif()
  get_target_property(mingw_dir ${target} NIMBO_MINGW_DIR)
  get_target_property(gen ${target} NIMBO_GLUE_DIR)
  set(dest "$<TARGET_FILE_DIR:${target}>")

  set(files ${gen}/out/${script_dir}/nimbo.h ${gen}/out/${script_dir}/nimbo.def
            ${gen}/out/${script_dir}/template.cpp)
  foreach(script IN LISTS arg_SCRIPTS)
    get_filename_component(script "${script}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_source_file_property(script_generated "${script}" GENERATED)
    if(NOT EXISTS "${script}" AND NOT script_generated)
      message(FATAL_ERROR "nimbo_stage(${target}): no script ${script}")
    endif()
    list(APPEND files "${script}")
  endforeach()
  set(stamps ${gen}/staged-scripts-$<CONFIG>.stamp)
  add_custom_command(OUTPUT ${gen}/staged-scripts-$<CONFIG>.stamp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dest}/${script_dir}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${files} ${dest}/${script_dir}
    COMMAND ${CMAKE_COMMAND} -E touch ${gen}/staged-scripts-$<CONFIG>.stamp
    DEPENDS ${files}
    COMMENT "Staging the script directory ${script_dir} of ${target}"
    VERBATIM)

  if(NOT arg_NO_KIT AND NOT IS_ABSOLUTE "${mingw_dir}")
    if(NOT "/${mingw_dir}" MATCHES "^(.*)/bin/?$")
      message(FATAL_ERROR "nimbo_stage(${target}): the kit is staged as <dir>/bin and <dir>/include, "
                          "but MINGW_DIR '${mingw_dir}' does not end in bin (NO_KIT stages none)")
    endif()
    set(kit_root "${dest}${CMAKE_MATCH_1}")
    # The kit's own files, directory by directory. A cache folder that an
    # older kit's compiles left in it is no part of the kit.
    file(GLOB_RECURSE kit_files LIST_DIRECTORIES false RELATIVE "${Nimbo_KIT_DIR}" "${Nimbo_KIT_DIR}/*")
    list(FILTER kit_files EXCLUDE REGEX "^cache/")
    set(kit_dirs "")
    foreach(file IN LISTS kit_files)
      get_filename_component(dir "${file}" DIRECTORY)
      list(APPEND kit_dirs "${dir}")
    endforeach()
    list(REMOVE_DUPLICATES kit_dirs)
    set(kit_commands "")
    set(kit_depends "")
    foreach(dir IN LISTS kit_dirs)
      set(dir_files "")
      foreach(file IN LISTS kit_files)
        get_filename_component(file_dir "${file}" DIRECTORY)
        if(file_dir STREQUAL dir)
          list(APPEND dir_files "${Nimbo_KIT_DIR}/${file}")
        endif()
      endforeach()
      list(APPEND kit_depends ${dir_files})
      list(APPEND kit_commands
        COMMAND ${CMAKE_COMMAND} -E make_directory ${kit_root}/${dir}
        COMMAND ${CMAKE_COMMAND} -E copy ${dir_files} ${kit_root}/${dir})
    endforeach()
    list(APPEND stamps ${gen}/staged-kit-$<CONFIG>.stamp)
    add_custom_command(OUTPUT ${gen}/staged-kit-$<CONFIG>.stamp
      ${kit_commands}
      COMMAND ${CMAKE_COMMAND} -E touch ${gen}/staged-kit-$<CONFIG>.stamp
      DEPENDS ${kit_depends}
      COMMENT "Staging the script tool chain kit of ${target} at ${mingw_dir}"
      VERBATIM)
  endif()

  add_custom_target(${target}_nimbo_stage ALL DEPENDS ${stamps})
  add_dependencies(${target}_nimbo_stage ${target}_nimbo_glue ${target})
  set_target_properties(${target} PROPERTIES NIMBO_SCRIPTS "${files}")
endfunction()

function(nimbo_install target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_KIT" "DESTINATION" "SCRIPTS")
  if(arg_UNPARSED_ARGUMENTS OR arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "nimbo_install(${target}): unknown argument or missing value: "
                        "${arg_UNPARSED_ARGUMENTS}${arg_KEYWORDS_MISSING_VALUES}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "nimbo_install(${target}): there is no target ${target}")
  endif()
  get_target_property(script_dir ${target} NIMBO_SCRIPT_DIR)
  if(NOT script_dir)
    message(FATAL_ERROR "nimbo_install(${target}): call nimbo_add_glue(${target}) first")
  endif()
  if(NOT DEFINED arg_DESTINATION)
    set(arg_DESTINATION bin)
  endif()
  get_target_property(mingw_dir ${target} NIMBO_MINGW_DIR)
  get_target_property(gen ${target} NIMBO_GLUE_DIR)

  set(files ${gen}/out/${script_dir}/nimbo.h ${gen}/out/${script_dir}/nimbo.def
            ${gen}/out/${script_dir}/template.cpp)
  if(DEFINED arg_SCRIPTS)
    foreach(script IN LISTS arg_SCRIPTS)
      get_filename_component(script "${script}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      if(NOT EXISTS "${script}")
        message(FATAL_ERROR "nimbo_install(${target}): no script ${script}")
      endif()
      list(APPEND files "${script}")
    endforeach()
  else()
    get_target_property(staged ${target} NIMBO_SCRIPTS)
    if(staged)
      set(files ${staged})
    endif()
  endif()

  install(TARGETS ${target} RUNTIME DESTINATION "${arg_DESTINATION}")
  install(FILES ${files} DESTINATION "${arg_DESTINATION}/${script_dir}")
  if(NOT arg_NO_KIT AND NOT IS_ABSOLUTE "${mingw_dir}")
    if(NOT "/${mingw_dir}" MATCHES "^(.*)/bin/?$")
      message(FATAL_ERROR "nimbo_install(${target}): the kit is installed as <dir>/bin and <dir>/include, "
                          "but MINGW_DIR '${mingw_dir}' does not end in bin (NO_KIT installs none)")
    endif()
    install(DIRECTORY "${Nimbo_KIT_DIR}/" DESTINATION "${arg_DESTINATION}${CMAKE_MATCH_1}"
            USE_SOURCE_PERMISSIONS PATTERN cache EXCLUDE)
  endif()
endfunction()
