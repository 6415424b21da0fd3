# cmake -DROOTS=<root>|<root>... -DLIST_FILE=<file> -DLIB_DIR=<dir> -P PruneStale.cmake
#   Removes the extension modules under the package trees that the build no longer makes (the
#   list file names every module file it makes, one full path a line): a module that moved or
#   was dropped, or one named for another interpreter (the tree was configured afresh for this
#   one) or with the plain .so suffix of older builds, would otherwise still be found by an
#   import. The engine library's folder is left alone.
file(STRINGS ${LIST_FILE} keep)
string(REPLACE "|" ";" roots "${ROOTS}")
foreach(root ${roots})
  file(GLOB_RECURSE found ${root}/*.so)
  foreach(f ${found})
    string(FIND "${f}" "${LIB_DIR}/" in_lib)
    list(FIND keep ${f} at)
    if(at EQUAL -1 AND NOT in_lib EQUAL 0)
      file(RELATIVE_PATH rel ${root} ${f})
      message(STATUS "Removing stale module ${rel}")
      file(REMOVE ${f})
    endif()
  endforeach()
endforeach()
