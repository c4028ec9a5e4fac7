# cmake -DDIR=... -DFILES="a;b;c" -P FreshCopy.cmake: the files copied into
# DIR, made afresh (whatever an earlier run left there goes first).
if(NOT DIR OR NOT FILES)
  message(FATAL_ERROR "usage: cmake -DDIR=DIRECTORY -DFILES=FILE;... -P FreshCopy.cmake")
endif()
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
foreach(one IN LISTS FILES)
  if(NOT EXISTS "${one}")
    message(FATAL_ERROR "${one} is missing")
  endif()
  file(COPY "${one}" DESTINATION "${DIR}")
endforeach()
