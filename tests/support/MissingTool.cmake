# A CTest test for a tool that configure did not find: skipped (its output
# matches SKIP_REGULAR_EXPRESSION "^skipped: "), or under CI=true a failure
# that names the tool, as tests/support/MissingTool.h does for a gtest case.
#   cmake -DWHAT="groff" -P MissingTool.cmake
if("$ENV{CI}" STREQUAL "true")
  message(FATAL_ERROR "missing under CI=true: ${WHAT} (scripts/install-deps installs it)")
endif()
message("skipped: ${WHAT} is missing (scripts/install-deps installs it)")
