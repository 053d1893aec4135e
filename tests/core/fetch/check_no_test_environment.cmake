# Fails when the backend executable contains the permissive test fetch environment.
# BINARY: the executable (skipped when not built); CONTROL: the test-support library,
# which must contain the markers, so the search itself is known to work.
set(pattern "PermissiveFetchEnvironment|kestrane-permissive-fetch-environment")
file(STRINGS "${CONTROL}" control_hits REGEX "${pattern}" LIMIT_COUNT 1)
if(NOT control_hits)
  message(FATAL_ERROR "the markers were not found in ${CONTROL}; the check would prove nothing")
endif()
if(NOT EXISTS "${BINARY}")
  message("no backend executable at ${BINARY}")
  return()
endif()
file(STRINGS "${BINARY}" hits REGEX "${pattern}" LIMIT_COUNT 1)
if(hits)
  message(FATAL_ERROR "${BINARY} contains the test fetch environment: ${hits}")
endif()
message("${BINARY} holds no test fetch environment")
