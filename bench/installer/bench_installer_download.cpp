// One large archive from a loopback HTTPS server, downloaded by the installer (curl under the
// helper supervisor, with the progress polling) side by side with plain curl given the very
// same arguments, alternating runs so both meet the same server and page-cache state.
//   bench_installer_download [megabytes]   (default 1024: a 1 GiB archive)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/installer/installer_files.h"
#include "desktop/installer/payload_download.h"
#include "desktop/installer/setup_lock.h"
#include "tests/support/child_under_test.h"
#include "tests/support/fetch/test_http_server.h"
#include "tests/support/fetch/test_pki.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrane;

double seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The archive is one pseudo-random megabyte sent over and over, so the server holds no more
// than that in memory.
class ArchiveServer {
 public:
  // The server gets a pointer to `identity_` and a callback on `this`, so the object must stay
  // where it was built. The block is filled after the server is constructed, which works because
  // callers can ask for the URL only once the constructor has returned.
  explicit ArchiveServer(long long bytes)
      : bytes_(bytes),
        block_(1 << 20),
        identity_(pki_.issue({"models.test"})),
        server_(
            "127.0.0.1",
            [this](const testing::TestRequest&, testing::TestConnection& connection) {
              serve(connection);
            },
            &identity_) {
    unsigned state = 12345;
    for (char& c : block_) c = static_cast<char>((state = state * 1103515245 + 12345) >> 16);
  }

  // The host name has to be the one the certificate was issued for; the port is whatever the
  // server got.
  std::string url() const {
    return "https://models.test:" + std::to_string(server_.port()) + "/archive.zip";
  }
  std::vector<std::string> curlArguments() const {
    return {"--resolve", "models.test:" + std::to_string(server_.port()) + ":127.0.0.1", "--cacert",
            pki_.ca_file()};
  }

 private:
  void serve(testing::TestConnection& connection) {
    // The length is announced up front, so a client can tell a cut-off body from a whole one. A
    // failed write means the client has gone, and serving ends quietly.
    if (!connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes_) +
                          "\r\nConnection: close\r\n\r\n")) {
      return;
    }
    for (long long sent = 0; sent < bytes_;) {
      // The last piece may be shorter than the block, so the body never exceeds the announced
      // length.
      const auto n = static_cast<size_t>(std::min<long long>(bytes_ - sent, block_.size()));
      if (!connection.write(std::string_view(block_.data(), n))) return;
      sent += static_cast<long long>(n);
    }
  }

  long long bytes_;
  std::vector<char> block_;
  testing::TestPki pki_;
  testing::TlsIdentity identity_;
  // Declared last because members are built in order and destroyed in reverse: the authority
  // issues the identity, the identity must exist before the server takes its address, and the
  // server goes first at the end.
  testing::TestHttpServer server_;
};

}  // namespace

int main(int argc, char** argv) {
  const long long megabytes = argc > 1 ? std::atoll(argv[1]) : 1024;
  // Mebibytes to bytes: the default 1024 gives 1,073,741,824.
  const long long bytes = megabytes << 20;
  ArchiveServer server(bytes);
  testing::TempDir support;
  // Held until main returns, because every installer download is handed this descriptor.
  const UniqueFd lock = acquireSetupLock(support.path());
  const fs::path folder = support / "Downloads" / ".payloads-v1";
  fs::create_directories(folder);
  const fs::path file = folder / "archive.zip.part";

  KSModelPayload payload;
  payload.id = "bench-archive";
  payload.url = server.url();
  payload.archiveSizeBytes = bytes;
  // Starts from the installer's own argument list for this payload and file, then adds the
  // server's extras and the URL. The installer gets the same extras through its options, which
  // keeps the two commands alike.
  std::vector<std::string> arguments = curlArguments(payload, file);
  for (const std::string& extra : server.curlArguments()) arguments.push_back(extra);
  arguments.push_back(payload.url);

  InstallerOptions options;
  options.curlAdditionalArguments = server.curlArguments();
  std::printf("archive: %lld bytes from %s\n", bytes, payload.url.c_str());
  double bestOurs = 1e9, bestCurl = 1e9;
  bool complete = true;
  for (int round = 0; round < 3; ++round) {
    // Each download starts without a file, so neither side finds the other's finished archive.
    // Removing a file that does not exist is no error.
    fs::remove(file);
    auto start = std::chrono::steady_clock::now();
    {
      // The inner block ends the state's life before the clock is read, so its teardown counts as
      // installer time.
      InstallerState state(options);
      try {
        downloadPayload(state, support.path(),
                        PayloadDownload{payload, file, lock.get(), 0, bytes, 1, 1},
                        [](const KSInstallerProgress&) {});
      } catch (const std::exception& error) {
        std::printf("installer download failed: %s\n", error.what());
        return 1;
      }
    }
    const double ours = seconds(start);
    // One short file in any round keeps this false to the end, and the run then fails however fast
    // it was.
    complete = complete && regularFileSize(file) == bytes;
    bestOurs = std::min(bestOurs, ours);

    fs::remove(file);
    start = std::chrono::steady_clock::now();
    testing::ChildUnderTest curl("/usr/bin/curl", arguments, testing::base_environment());
    curl.close_stdin();
    const std::optional<int> status = curl.wait_exit(std::chrono::minutes(10));
    const double plain = seconds(start);
    // An empty status also differs from 0, so a curl run without an exit code is treated as a
    // failure.
    if (status != 0) {
      std::printf("curl failed: %s\n", curl.stderr_text().c_str());
      return 1;
    }
    complete = complete && regularFileSize(file) == bytes;
    bestCurl = std::min(bestCurl, plain);
    std::printf("round %d: installer %.3f s, curl %.3f s\n", round + 1, ours, plain);
  }
  fs::remove(file);
  // Decimal megabytes, so the default archive counts as about 1,074 MB in the rates below.
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("installer download: %.3f s (%.0f MB/s)\n", bestOurs, mb / bestOurs);
  std::printf("plain curl:         %.3f s (%.0f MB/s)\n", bestCurl, mb / bestCurl);
  std::printf("ratio: %.3f (target at most 1.1)%s\n", bestOurs / bestCurl,
              complete ? "" : "; a download was incomplete");
  // Success needs all six downloads complete and the installer's best time within 1.1 times curl's
  // best.
  return complete && bestOurs <= 1.1 * bestCurl ? 0 : 1;
}
