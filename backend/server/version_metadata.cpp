/*
 * Builds a small JSON record of a folder's git commit, branch and uncommitted changes. A folder
 * without a .git entry is answered before any process starts. Otherwise up to four git commands
 * run one after another through one helper, and an exception from any of them discards what was
 * read and gives the unavailable record.
 */
#include "backend/server/version_metadata.h"

#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/guard/kestrane_runtime_guard.h"

namespace kestrane {
namespace {

constexpr size_t STATUS_SHORT_LINE_LIMIT = 40;

std::string git_output(const std::filesystem::path& root, std::vector<std::string> args,
                       std::chrono::milliseconds timeout) {
  ChildProcessRequest request;
  request.argv = {"git"};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.working_directory = root;
  request.capture_stdout = true;
  request.timeout = timeout;
  return strip(sanitize_utf8(launch_child_process(request).stdout_text));
}

}  // namespace

Json unavailable_version_metadata() {
  Json record = Json::object();
  record["commit"] = "";
  record["branch"] = "";
  record["dirty"] = nullptr;
  record["status_short"] = Json::array();
  return record;
}

Json repo_version_metadata(const std::filesystem::path& root,
                           std::chrono::milliseconds git_timeout) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a .git directory, file or dangling link all
  // count. A lookup error lands in ec and reads as not existing.
  if (!std::filesystem::exists(std::filesystem::symlink_status(root / ".git", ec))) {
    return unavailable_version_metadata();
  }
  try {
    std::vector<std::string> status_short =
        splitlines(git_output(root, {"status", "--short"}, git_timeout));
    std::string commit = git_output(root, {"rev-parse", "--short=12", "HEAD"}, git_timeout);
    std::string branch = git_output(root, {"branch", "--show-current"}, git_timeout);
    // On a detached HEAD the first command prints nothing; this one then gives the word HEAD.
    if (branch.empty())
      branch = git_output(root, {"rev-parse", "--abbrev-ref", "HEAD"}, git_timeout);
    Json record = Json::object();
    record["commit"] = commit;
    record["branch"] = branch;
    // Taken from the full list, before the cut below: 55 changed files give dirty true and 40
    // lines.
    record["dirty"] = !status_short.empty();
    Json lines = Json::array();
    for (size_t i = 0; i < status_short.size() && i < STATUS_SHORT_LINE_LIMIT; ++i) {
      lines.push_back(status_short[i]);
    }
    record["status_short"] = std::move(lines);
    return record;
  } catch (...) {
    return unavailable_version_metadata();
  }
}

}  // namespace kestrane
