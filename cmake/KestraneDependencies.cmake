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
  # about 170 MB.
  set(_kestrane_saved_c_flags "${CMAKE_C_FLAGS_RELWITHDEBINFO}")
  set(_kestrane_saved_cxx_flags "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
  string(REPLACE "-g" "" CMAKE_C_FLAGS_RELWITHDEBINFO "${CMAKE_C_FLAGS_RELWITHDEBINFO}")
  string(REPLACE "-g" "" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
  add_subdirectory("${LLAMA_SRC}" llama.cpp EXCLUDE_FROM_ALL SYSTEM)
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "${_kestrane_saved_c_flags}")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "${_kestrane_saved_cxx_flags}")
  if(NOT KESTRANE_PORTABLE)
    # ggml's AMX kernels crash (SIGSEGV in ggml_backend_amx_mul_mat) in the Release build on
    # CPUs that have AMX; -march=native would turn them on there, so they stay off and such
    # CPUs use the AVX-512 kernels.
    target_compile_options(ggml-cpu PRIVATE -mno-amx-tile -mno-amx-int8 -mno-amx-bf16)
  endif()

  if(KESTRANE_PORTABLE)
    # The shared libraries and CPU-variant modules go beside KestraneBackend in the runtime
    # folder: the $ORIGIN rpath finds the libraries and ggml_backend_load_all() finds the
    # variants there (it searches the executable's folder).
    function(_kestrane_collect_shared dir out)
      get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
      get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
      set(found "")
      foreach(t IN LISTS targets)
        get_target_property(type ${t} TYPE)
        if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
          list(APPEND found ${t})
        endif()
      endforeach()
      foreach(sub IN LISTS subdirs)
        _kestrane_collect_shared("${sub}" sub_found)
        list(APPEND found ${sub_found})
      endforeach()
      set(${out} "${found}" PARENT_SCOPE)
    endfunction()
    _kestrane_collect_shared("${LLAMA_SRC}" llama_shared)
    set_target_properties(${llama_shared} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/runtime")
  endif()
endif()
