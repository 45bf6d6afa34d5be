# cmake -DFROM=<tool chain> -DTO=<kit>/toolchain -P stage.cmake
# Copies the built tool chain into the kit when its stamp differs from the
# staged one's; removes a staged one whose source is gone.
set(stamp .nimbo-toolchain)
if(NOT EXISTS ${FROM}/${stamp})
  if(EXISTS ${TO})
    message(STATUS "No Windows tool chain in ${FROM}: removing the kit's")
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
message(STATUS "Staging the Windows tool chain (${FROM}) in ${TO}")
file(REMOVE_RECURSE ${TO})
# The stamp last: a copy cut short is copied again.
file(COPY ${FROM}/ DESTINATION ${TO} PATTERN ${stamp} EXCLUDE)
file(COPY ${FROM}/${stamp} DESTINATION ${TO})
