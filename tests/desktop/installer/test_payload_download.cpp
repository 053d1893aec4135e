/*
 * Runs downloadPayload against a scripted local HTTP server and compares three records of each
 * run: the partial file on disk, the progress reports and the requests the server received. The
 * fixture holds the setup lock, a temporary support folder and a 300,000-byte body, and a test
 * scripts the server's faults before it starts the download. Reports arrive through a callback
 * that may run on another thread, so they are stored under a mutex and waiting tests are woken by
 * a condition variable. The later tests cancel, fill the disk or kill the process that downloads,
 * then check what remains for a resume. The last test covers the text for the remaining time.
 */
#include "desktop/installer/payload_download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "desktop/installer/installer_files.h"
#include "desktop/installer/setup_lock.h"
#include "tests/desktop/installer/payload_server.h"
#include "tests/support/child_under_test.h"
#include "tests/support/patience.h"
#include "tests/support/private_mounts.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Serve;

// The fixed seed gives the same bytes on every run. Random content also makes a resume at the
// wrong offset show up as a mismatch, which a body of repeated bytes would hide.
std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PayloadDownloadTest : public ::testing::Test {
 protected:
  // server_ is declared before body_ and support_ before lock_, so both exist when they are used
  // here. The payload folder is created up front because some tests write partial_ themselves
  // before any download runs.
  PayloadDownloadTest() : body_(randomBytes(300000, 7)) {
    server_.put("/target.zip", body_);
    payload_.id = "target-model";
    payload_.url = server_.url("/target.zip");
    payload_.archiveSizeBytes = static_cast<std::int64_t>(body_.size());
    lock_ = acquireSetupLock(support_.path());
    fs::create_directories(support_ / "Downloads" / ".payloads-v1");
    partial_ = support_ / "Downloads" / ".payloads-v1" / "target.zip.part";
  }

  // The default pause of zero keeps the retry tests quick; only the cancel test asks for a long
  // one.
  InstallerOptions options(std::chrono::milliseconds delay = 0ms) {
    InstallerOptions o;
    o.curlAdditionalArguments = server_.curlArguments();
    o.downloadRetryDelay = delay;
    return o;
  }

  // Runs the download as file 1 of 2 behind 1,000 bytes of an earlier payload.
  void download(InstallerState& state) {
    PayloadDownload d{payload_, partial_, lock_.get(), 0, payload_.archiveSizeBytes + 1000, 1, 2};
    // The cancel test runs this on a std::async thread while the test thread reads reports_, hence
    // the lock around the push.
    downloadPayload(state, support_.path(), d, [this](const KSInstallerProgress& p) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        reports_.push_back(p);
      }
      // Notified after the guard's scope has ended, so a woken waiter can take the mutex at once.
      reported_.notify_all();
    });
  }

  // Turns the expected exception into a value, which also lets it come back through a future. If
  // nothing is thrown the test is already marked as failed, and the cancelled error only satisfies
  // the return type.
  KSInstallerError downloadError(InstallerState& state) {
    try {
      download(state);
    } catch (const KSInstallerError& error) {
      return error;
    }
    ADD_FAILURE() << "the download succeeded";
    return KSInstallerError::cancelled();
  }

  bool waitForReport(KSInstallerProgressPhase phase) {
    std::unique_lock<std::mutex> guard(mutex_);
    // The predicate looks through the reports already stored, so a report that came before the
    // wait still counts and a spurious wake-up does not. A timeout returns false.
    return reported_.wait_for(guard, testing::PATIENCE, [&] {
      for (const auto& r : reports_)
        if (r.phase == phase) return true;
      return false;
    });
  }

  std::vector<KSInstallerProgress> reports(KSInstallerProgressPhase phase) {
    // Copies the matches out under the lock, so the caller can read them without holding it.
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<KSInstallerProgress> found;
    for (const auto& r : reports_)
      if (r.phase == phase) found.push_back(r);
    return found;
  }

  testing::PayloadServer server_;
  testing::TempDir support_;
  std::string body_;
  KSModelPayload payload_;
  // Declared after support_, so the lock is released before the temporary folder is destroyed.
  UniqueFd lock_;
  fs::path partial_;
  std::mutex mutex_;
  std::condition_variable reported_;
  std::vector<KSInstallerProgress> reports_;
};

