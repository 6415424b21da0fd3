# cmake -DPKG_ROOT=<root> -DLIST_FILE=<file> -P PruneStale.cmake
#   Removes extension modules under the package tree that are no longer deliverables (a
#   module that moved or was dropped leaves its old file behind in an existing build tree,
#   where it would still import).
file(STRINGS ${LIST_FILE} keep)
file(GLOB_RECURSE found RELATIVE ${PKG_ROOT} ${PKG_ROOT}/*.so)
foreach(f ${found})
  if(f MATCHES "^redovurava/_qrte/_lib/")
    continue()
  endif()
  string(REGEX REPLACE "\\.so$" "" dotted ${f})
  string(REPLACE "/" "." dotted ${dotted})
  list(FIND keep ${dotted} at)
  if(at EQUAL -1)
    message(STATUS "Removing stale module ${f}")
    file(REMOVE ${PKG_ROOT}/${f})
  endif()
endforeach()
