/*
 * Combines facts the compiler and C library macros fix at compile time into one JSON record, then
 * renders it as a single line of text. The record is built once per process and shared; the line
 * works on a copy and adds the one value read at run time, the machine name from the running
 * kernel.
 */
#include "backend/server/build_info.h"

#include <sys/utsname.h>

#include <cstdio>

namespace kestrane {
namespace {

#ifndef KESTRANE_MODEL_RUNTIME_PACKAGE
#define KESTRANE_MODEL_RUNTIME_PACKAGE "node-llama-cpp-unknown"
#endif

#if defined(__x86_64__)
constexpr const char* BUILD_ARCHITECTURE = "x86_64";
#elif defined(__aarch64__)
constexpr const char* BUILD_ARCHITECTURE = "aarch64";
#else
constexpr const char* BUILD_ARCHITECTURE = "unknown";
#endif

std::string toolchain_series() {
  return std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__);
}

// The C library the build was linked against is the oldest one it runs on; it stands
// where the other platform names its minimum OS release.
std::string minimum_system() {
#if defined(__GLIBC__)
  return "glibc-" + std::to_string(__GLIBC__) + "." + std::to_string(__GLIBC_MINOR__);
#else
  return "unknown";
#endif
}

}  // namespace

// Only the compiler's major number goes in, while the record's cxx_runtime_series also has the
// minor: GCC 13.2 on x86_64 with the fallback package gives
// "node-llama-cpp-unknown-gcc13-x86_64-v1" here and "13.2" there.
std::string runtime_abi() {
  return std::string(KESTRANE_MODEL_RUNTIME_PACKAGE) + "-gcc" + std::to_string(__GNUC__) + "-" +
         BUILD_ARCHITECTURE + "-v1";
}

const Json& build_info() {
  // A function-local static is initialised once even under concurrent first calls, so the returned
  // reference stays valid for later callers.
  static const Json info = [] {
    Json record = Json::object();
    record["schema_version"] = 1;
    record["product"] = "KestraneBackend";
    record["runtime_abi"] = runtime_abi();
    record["runtime_format"] = "linux-elf-executable-with-libs";
    record["architecture"] = BUILD_ARCHITECTURE;
    record["minimum_macos"] = minimum_system();
    record["cxx_runtime_series"] = toolchain_series();
    record["source_distribution"] = "compiled-only";
    return record;
  }();
  return info;
}

std::string build_info_line() {
  Json record = build_info();
  utsname name{};
  // A failed uname leaves an empty string, so the key is present either way.
  record["running_architecture"] = ::uname(&name) == 0 ? std::string(name.machine) : "";
  JsonDumpOptions options;
  options.sort_keys = true;
  options.item_separator = ",";
  options.key_separator = ":";
  return json_dumps(record, options);
}

}  // namespace kestrane