TEST_F(PayloadDownloadTest, DownloadsTheWholeArchive) {
  InstallerState state(options());
  download(state);
  EXPECT_EQ(readFile(partial_), body_);
  auto downloading = reports(KSInstallerProgressPhase::downloading);
  ASSERT_FALSE(downloading.empty());
  const KSInstallerProgress& last = downloading.back();
  EXPECT_EQ(last.completedBytes, payload_.archiveSizeBytes);
  EXPECT_EQ(last.totalBytes, payload_.archiveSizeBytes + 1000);
  EXPECT_EQ(last.title, "Setting up Kestrane");
  // rfind with position 0 is a prefix test, which leaves the rest of the text open. Units are
  // decimal: 300,000 bytes read as 300 KB, and the total of 300,000 + 1,000 as 301 KB.
  EXPECT_EQ(last.detail.rfind("Downloading setup file 1 of 2: 300 KB of 301 KB", 0), 0u)
      << last.detail;
  EXPECT_EQ(last.retryAttempt, 1);
  EXPECT_FALSE(state.preserveSetupLockOnExit());
}

TEST_F(PayloadDownloadTest, ACutConnectionResumesFromTheSavedBytes) {
  // The script covers the first request, which is cut after 100,000 bytes; the second finds the
  // script used up and is served normally.
  server_.script({Serve::cutAfter}, 100000);
  InstallerState state(options());
  download(state);
  EXPECT_EQ(readFile(partial_), body_);
  auto retries = reports(KSInstallerProgressPhase::retryingDownload);
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].title, "Reconnecting");
  EXPECT_EQ(retries[0].detail,
            "Setup file 1 of 2 will retry (attempt 2 of 4). Your saved download will be reused.");
  EXPECT_EQ(retries[0].resumedBytes, 100000);
  EXPECT_EQ(retries[0].retryAttempt, 2);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].has_header("Range"));
  // Offsets start at zero, so with bytes 0 to 99,999 saved the first missing one is 100000. The
  // open end asks for all the rest.
  EXPECT_EQ(requests[1].header("Range"), "bytes=100000-");
  auto downloading = reports(KSInstallerProgressPhase::downloading);
  const std::string& detail = downloading.back().detail;
  EXPECT_NE(detail.find(" \u2022 resumed 100 KB"), std::string::npos) << detail;
  EXPECT_NE(detail.find(" \u2022 attempt 2 of 4"), std::string::npos) << detail;
}

// A server that refuses to resume (curl's exit 33) has the file restart; so does any later
// cut of it: nothing is offered as resumed, and the byte count starts from zero rather than
// jumping back mid-way.
TEST_F(PayloadDownloadTest, AServerThatIgnoresRangesRestartsTheFile) {
  // Each scripted fault costs one attempt. Two faults succeed on attempt 3, and three succeed on
  // attempt 4, the last one allowed.
  const std::vector<Serve> scripts[] = {{Serve::cutAfter, Serve::ignoreRange},
                                        {Serve::cutAfter, Serve::ignoreRange, Serve::cutAfter}};
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.size());
    // The previous pass left a complete file, and a complete file makes the download return
    // without any request.
    fs::remove(partial_);
    reports_.clear();
    // The server's request list grows across both passes, so each pass counts from here: the first
    // ends at 0 + 2 + 1 = 3 requests, the second at 3 + 3 + 1 = 7.
    const std::size_t sent = server_.requests().size();
    server_.script(script, 100000);
    InstallerState state(options());
    download(state);
    EXPECT_EQ(readFile(partial_), body_);
    auto retries = reports(KSInstallerProgressPhase::retryingDownload);
    ASSERT_EQ(retries.size(), script.size());
    const int last = static_cast<int>(script.size()) + 1;
    EXPECT_EQ(retries.back().detail,
              "The server could not resume setup file 1 of 2, so this file will restart from the "
              "beginning (attempt " +
                  std::to_string(last) + " of 4).");
    EXPECT_EQ(retries.back().resumedBytes, 0);
    EXPECT_EQ(retries.back().completedBytes, 0);
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), sent + script.size() + 1);
    // The restarted file must be asked for whole. A Range header here would mean the saved bytes
    // were still being offered.
    EXPECT_FALSE(requests.back().has_header("Range"));
    std::int64_t before = 0;
    for (const auto& report : reports(KSInstallerProgressPhase::downloading)) {
      // Earlier attempts had counted up to their own cut, so the check for a count that never
      // falls applies to the final attempt alone.
      if (report.retryAttempt != last) continue;
      EXPECT_EQ(report.resumedBytes, 0);
      EXPECT_EQ(report.detail.find("resumed"), std::string::npos) << report.detail;
      EXPECT_GE(report.completedBytes, before) << report.detail;
      before = report.completedBytes;
    }
    // Also catches a run with no report for the last attempt, where the count would still be 0.
    EXPECT_EQ(before, payload_.archiveSizeBytes);
  }
}

