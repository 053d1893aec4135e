# Fails when a product executable holds test-only code: test seams, anything from
# tests/support, GoogleTest or GoogleMock, or the permissive test fetch environment.
#   cmake -DBINARY=<executable> [-DNM=<nm>] [-DCONTROLS=<lib>;...] -P CheckNoTestCode.cmake
# BINARY: skipped (with a message) when it was not built. CONTROLS: test-support
# libraries that must show a hit each, so the search itself is known to work.
# Works on any build of the executable, e.g. the release one:
#   cmake -DBINARY=build-release/runtime/KestraneBackend -P cmake/CheckNoTestCode.cmake

# Demangled symbol names (nm -C), one regular expression each.
set(test_symbols
  "ScopedClockOverride"
  "kestrane::testing::"  # everything in tests/support
  "FakeModelRuntime|TempDir|ChildUnderTest|TestHttpServer|PermissiveFetchEnvironment"
  "(^|[^:])testing::(internal|Test|UnitTest|Matcher|Mock)"  # GoogleTest and GoogleMock
  "set_job_taken_hook"
)
# Plain strings in the file.
set(test_strings "kestrane-permissive-fetch-environment")

if(NOT NM)
  find_program(NM NAMES nm REQUIRED)
endif()
list(JOIN test_symbols "|" symbol_pattern)

# Writes the demangled symbol table of `file` to `out`; fails when nm does.
function(symbol_table file out)
  execute_process(COMMAND "${NM}" -C "${file}" OUTPUT_FILE "${out}" ERROR_VARIABLE error
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} -C ${file} failed: ${error}")
  endif()
endfunction()

set(table "${CMAKE_CURRENT_BINARY_DIR}/check_no_test_code.symbols")
foreach(control IN LISTS CONTROLS)
  symbol_table("${control}" "${table}")
  file(STRINGS "${table}" hits REGEX "${symbol_pattern}" LIMIT_COUNT 1)
  if(NOT hits)
    message(FATAL_ERROR "no test symbol was found in ${control}; the check would prove nothing")
  endif()
endforeach()

if(NOT EXISTS "${BINARY}")
  message("no backend executable at ${BINARY}")
  return()
endif()
symbol_table("${BINARY}" "${table}")
set(found "")
foreach(pattern IN LISTS test_symbols)
  file(STRINGS "${table}" hits REGEX "${pattern}" LIMIT_COUNT 3)
  foreach(hit IN LISTS hits)
    string(APPEND found "\n  ${hit}")
  endforeach()
endforeach()
file(REMOVE "${table}")
foreach(text IN LISTS test_strings)
  file(STRINGS "${BINARY}" hits REGEX "${text}" LIMIT_COUNT 1)
  if(hits)
    string(APPEND found "\n  the string \"${text}\"")
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "${BINARY} holds test-only code:${found}")
endif()
message("${BINARY} holds no test-only code")
