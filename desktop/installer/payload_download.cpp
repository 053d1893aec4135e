/*
 * Fetches one payload into its partial file by running curl as a supervised helper, again and
 * again up to the attempt limit. DownloadRun::run settles what to do with an existing partial
 * file, builds the arguments and decides after each failure whether to resume or restart.
 * DownloadRun::attempt runs curl once, watching the file's size on disk for both progress and the
 * size limit. A return means only that the size is right; the hash is left to the caller. Cancel,
 * an oversized file and a helper that cannot start leave as exceptions and are not retried.
 */
#include "desktop/installer/payload_download.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "backend/common/ascii.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "desktop/installer/helper_supervisor.h"
#include "desktop/installer/installer_files.h"
#include "desktop/installer/url_rules.h"
#include "desktop/platform/byte_count.h"

namespace kestrane {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sets how soon a cancel or an oversized file is noticed while curl is running.
constexpr std::chrono::milliseconds POLL_INTERVAL{250};
constexpr const char* OVERSIZE_TEXT = "download exceeded the size declared by the signed manifest";

// A size below 0 counts as 0 and one above the limit as the limit, so sums built on it stay within
// this payload's share of the total.
std::int64_t clampedSize(const fs::path& file, std::int64_t limit) {
  return std::clamp<std::int64_t>(regularFileSize(file), 0, limit);
}

void removeQuietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

// What a finished helper leaves for run to judge: its exit status and its cleaned output, which
// serves as the error text.
struct AttemptResult {
  int status = 0;
  std::string errorText;
};

// Holds references to the caller's arguments, so it must not outlive the downloadPayload call that
// creates it.
class DownloadRun {
 public:
  DownloadRun(InstallerState& state, const fs::path& supportRoot, const PayloadDownload& download,
              const InstallerProgressCallback& progress)
      : state_(state),
        supportRoot_(supportRoot),
        d_(download),
        size_(download.payload.archiveSizeBytes),
        progress_(progress) {}

  void run();

 private:
  AttemptResult attempt(const std::vector<std::string>& arguments, int attemptNumber);
  void reportDownloading(std::int64_t size, std::int64_t initialBytes, Clock::time_point start,
                         int attemptNumber);
  [[noreturn]] void oversize(const std::shared_ptr<KSInstallerHelperProcess>& helper,
                             bool removeFirst);

