// The installer's streamed SHA-256 (4 MiB chunks) of one large file, side by side with
// sha256sum on the same file, alternating runs so both see the same page-cache state.
//   bench_installer_digest [file] [gigabytes]   (default: a 2 GB file in the temporary folder)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/installer/installer_files.h"

namespace {

namespace fs = std::filesystem;

double seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes whole 1 MiB blocks, so the size is rounded up: 2,000,000,000 bytes become 1,908 blocks,
// or 2,000,683,008 bytes.
void writeTestFile(const fs::path& file, long long bytes) {
  std::ofstream out(file, std::ios::binary);
  std::vector<char> block(1 << 20);
  unsigned state = 12345;
  // The fixed seed and the wrapping unsigned arithmetic give the same bytes on every run, so
  // digests can be compared between runs.
  for (char& c : block) c = static_cast<char>((state = state * 1103515245 + 12345) >> 16);
  for (long long written = 0; written < bytes; written += static_cast<long long>(block.size())) {
    block[0] = static_cast<char>(written >> 20);  // no two blocks alike
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double gigabytes = argc > 2 ? std::atof(argv[2]) : 2.0;
  fs::path file =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kestrane-bench-2g.bin";
  // Only a file made here is removed at the end; one named on the command line is left in place.
  const bool own = argc <= 1;
  if (own) writeTestFile(file, static_cast<long long>(gigabytes * 1e9));
  std::printf("file: %s (%lld bytes)\n", file.c_str(), static_cast<long long>(fs::file_size(file)));
  std::string ours, theirs;
  double bestOurs = 1e9, bestTheirs = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    ours = kestrane::sha256OfInstallerFile(file);
    bestOurs = std::min(bestOurs, seconds(start));

    start = std::chrono::steady_clock::now();
    const std::string command = "sha256sum '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[256] = "";
    // The first 64 characters are the digest in hex (256 bits at 4 bits a digit), before the file
    // name. If no line is ever read, `theirs` stays empty and the final comparison fails.
    if (pipe && std::fgets(line, sizeof line, pipe)) theirs = std::string(line).substr(0, 64);
    // pclose waits for the command to exit, so the time below covers the whole process, its start
    // included.
    if (pipe) ::pclose(pipe);
    bestTheirs = std::min(bestTheirs, seconds(start));
  }
  std::printf("installer digest: %.3f s  (%s)\n", bestOurs, ours.c_str());
  std::printf("sha256sum:        %.3f s  (%s)\n", bestTheirs, theirs.c_str());
  std::printf("ratio: %.3f (target at most 1.1)\n", bestOurs / bestTheirs);
  if (own) fs::remove(file);
  // The exit status is the verdict: 0 needs equal digests and a best time within 1.1 times that of
  // sha256sum. The best of three rounds keeps one slow round from deciding.
  return ours == theirs && bestOurs <= 1.1 * bestTheirs ? 0 : 1;
}