// A retry is announced before attempts 2, 3 and 4 and not after the fourth failure, so four
// requests give three reports. Exit code 22 is how curl reports an HTTP error status when told to
// fail on one.
TEST_F(PayloadDownloadTest, FourFailuresEndWithCurlsMessage) {
  payload_.url = server_.url("/missing.zip");
  InstallerState state(options());
  KSInstallerError error = downloadError(state);
  EXPECT_EQ(error.kind(), KSInstallerError::Kind::downloadFailed);
  EXPECT_EQ(error.detail(), "curl: (22) The requested URL returned error: 404");
  EXPECT_EQ(server_.requests().size(), 4u);
  auto retries = reports(KSInstallerProgressPhase::retryingDownload);
  ASSERT_EQ(retries.size(), 3u);
  // Nothing was saved, so nothing is said to be reused.
  for (int attempt = 2; attempt <= 4; ++attempt) {
    // The reports start with attempt 2, so attempt 2 is at index 0 and attempt 4 at index 2.
    const KSInstallerProgress& retry = retries[static_cast<std::size_t>(attempt - 2)];
    EXPECT_EQ(retry.detail,
              "Setup file 1 of 2 will retry (attempt " + std::to_string(attempt) + " of 4).");
    EXPECT_EQ(retry.resumedBytes, 0);
  }
}

// Too many bytes is a final error, unlike a cut connection: one request, no retry. The partial
// file is deleted, so a later run cannot resume from it.
TEST_F(PayloadDownloadTest, AnOverlongBodyIsStoppedAndDeleted) {
  server_.script({Serve::overlong});
  InstallerState state(options());
  KSInstallerError error = downloadError(state);
  EXPECT_EQ(error.kind(), KSInstallerError::Kind::downloadFailed);
  EXPECT_EQ(error.detail(), "download exceeded the size declared by the signed manifest");
  EXPECT_FALSE(fs::exists(partial_));
  EXPECT_EQ(server_.requests().size(), 1u);
}

// Two cases end before any request. A file that already has the declared size returns without a
// report, and a file URL is refused before the partial file is touched.
TEST_F(PayloadDownloadTest, ACompleteOrFileURLPayloadNeverReachesCurl) {
  std::ofstream(partial_, std::ios::binary) << body_;
  InstallerState state(options());
  download(state);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(reports_.empty());

  // Opening for output truncates, so seven bytes replace the complete body. Without this the
  // download would count as finished and the URL check would not be what ends it.
  std::ofstream(partial_, std::ios::binary) << "partial";
  payload_.url = "file:///etc/passwd";
  KSInstallerError error = downloadError(state);
  EXPECT_EQ(error.description(), "Invalid installer manifest: file URLs are disabled");
  EXPECT_EQ(readFile(partial_), "partial");
}

TEST_F(PayloadDownloadTest, CancelDuringTheDownloadOrThePause) {
  server_.script({Serve::trickle}, 50000);
  {
    InstallerState state(options());
    // The future is declared after state, so its destructor, which waits for the task, runs before
    // the state that the task uses is destroyed.
    auto running = std::async(std::launch::async, [&] { return downloadError(state); });
    ASSERT_TRUE(server_.waitTrickling());
    state.cancel();
    EXPECT_EQ(running.get().kind(), KSInstallerError::Kind::cancelled);
    EXPECT_TRUE(fs::exists(partial_));  // kept for the next run
    // How much reached the disk before the cancel varies, so only the scripted limit is checked.
    EXPECT_LE(fs::file_size(partial_), 50000u);
  }
  server_.script({Serve::cutAfter}, 10000);
  {
    // A pause far longer than the test may take: only the cancel can end it.
    InstallerState state(options(600s));
    auto started = std::chrono::steady_clock::now();
    auto running = std::async(std::launch::async, [&] { return downloadError(state); });
    // The retry report marks the start of the pause, so the cancel lands in the wait between
    // attempts and not in a transfer.
    ASSERT_TRUE(waitForReport(KSInstallerProgressPhase::retryingDownload));
    state.cancel();
    EXPECT_EQ(running.get().kind(), KSInstallerError::Kind::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, testing::PATIENCE);
  }
}