  InstallerState& state_;
  const fs::path& supportRoot_;
  const PayloadDownload& d_;
  const std::int64_t size_;
  const InstallerProgressCallback& progress_;
  // The most bytes reached by earlier attempts, prior payloads included. It feeds only the
  // fraction: with 100 prior bytes and a failure at 60, a restart reports 100 completed bytes but
  // keeps the bar at 160.
  std::int64_t highWater_ = 0;
};

void DownloadRun::run() {
  const KSModelPayload& payload = d_.payload;
  std::optional<ParsedPayloadURL> url = parsePayloadURL(payload.url);
  if (!url) throw KSInstallerError::invalidManifest("invalid URL for " + payload.id);
  // lstat sees a link itself, so a link or folder at this path is removed rather than written
  // through or resumed.
  struct stat info {};
  if (::lstat(d_.partial.c_str(), &info) == 0 &&
      !isRealItem(d_.partial, RealItemKind::regularFile)) {
    std::error_code ec;
    fs::remove_all(d_.partial, ec);
    if (ec) {
      throw KSInstallerError::fileSystem("Could not clear an unsafe partial download: " +
                                         ec.message());
    }
  }
  // A file larger than declared cannot be the start of the right one, so it is dropped and the
  // download begins anew.
  if (regularFileSize(d_.partial) > size_) removeQuietly(d_.partial);
  // A complete file from an earlier run needs no network at all; the caller still checks its hash.
  if (regularFileSize(d_.partial) == size_) return;
  if (ascii_lower(url->scheme) == "file") {
    throw KSInstallerError::invalidManifest("file URLs are disabled");
  }

  std::vector<std::string> arguments = curlArguments(payload, d_.partial);
  const std::vector<std::string>& extra = state_.options().curlAdditionalArguments;
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.push_back(payload.url);
  highWater_ = d_.priorBytes;
  // Leaves only by a return or a throw; the limit is checked inside, after a failed attempt.
  for (int attemptNumber = 1;; ++attemptNumber) {
    AttemptResult result = attempt(arguments, attemptNumber);
    if (result.status == 0) {
      // Success from curl with the wrong size is final and is not retried.
      std::int64_t received = regularFileSize(d_.partial);
      if (received == size_) return;
      throw KSInstallerError::downloadFailed(
          payload.id,
          "expected " + std::to_string(size_) + " bytes, received " + std::to_string(received));
    }
    // Must run before the partial file may be removed below, or the bar would fall back on a
    // restart.
    highWater_ = std::max(highWater_, d_.priorBytes + clampedSize(d_.partial, size_));
    // Exit status 33 is curl's range error: the server cannot resume. The option and its value are
    // erased together, and since the list is reused, later attempts start from the first byte as
    // well.
    if (result.status == 33) {
      auto at = std::find(arguments.begin(), arguments.end(), "--continue-at");
      if (at != arguments.end() && at + 1 != arguments.end()) arguments.erase(at, at + 2);
    }
    // Without the resume option curl writes the file again from its first byte, so what an
    // earlier attempt saved is of no use and is not offered as resumed.
    const bool restarts =
        std::find(arguments.begin(), arguments.end(), "--continue-at") == arguments.end();
    if (restarts) removeQuietly(d_.partial);
    // Unless the download had to restart, the partial file stays on disk here, so a later setup
    // can resume it.
    if (attemptNumber == DOWNLOAD_ATTEMPT_LIMIT) {
      throw KSInstallerError::downloadFailed(payload.id, result.errorText);
    }
    std::int64_t resumed = clampedSize(d_.partial, size_);
    std::int64_t completed = d_.priorBytes + resumed;
    int next = attemptNumber + 1;
    KSInstallerProgress report;
    report.phase = KSInstallerProgressPhase::retryingDownload;
    report.title = "Reconnecting";
    std::string position =
        std::to_string(d_.payloadIndex) + " of " + std::to_string(d_.payloadCount);
    std::string attemptText =
        "attempt " + std::to_string(next) + " of " + std::to_string(DOWNLOAD_ATTEMPT_LIMIT);
    report.detail = restarts ? "The server could not resume setup file " + position +
                                   ", so this file will restart from the beginning (" +
                                   attemptText + ")."
                             : "Setup file " + position + " will retry (" + attemptText + ")." +
                                   (resumed > 0 ? " Your saved download will be reused." : "");
    report.completedBytes = completed;
    report.totalBytes = d_.totalBytes;
    report.fraction = downloadFraction(std::max(completed, highWater_), d_.totalBytes);
    report.payloadIndex = d_.payloadIndex;
    report.payloadCount = d_.payloadCount;
    report.resumedBytes = restarts ? 0 : resumed;
    report.retryAttempt = next;
    progress_(report);
    state_.checkpoint();
    // A true result means that a cancel arrived during the pause.
    if (state_.pauseUnlessCancelled(state_.options().downloadRetryDelay)) {
      throw KSInstallerError::cancelled();
    }
  }
}

// Runs curl once. A failure to start or a system error while watching becomes downloadFailed,
// which ends the download; only a nonzero exit status returns to run for another try.
AttemptResult DownloadRun::attempt(const std::vector<std::string>& arguments, int attemptNumber) {
  PipeEnds liveness = makeLivenessPipe();
  PipeEnds output = makeCloexecPipe();
  std::vector<std::string> environment{"HOME=" + supportRoot_.string(), "LANG=en_US.UTF-8",
                                       "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                       "TMPDIR=" + fs::temp_directory_path().string()};
  // Both get calls see valid descriptors although the pipes are moved in the same expression:
  // std::move only casts, and the move itself happens inside make_shared, after the arguments are
  // evaluated.
  auto helper = std::make_shared<KSInstallerHelperProcess>(
      supervisedHelperLaunch(std::string(CURL_PROGRAM.path), arguments, std::move(environment),
                             liveness.readEnd.get(), d_.setupLock, output.writeEnd.get()),
      std::move(liveness), std::move(output));
  const Clock::time_point start = Clock::now();
  // The size before curl starts, so that speed counts only bytes fetched by this attempt and not
  // resumed ones.
  const std::int64_t initialBytes = clampedSize(d_.partial, size_);
  try {
    state_.startHelper(helper);
  } catch (const KSInstallerError&) {
    throw;
  } catch (const std::exception& error) {
    throw KSInstallerError::downloadFailed(d_.payload.id, error.what());
  }
  try {
    // A zero wait only asks whether the helper has ended; the real waiting is at the end of the
    // loop body.
    while (!helper->waitDraining(std::chrono::milliseconds(0))) {
      if (state_.isCancelled()) {
        state_.finishHelper(helper);
        throw KSInstallerError::cancelled();
      }
      std::int64_t size = regularFileSize(d_.partial);
      if (size > size_) oversize(helper, false);
      reportDownloading(size, initialBytes, start, attemptNumber);
      // Wakes at once when curl ends; its output is read meanwhile.
      helper->waitDraining(POLL_INTERVAL);
    }
    // Asked again after the helper has ended, so a cancel is reported as cancelled and not as a
    // failed download.
    if (state_.isCancelled()) {
      state_.finishHelper(helper);
      throw KSInstallerError::cancelled();
    }
    // Catches bytes written after the last look in the loop, which a short transfer may never have
    // had.
    std::int64_t size = regularFileSize(d_.partial);
    if (size > size_) oversize(helper, true);
    reportDownloading(size, initialBytes, start, attemptNumber);
    // Collects output still in the pipe, so the end of an error message is not lost.
    helper->output += readToEnd(helper->outputRead.get());
  } catch (const std::system_error& error) {
    state_.finishHelper(helper);
    throw KSInstallerError::downloadFailed(d_.payload.id, error.what());
  }
  state_.finishHelper(helper);
  // The exit status is read without a check, relying on the loop above having seen the helper end.
  // With --silent and --show-error curl prints only errors, so the output can serve as the error
  // text.
  return AttemptResult{*helper->process->exitStatus(), strip(sanitize_utf8(helper->output))};
}

// Closing our liveness pipe signals the end of input on the read end given to the helper, then
// finishHelper ends it. The last removal comes after that because a running curl could still
// write. Removing the file keeps a later setup from resuming it.
void DownloadRun::oversize(const std::shared_ptr<KSInstallerHelperProcess>& helper,
                           bool removeFirst) {
  if (removeFirst) removeQuietly(d_.partial);
  helper->livenessPipe.close();
  state_.finishHelper(helper);
  removeQuietly(d_.partial);
  throw KSInstallerError::downloadFailed(d_.payload.id, OVERSIZE_TEXT);
}

void DownloadRun::reportDownloading(std::int64_t size, std::int64_t initialBytes,
                                    Clock::time_point start, int attemptNumber) {
  std::int64_t completed = d_.priorBytes + std::max<std::int64_t>(size, 0);
  std::int64_t remaining = d_.totalBytes - completed;
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::int64_t newBytes = size - initialBytes;
  std::optional<std::int64_t> speed;
  std::optional<double> timeLeft;
  // Needs a quarter of a second and at least one new byte, since shorter samples give wild speeds.
  // For example, 5,000,000 new bytes in 2 seconds give 2,500,000 per second, and 10,000,000
  // remaining bytes then take 4 seconds. The remainder covers all payloads, not just this one.
  if (newBytes >= 1 && elapsed >= 0.25) {
    auto perSecond = static_cast<std::int64_t>(static_cast<double>(newBytes) / elapsed);
    if (perSecond >= 1) {
      speed = perSecond;
      timeLeft = static_cast<double>(std::max<std::int64_t>(remaining, 0)) /
                 static_cast<double>(perSecond);
    }
  }
  std::vector<std::string> parts{"Downloading setup file " + std::to_string(d_.payloadIndex) +
                                 " of " + std::to_string(d_.payloadCount) + ": " +
                                 fileStyleByteCount(completed) + " of " +
                                 fileStyleByteCount(d_.totalBytes)};
  if (initialBytes > 0) parts.push_back("resumed " + fileStyleByteCount(initialBytes));
  if (speed) {
    parts.push_back(fileStyleByteCount(*speed) + "/s");
    parts.push_back("about " + formatRemainingTime(*timeLeft) + " remaining");
  } else if (size <= initialBytes) {
    parts.push_back("connecting or waiting for data");
  }
  if (attemptNumber > 1) {
    parts.push_back("attempt " + std::to_string(attemptNumber) + " of " +
                    std::to_string(DOWNLOAD_ATTEMPT_LIMIT));
  }
  KSInstallerProgress report;
  report.phase = KSInstallerProgressPhase::downloading;
  report.title = "Setting up Kestrane";
  report.detail = join(parts, " \u2022 ");
  report.completedBytes = completed;
  report.totalBytes = d_.totalBytes;
  // completedBytes may drop after a restart, but the fraction holds at the high-water mark until
  // the new attempt passes it.
  report.fraction = downloadFraction(std::max(completed, highWater_), d_.totalBytes);
  report.payloadIndex = d_.payloadIndex;
  report.payloadCount = d_.payloadCount;
  report.resumedBytes = initialBytes;
  report.bytesPerSecond = speed;
  report.etaSeconds = timeLeft;
  report.retryAttempt = attemptNumber;
  progress_(report);
}

}  // namespace

void downloadPayload(InstallerState& state, const fs::path& supportRoot,
                     const PayloadDownload& download, const InstallerProgressCallback& progress) {
  DownloadRun(state, supportRoot, download, progress).run();
}

// Both protocol options limit curl to https, for the first address and for redirects. --fail turns
// an HTTP error into a failed exit instead of saving the error page as the payload. Under 1024
// bytes per second for 120 seconds also fails, so a stalled transfer reaches the retry loop. With
// "-", curl takes the resume offset from the output file; run looks that option up by name and
// expects its value right after it.
std::vector<std::string> curlArguments(const KSModelPayload& payload, const fs::path& partial) {
  // Must stay first: curl skips the user's configuration file only when this is the first
  // argument.
  return {"--disable",
          "--fail",
          "--location",
          "--proto",
          "=https",
          "--proto-redir",
          "=https",
          "--tlsv1.2",
          "--connect-timeout",
          "20",
          "--speed-limit",
          "1024",
          "--speed-time",
          "120",
          "--max-filesize",
          std::to_string(payload.archiveSizeBytes),
          "--silent",
          "--show-error",
          "--continue-at",
          "-",
          "--output",
          partial.string()};
}

// Rounds up at each unit and never shows zero: 0 gives "1 sec", 59.2 becomes 60 and gives "1 min",
// 61 gives "2 min", and 3700 becomes 62 minutes and gives "2 hr".
std::string formatRemainingTime(double seconds) {
  double n = std::max(std::ceil(seconds), 0.0);
  if (n <= 59) return std::to_string(std::max(static_cast<long long>(n), 1LL)) + " sec";
  double m = std::ceil(n / 60);
  if (m <= 59) return std::to_string(static_cast<long long>(m)) + " min";
  return std::to_string(static_cast<long long>(std::ceil(m / 60))) + " hr";
}

// Maps the download onto 0.05 to 0.75 of the whole bar, so half the bytes give 0.40. A total of 0
// is treated as 1 to avoid dividing by zero, and a negative count gives 0.05.
double downloadFraction(std::int64_t completed, std::int64_t total) {
  double r = static_cast<double>(completed) / static_cast<double>(std::max<std::int64_t>(total, 1));
  double value = r >= 0 ? 0.05 + 0.7 * std::min(r, 1.0) : 0.05;
  return std::clamp(value, 0.0, 1.0);
}

}  // namespace kestrane
