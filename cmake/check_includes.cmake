# Fails when a source under src/ includes a header by an absolute path or a path with "..": such an
# include would reach past the include trees that keep the layers (see belvane_subsystem in
# CMakeLists.txt). Run at configure time and again by the build whenever a source changes.
#   cmake -DSRC=<src folder> [-DSTAMP=<file to touch>] -P check_includes.cmake
file(GLOB_RECURSE files ${SRC}/*.h ${SRC}/*.cpp ${SRC}/*.mm)
set(bad)
foreach(f IN LISTS files)
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*(include|import)[ \t]*[\"<]([^\">]*\\.\\.|/)")
  foreach(line IN LISTS lines)
    list(APPEND bad "${f}: ${line}")
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n  " shown)
  message(FATAL_ERROR "Includes must name a folder of src/ and a header in it (\"feeds/audio.h\"), "
                      "without \"..\" or an absolute path:\n  ${shown}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