// curl's write error on a full disk is retried like any other and keeps what was saved.
TEST_F(PayloadDownloadTest, AFullDiskFailsAfterFourAttemptsKeepingThePartial) {
  fs::path small = support_ / "small";
  fs::create_directories(small);
  // The disk holds 65,536 bytes and the body has 300,000, so no attempt can finish.
  auto result = testing::runWithPrivateTmpfs({small}, 64 * 1024, [&]() -> std::string {
    fs::path partial = small / "target.zip.part";
    InstallerState state(options());
    PayloadDownload d{payload_, partial, lock_.get(), 0, payload_.archiveSizeBytes, 1, 1};
    try {
      downloadPayload(state, small, d, [](const KSInstallerProgress&) {});
      return "downloaded";
    } catch (const KSInstallerError& error) {
      // The outcome comes back as one string: the message, a bar, then the size of the partial
      // file. An ending of "|0" would mean that nothing was kept.
      return error.description() + "|" + std::to_string(fs::file_size(partial));
    }
  });
  if (result.skipped) GTEST_SKIP() << result.text;
  // Exit code 23 is curl's write error. Only the start is compared, as the wording after the code
  // is curl's own.
  EXPECT_EQ(result.text.rfind("Download failed for target-model: curl: (23)", 0), 0u)
      << result.text;
  EXPECT_NE(result.text.substr(result.text.find('|')), "|0") << result.text;
  EXPECT_EQ(server_.requests().size(), 4u);
}

// The app dies mid-download: the supervisor stops curl, the lock comes free once every
// helper process has gone, and the next run resumes from what was saved.
TEST_F(PayloadDownloadTest, AKilledAppLeavesNoCurlAndAResumableDownload) {
  server_.script({Serve::trickle}, 50000);
  lock_.reset();  // the child takes its own lock, as the app would
  pid_t app = ::fork();
  if (app == 0) {
    UniqueFd lock = acquireSetupLock(support_.path());
    InstallerState state(options());
    PayloadDownload d{payload_, partial_, lock.get(), 0, payload_.archiveSizeBytes, 1, 1};
    // Nothing may escape from here: an exception would unwind into the child's copy of the test
    // runner, which would then carry on with the tests.
    try {
      downloadPayload(state, support_.path(), d, [](const KSInstallerProgress&) {});
    } catch (...) {
    }
    ::_exit(0);
  }
  // Killing the app only once the server is trickling ensures that a transfer is under way.
  // SIGKILL cannot be caught, so the app gets no chance to clean up.
  ASSERT_TRUE(server_.waitTrickling());
  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);
  // flock waits for the lock that curl holds through its standard input.
  std::string lockFile = (support_ / "Downloads" / "setup.lock").string();
  // The -w option of flock takes a number of seconds. It runs "true" once it holds the lock, so
  // exit status 0 means the lock came free in time.
  const auto patience = std::chrono::duration_cast<std::chrono::seconds>(testing::PATIENCE);
  testing::ChildUnderTest waiter("/usr/bin/flock",
                                 {"-w", std::to_string(patience.count()), lockFile, "true"},
                                 testing::base_environment());
  EXPECT_EQ(waiter.wait_exit(testing::PATIENCE), 0);
  EXPECT_TRUE(server_.server().wait_until_idle(testing::PATIENCE));  // curl's connection is gone
  // Measured after curl's connection has gone, because a curl still writing could make the file
  // grow past the offset expected below.
  std::int64_t saved = regularFileSize(partial_);
  ASSERT_GT(saved, 0);

  lock_ = acquireSetupLock(support_.path());
  InstallerState state(options());
  download(state);
  EXPECT_EQ(readFile(partial_), body_);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Request 0 came from the killed app; request 1 must start exactly where its saved bytes end.
  EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(saved) + "-");
}

TEST(RemainingTime, Texts) {
  // Times round up to the next whole unit, and to the larger unit when that fills it. 61 seconds
  // is just over one minute and gives 2 min; 3541 seconds rounds to 60 minutes and so gives 1 hr;
  // 7201 is just over two hours and gives 3 hr. Zero is not shown: a negative time gives 1 sec.
  const std::pair<double, const char*> cases[] = {
      {0.2, "1 sec"},   {59, "59 sec"}, {60, "1 min"},  {61, "2 min"},
      {3540, "59 min"}, {3541, "1 hr"}, {7201, "3 hr"}, {-5, "1 sec"},
  };
  for (const auto& [seconds, text] : cases)
    EXPECT_EQ(formatRemainingTime(seconds), text) << seconds;
}

}  // namespace
}  // namespace kestrane
