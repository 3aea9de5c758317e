# Run with cmake -P: runs the replay binary REPLAY over CORPUS with TMPDIR set
# to the fresh directory TMP; fails when the replay fails or leaves anything
# behind in TMP.
file(REMOVE_RECURSE "${TMP}")
file(MAKE_DIRECTORY "${TMP}")
set(ENV{TMPDIR} "${TMP}")
execute_process(COMMAND "${REPLAY}" "${CORPUS}" RESULT_VARIABLE status)
file(GLOB left LIST_DIRECTORIES true "${TMP}/*" "${TMP}/.*")
file(REMOVE_RECURSE "${TMP}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${REPLAY} failed: ${status}")
endif()
if(left)
  message(FATAL_ERROR "${REPLAY} left behind: ${left}")
endif()
