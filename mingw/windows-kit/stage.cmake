# cmake -DFROM=<tool chain> -DTO=<kit>/toolchain -P stage.cmake
# Stages the built tool chain in a kit when its stamp differs from the
# staged one's, as hard links where the file system allows (the build's
# copies share the files), else as copies; removes a staged one whose
# source is gone.
set(stamp .nimbo-toolchain)
if(NOT EXISTS ${FROM}/${stamp})
  if(EXISTS ${TO})
    message(STATUS "No Windows tool chain in ${FROM}: removing ${TO}")
    file(REMOVE_RECURSE ${TO})
  endif()
  return()
endif()
file(READ ${FROM}/${stamp} built)
if(EXISTS ${TO}/${stamp})
  file(READ ${TO}/${stamp} staged)
  if(staged STREQUAL built)
    return()
  endif()
endif()
message(STATUS "Staging the Windows tool chain in ${TO}")
file(REMOVE_RECURSE ${TO})
file(GLOB_RECURSE files RELATIVE ${FROM} LIST_DIRECTORIES false ${FROM}/*)
list(REMOVE_ITEM files ${stamp})
foreach(f IN LISTS files)
  get_filename_component(dir ${TO}/${f} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${FROM}/${f} ${TO}/${f} COPY_ON_ERROR)
endforeach()
# The stamp last: a staging cut short is done again.
file(COPY ${FROM}/${stamp} DESTINATION ${TO})
