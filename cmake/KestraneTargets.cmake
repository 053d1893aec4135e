# Flags and helpers shared by every target of ours.
add_library(kestrane_flags INTERFACE)
target_compile_options(kestrane_flags INTERFACE -Wall -Wextra)
target_compile_features(kestrane_flags INTERFACE cxx_std_20)
# g++ 12 reports -Wrestrict inside libstdc++'s own std::string code once `"x" + s`,
# insert or replace are inlined at -O3 (GCC bug 105329): a false positive on ordinary
# string code, so it is off for that compiler only.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kestrane_flags INTERFACE -Wno-restrict)
endif()

if(KESTRANE_SANITIZE STREQUAL "address,undefined")
  target_compile_options(kestrane_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(kestrane_flags INTERFACE -fsanitize=address,undefined)
elseif(KESTRANE_SANITIZE STREQUAL "thread")
  target_compile_options(kestrane_flags INTERFACE -fsanitize=thread)
  target_link_options(kestrane_flags INTERFACE -fsanitize=thread)
elseif(KESTRANE_SANITIZE)
  message(FATAL_ERROR "KESTRANE_SANITIZE must be empty, 'address,undefined' or 'thread'")
endif()

if(KESTRANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KESTRANE_FUZZ needs clang (use the 'fuzz' preset)")
  endif()
  target_compile_options(kestrane_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Adds every direct subfolder that has a CMakeLists.txt.
function(kestrane_add_subdirs)
  file(GLOB dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(dir IN LISTS dirs)
    if(IS_DIRECTORY "${dir}" AND EXISTS "${dir}/CMakeLists.txt")
      add_subdirectory("${dir}")
    endif()
  endforeach()
endfunction()

# kestrane_library(<name> [EXCLUDE <file>...] LIBS <deps>...): a static library from
# every .cpp directly in the current folder (except those excluded).
function(kestrane_library name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${ex}")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC kestrane_flags ${ARG_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE kestrane_flags ${ARG_LIBS})
  endif()
endfunction()

# kestrane_tests(<label> LIBS <deps>...): one GoogleTest executable per test_*.cpp in
# the current folder, each test registered with CTest under <label>.
function(kestrane_tests label)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp")
  foreach(src IN LISTS tests)
    get_filename_component(stem "${src}" NAME_WE)
    set(exe "${label}_${stem}")
    add_executable(${exe} "${src}" ${ARG_SOURCES})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} kestrane_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${label}")
    # gtest_discover_tests splits list-valued properties, so a two-variable ENVIRONMENT
    # loses its second entry; set it from a script that runs after discovery instead.
    set(env_script "${CMAKE_CURRENT_BINARY_DIR}/${exe}_environment.cmake")
    set(sanitizer_env "")
    if(KESTRANE_SANITIZE STREQUAL "thread")
      set(sanitizer_env ";TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
    endif()
    file(WRITE "${env_script}"
      "if(${exe}_TESTS)\n"
      "  set_tests_properties(\${${exe}_TESTS} PROPERTIES ENVIRONMENT\n"
      "    \"KESTRANE_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;KESTRANE_FIXTURES=${PROJECT_BINARY_DIR}/fixtures${sanitizer_env}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${env_script}")
  endforeach()
endfunction()

# kestrane_fuzzer(<name> <source> LIBS ...): a libFuzzer target when KESTRANE_FUZZ is on.
function(kestrane_fuzzer name src)
  if(NOT KESTRANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} "${src}")
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()
