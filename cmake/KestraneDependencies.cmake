# Third-party libraries: Debian's packages, plus llama.cpp built in-tree.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(LIBIDN REQUIRED IMPORTED_TARGET libidn)
pkg_check_modules(LIBSECCOMP REQUIRED IMPORTED_TARGET libseccomp)

# One nlohmann/json for the whole program: the copy llama.cpp's common library
# is compiled against, so no two versions ever meet across our boundary.
add_library(kestrane_nlohmann INTERFACE)
target_include_directories(kestrane_nlohmann SYSTEM INTERFACE "${LLAMA_SRC}/vendor")

if(KESTRANE_WITH_LLAMA)
  set(LLAMA_BUILD_COMMON ON CACHE BOOL "" FORCE)
  foreach(opt LLAMA_BUILD_TESTS LLAMA_BUILD_TOOLS LLAMA_BUILD_EXAMPLES LLAMA_BUILD_SERVER
              LLAMA_BUILD_APP LLAMA_BUILD_UI LLAMA_OPENSSL LLAMA_LLGUIDANCE GGML_CCACHE
              LLAMA_BUILD_MTMD LLAMA_USE_PREBUILT_UI LLAMA_ALL_WARNINGS)
    set(${opt} OFF CACHE BOOL "" FORCE)
  endforeach()
  if(KESTRANE_PORTABLE)
    set(BUILD_SHARED_LIBS ON CACHE BOOL "" FORCE)
    set(GGML_BACKEND_DL ON CACHE BOOL "" FORCE)
    set(GGML_CPU_ALL_VARIANTS ON CACHE BOOL "" FORCE)
    set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
    set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
    set(CMAKE_INSTALL_RPATH "$ORIGIN")
  else()
    set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
    set(GGML_NATIVE ON CACHE BOOL "" FORCE)
  endif()
  # llama.cpp is built without our warning and sanitizer flags, and without debug
  # information: every test program links it statically, and its DWARF made each one
  # about 170 MB. Outside the sanitizer builds it gets the release flags (-O3), so tests and
  # benchmarks run the model code users run: at -O2 generation was 0.93x and prompts
  # 0.85-0.95x as fast.
  set(_kestrane_saved_c_flags "${CMAKE_C_FLAGS_RELWITHDEBINFO}")
  set(_kestrane_saved_cxx_flags "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
  if(KESTRANE_SANITIZE)
    string(REPLACE "-g" "" CMAKE_C_FLAGS_RELWITHDEBINFO "${CMAKE_C_FLAGS_RELWITHDEBINFO}")
    string(REPLACE "-g" "" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
  else()
    set(CMAKE_C_FLAGS_RELWITHDEBINFO "${CMAKE_C_FLAGS_RELEASE}")
    set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELEASE}")
  endif()
  add_subdirectory("${LLAMA_SRC}" llama.cpp EXCLUDE_FROM_ALL SYSTEM)
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "${_kestrane_saved_c_flags}")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "${_kestrane_saved_cxx_flags}")
  # Every target defined under `dir` and its subfolders.
  function(_kestrane_collect_targets dir out)
    get_property(found DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS subdirs)
      _kestrane_collect_targets("${sub}" sub_found)
      list(APPEND found ${sub_found})
    endforeach()
    set(${out} "${found}" PARENT_SCOPE)
  endfunction()
  _kestrane_collect_targets("${LLAMA_SRC}" llama_targets)

  # ggml's AMX kernels (compiled where -march=native finds AMX, and in the portable
  # sapphirerapids variant) need the whole tile configuration handed to ldtilecfg, which
  # GCC's own _tile_loadconfig does not do before 13.3; the header takes its place there.
  set(KESTRANE_TILE_LOADCONFIG_HEADER "")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    set(KESTRANE_TILE_LOADCONFIG_HEADER "${PROJECT_SOURCE_DIR}/cmake/ggml_tile_loadconfig.h")
    foreach(t IN LISTS llama_targets)
      if(t MATCHES "^ggml-cpu(-.+)?$" AND NOT t MATCHES "-feats$")
        target_compile_options(${t} PRIVATE "SHELL:-include ${KESTRANE_TILE_LOADCONFIG_HEADER}")
      endif()
    endforeach()
  endif()

  if(KESTRANE_PORTABLE)
    # The shared libraries and CPU-variant modules go beside KestraneBackend in the runtime
    # folder: the $ORIGIN rpath finds the libraries and ggml_backend_load_all() finds the
    # variants there (it searches the executable's folder).
    set(llama_shared "")
    foreach(t IN LISTS llama_targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
        list(APPEND llama_shared ${t})
      endif()
    endforeach()
    set_target_properties(${llama_shared} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/runtime")
  endif()
endif()
