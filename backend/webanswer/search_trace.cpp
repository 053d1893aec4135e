/*
 * Builds the JSON record of one web-answer turn, shapes the entries that go into it and writes the
 * finished record to disk. The context packet helper appends to the record itself, while the
 * search result and image helpers only return clipped entries for the caller to place. Saving
 * serialises the record, writes a temporary file, syncs it, closes it and renames it, in that
 * order, so a failure before the rename leaves the final name untouched.
 */
#include "backend/webanswer/search_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "backend/common/clip.h"
#include "backend/common/clock.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/webanswer/target_contract.h"

namespace kestrane {
namespace {

// One write may take fewer bytes than offered, so the loop goes on until nothing is left. If 4096
// of 10000 bytes are taken, the next pass offers the remaining 5904.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal arrived before any byte was written; the same bytes are simply offered again.
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A fresh file of our own beside the target: O_EXCL refuses any name that already exists,
// a planted symbolic link included, and O_NOFOLLOW keeps the open from walking through one.
int open_temporary(const std::filesystem::path& target, std::filesystem::path& temp) {
  // The generator is not synchronised, so each thread owns one. In the name, the process id
  // separates processes and the random part separates threads and turns within one process.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 16; ++attempt) {
    // The name is rebuilt from the target on each attempt, or the suffixes would pile up. It stays
    // in the target's folder because rename cannot cross file systems.
    temp = target;
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000007ULL);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Only a name collision is worth another try; other errors, such as a missing folder, return
    // -1 at once. On success `temp` holds the name the caller must rename or unlink.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

SearchTrace new_search_trace(const Json& thread_id, std::string_view user_text,
                             const Json& server_code, const Json& request_telemetry) {
  SearchTrace trace = Json::object();
  const Clock& clock = current_clock();
  trace["created_at"] = iso_timestamp_s(clock.now());
  trace["current_local_date"] = english_long_date(local_time(clock.now()));
  trace["search_pipeline_version"] = SEARCH_PIPELINE_VERSION;
  trace["server_code"] = server_code;
  trace["thread_id"] = thread_id;
  trace["user_text"] = std::string(user_text);
  trace["target_contract"] = build_target_contract(user_text);
  // These lists exist from the start, so later stages can append without a check. An empty
  // "searches" list still counts as no search when the trace is saved.
  for (const char* key :
       {"timings", "query_refinements", "result_reviews", "target_content_fetches", "searches"}) {
    trace[key] = Json::array();
  }
  if (request_telemetry.is_object()) trace["request_telemetry"] = request_telemetry;
  return trace;
}

Json context_packet_entry(std::string_view stage, const ContextPacket& packet,
                          std::string_view model_text) {
  Json entry = packet.metadata();
  entry["stage"] = std::string(stage);
  const Json& estimate = get(entry, "approximate_input_chars");
  // The estimate is copied out before the same key is overwritten below, and a missing or
  // non-integer one counts as 0. A stored 1200 plus a model text of 300 characters gives 1500.
  long long chars = estimate.is_number_integer() ? estimate.get<long long>() : 0;
  entry["approximate_input_chars"] = chars + static_cast<long long>(cp_length(model_text));
  return entry;
}

Json& trace_context_packet(SearchTrace& trace, std::string_view stage, const ContextPacket& packet,
                           std::string_view model_text) {
  // Indexing a missing key creates a null entry, which the next line turns into a list; a value of
  // another type is replaced as well.
  Json& list = trace["context_packets"];
  if (!list.is_array()) list = Json::array();
  list.push_back(context_packet_entry(stage, packet, model_text));
  // The reference points into the list's storage, so it must not be used after another entry is
  // appended.
  return list.back();
}

TracedSearchResult trace_search_result(const SearchResult& result, const Json& source_number) {
  TracedSearchResult traced = Json::object();
  traced["source_number"] = source_number;
  traced["title"] = clip_trace_text(result.title, TRACE_TITLE_LIMIT);
  traced["url"] = clip_trace_text(result.url, TRACE_URL_LIMIT);
  traced["snippet"] = clip_trace_text(result.snippet, TRACE_EXCERPT_LIMIT);
  // The result's `content` is stored under another name, "page_excerpt", with the same limit as
  // the snippet.
  traced["page_excerpt"] = clip_trace_text(result.content, TRACE_EXCERPT_LIMIT);
  return traced;
}

TracedSearchResult trace_search_result(const Json& result, const Json& source_number) {
  TracedSearchResult traced = Json::object();
  traced["source_number"] = source_number;
  traced["title"] = clip_trace_text(get(result, "title"), TRACE_TITLE_LIMIT);
  traced["url"] = clip_trace_text(get(result, "url"), TRACE_URL_LIMIT);
  traced["snippet"] = clip_trace_text(get(result, "snippet"), TRACE_EXCERPT_LIMIT);
  traced["page_excerpt"] = clip_trace_text(get(result, "content"), TRACE_EXCERPT_LIMIT);
  return traced;
}

TracedSearchImage trace_search_image(const SearchImage& image) {
  TracedSearchImage traced = Json::object();
  traced["title"] = clip_trace_text(image.title, TRACE_TITLE_LIMIT);
  traced["image_url"] = clip_trace_text(image.image_url, TRACE_URL_LIMIT);
  traced["thumbnail_url"] = clip_trace_text(image.thumbnail_url, TRACE_URL_LIMIT);
  traced["origin_url"] = clip_trace_text(image.origin_url, TRACE_URL_LIMIT);
  traced["source"] = clip_trace_text(image.source, TRACE_TITLE_LIMIT);
  return traced;
}

std::string search_trace_file_name(std::chrono::system_clock::time_point when,
                                   const Json& thread_id) {
  std::string thread = "none";
  // Only a number can reach the name: nothing from a request may shape a path.
  if (thread_id.is_number_integer()) thread = json_dumps(thread_id);
  // The time stamp leads the name, so sorting by name also sorts by time.
  return file_stamp(when) + "-thread-" + thread + ".json";
}

std::string search_trace_file_text(const SearchTrace& trace) {
  JsonDumpOptions options;
  options.indent = 2;
  options.sort_keys = true;
  options.ensure_ascii = true;
  return json_dumps(trace, options);
}

std::optional<std::string> save_search_trace(const SearchTrace& trace,
                                             const std::filesystem::path& folder) {
  if (!truthy(get(trace, "searches")) && !truthy(get(trace, "serviceable_failures"))) {
    return std::nullopt;
  }
  std::error_code ec;
  if (!folder.empty()) {
    // The error_code form reports failure without throwing, and a folder that already exists is
    // not an error.
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::nullopt;
  }
  const std::filesystem::path target =
      folder / search_trace_file_name(current_clock().now(), get(trace, "thread_id"));
  // The whole text exists before any file is touched.
  const std::string text = search_trace_file_text(trace);

  std::filesystem::path temp;
  int fd = open_temporary(target, temp);
  if (fd < 0) return std::nullopt;
  // Syncing before the rename matters: after a crash the final name could otherwise point to a
  // file whose contents never reached the disk.
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  // The close stands first so that it runs even when the write failed; with the operands swapped,
  // a failed write would leak the descriptor.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  // A failed write, sync, close or rename all end here, so the temporary file is not left behind.
  if (!ok) {
    ::unlink(temp.c_str());
    return std::nullopt;
  }
  return target.string();
}

}  // namespace kestrane
