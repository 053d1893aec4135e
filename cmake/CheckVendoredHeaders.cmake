# cmake -DBUILD_DIR=<build folder> -DNINJA=<ninja> -P CheckVendoredHeaders.cmake
# Our code and llama.cpp's common library must be compiled against one nlohmann/json (the
# copy vendored with llama.cpp) and never against Debian's nlohmann or cpp-httplib headers,
# which are on the default include path. Reads the header dependencies Ninja recorded.
execute_process(COMMAND "${NINJA}" -C "${BUILD_DIR}" -t deps
  OUTPUT_VARIABLE deps RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ninja -t deps failed: ${err}")
endif()
string(REGEX MATCHALL "[^\n]*/usr/include/(nlohmann/|httplib\\.h)[^\n]*" bad "${deps}")
if(bad)
  list(REMOVE_DUPLICATES bad)
  string(REPLACE ";" "\n" bad "${bad}")
  message(FATAL_ERROR "compiled against Debian's headers instead of llama.cpp's vendored copies:\n${bad}")
endif()
string(FIND "${deps}" "/vendor/nlohmann/json.hpp" vendored)
if(vendored EQUAL -1)
  message(FATAL_ERROR "no object uses llama.cpp's vendored nlohmann/json; is the build complete?")
endif()
message(STATUS "all nlohmann/json includes come from llama.cpp's vendored copy")
