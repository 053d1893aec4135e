/*
 * Builds a numbered evidence packet of bounded size from raw search results. Each result is
 * reduced to a canonical URL and a hash of its supporting text, which filter out unusable and
 * repeated results; the rest are admitted with title and snippet while the packet has room. Once
 * the set of records is settled, page excerpts grow in turns until they are complete or the next
 * step no longer fits. Sizes are summed per record, so the arithmetic must agree with the
 * serialiser's separators, and a final check throws if the packet is too long.
 */
#include "backend/webanswer/evidence_packet.h"

#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include "backend/common/clip.h"
#include "backend/common/sha256.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/url_codec.h"
#include "backend/common/utf8.h"
#include "backend/core/curl_url.h"
#include "backend/webanswer/evidence_dates.h"

namespace kestrane {
namespace {

constexpr const char* MONTHS =
    "(?:jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|jun(?:e)?|jul(?:y)?|aug(?:ust)?|"
    "sep(?:t|tember)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)";

// Two forms, each with an optional year: a qualified month such as "mid-March 2025", and a range
// of months such as "March - April".
std::string approximate_date_pattern() {
  const std::string months = MONTHS;
  return "\\b(?:early|mid|late)[-\\s]+" + months + "(?:,?\\s+(?:19|20)\\d{2})?\\b|\\b" + months +
         "\\s*[-\u2013\u2014]\\s*" + months + "(?:,?\\s+(?:19|20)\\d{2})?\\b";
}

// A white-space character, a hyphen or dash, a white-space character.
const Regex LIST_SEPARATOR_RE("\\s[-\u2013\u2014]\\s");
// What URL splitting needs before the host: a scheme and "//" with a non-empty authority.
const Regex URL_WITH_AUTHORITY_RE(R"(\A[A-Za-z][A-Za-z0-9+.\-]*://[^/?#])");

// Takes "key=value" or a bare key. The key is decoded and case-folded before the comparison, so
// "UTM%5Fsource=x" counts as "utm_source".
bool is_tracking_key(std::string_view item) {
  std::string key = casefold(form_decode(item.substr(0, item.find('='))));
  if (key.starts_with("utm_")) return true;
  for (std::string_view tracking : SERVICEABLE_WEB_TRACKING_KEYS) {
    if (key == tracking) return true;
  }
  return false;
}

// Gives equal strings for addresses that differ only in scheme or host case, a trailing host dot,
// the default port, a fragment or tracking keys. Path case and the order of the other query items
// are kept, so differences there still make two sources. An empty result means the address cannot
// be used.
std::string canonical_url(std::string_view value) {
  std::string text = strip(value);
  // Line breaks and tabs are removed even inside the text. A NUL is refused because libcurl reads
  // C strings and would see only the part before it.
  std::erase_if(text, [](char c) { return c == '\t' || c == '\r' || c == '\n'; });
  if (text.empty() || text.find('\0') != std::string::npos) return "";
  if (!URL_WITH_AUTHORITY_RE.search(text)) return "";

  // The flags let libcurl accept schemes it does not support, which the check below then rejects,
  // keep dot segments in the path as written, and allow spaces.
  std::optional<CurlUrl> url =
      CurlUrl::parse(text, CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE);
  if (!url) return "";
  std::string scheme = to_lower(url->part(CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https") return "";
  // An empty user name passes, but a password part is refused even when it is empty.
  if (!url->part(CURLUPART_USER).value_or("").empty()) return "";
  if (url->part(CURLUPART_PASSWORD)) return "";

  std::string host = url->part(CURLUPART_HOST).value_or("");
  // Brackets come off so that the host is normalised in bare form; a colon in it, as in an IPv6
  // address, puts them back on output.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  host = rstrip_chars(to_lower(host), ".");
  if (host.empty()) return "";

  std::string out = scheme + "://";
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (auto port_text = url->part(CURLUPART_PORT)) {
    // A port that does not parse becomes 0 and is left out, like the default port of the scheme.
    long long port = parse_int(*port_text).value_or(0);
    long long default_port = scheme == "http" ? 80 : 443;
    if (port != 0 && port != default_port) out += ":" + std::to_string(port);
  }
  std::string path = url->part(CURLUPART_PATH).value_or("");
  // An empty path and "/" name the same page and must give the same key.
  out += path.empty() ? "/" : path;

  std::string query = url->part(CURLUPART_QUERY).value_or("");
  if (!query.empty()) {
    std::vector<std::string> kept;
    for (const std::string& item : split(query, "&")) {
      if (!is_tracking_key(item)) kept.push_back(item);
    }
    if (!kept.empty()) out += "?" + join(kept, "&");
  }
  return out;
}

// casefold(collapse_ws(text)) in one pass: support texts are whole pages, and the packet of
// one search must stay cheap. Full case folding maps each code point on its own.
std::string folded_collapsed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    pos += decode_utf8_at(text, pos, cp);
    if (is_space(cp)) {
      // White space is only noted here and written before the next visible character, so leading
      // and trailing blanks vanish: "  Big\n\nSale " becomes "big sale".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp));
    } else {
      out += casefold(to_utf8(cp));
    }
  }
  return out;
}

// The separators are one character each, which packet_chars relies on. Non-ASCII text is left
// unescaped, so it is not inflated by escape sequences.
std::string packet_json(const Json& value) {
  JsonDumpOptions options;
  options.ensure_ascii = false;
  options.item_separator = ",";
  options.key_separator = ":";
  return json_dumps(value, options);
}

// The packet is "[" + records joined by "," + "]", so its length is the sum of the records'
// own serialised lengths plus the brackets and commas: each trial re-serialises one record.
size_t packet_chars(const std::vector<size_t>& record_chars) {
  // Starts with the two brackets: records of 100, 120 and 80 characters make 2 + 300 + 2 commas =
  // 304, and no records make the 2 of "[]".
  size_t total = 2;
  for (size_t chars : record_chars) total += chars;
  if (record_chars.size() > 1) total += record_chars.size() - 1;
  return total;
}

// Measures code points of the serialised form, the same unit as the final check, so escaped quotes
// and key names count as well.
size_t record_chars(const ServiceableEvidenceRecord& record) {
  return cp_length(packet_json(record.model_dict()));
}

Json log_entry(size_t raw_index, std::string_view reason, std::string url) {
  Json entry = Json::object();
  entry["raw_index"] = raw_index;
  entry["reason"] = std::string(reason);
  entry["url"] = std::move(url);
  return entry;
}

// `raw_index` is the position among the raw results, while `duplicate_of` is the number of the
// ledger record that was kept.
Json duplicate_entry(size_t raw_index, long long duplicate_of, std::string_view reason,
                     std::string url) {
  Json entry = Json::object();
  entry["raw_index"] = raw_index;
  entry["duplicate_of"] = duplicate_of;
  entry["reason"] = std::string(reason);
  entry["url"] = std::move(url);
  return entry;
}

}  // namespace

const Regex SERVICEABLE_APPROXIMATE_DATE_RE(approximate_date_pattern(), RX_IGNORECASE);

// The form that goes into the packet and is measured against its bound; the canonical URL and the
// hash are left out and cost no room.
Json ServiceableEvidenceRecord::model_dict() const {
  Json out = Json::object();
  out["citation"] = "[" + std::to_string(number) + "]";
  out["title"] = title;
  out["url"] = url;
  out["snippet"] = snippet;
  out["excerpt"] = excerpt;
  return out;
}

Json ServiceableEvidenceRecord::trace_dict() const {
  Json out = Json::object();
  out["source_number"] = number;
  out["title"] = title;
  out["url"] = url;
  out["snippet"] = snippet;
  out["page_excerpt"] = excerpt;
  out["canonical_url"] = canonical_url;
  out["support_sha256"] = support_sha256;
  return out;
}

Json ServiceableEvidenceRecord::source_dict() const {
  Json out = Json::object();
  out["number"] = number;
  out["title"] = title;
  out["url"] = url;
  return out;
}

std::string canonical_serviceable_source_url(std::string_view value) {
  try {
    return canonical_url(value);
  } catch (const std::exception&) {
    // A failure inside URL handling counts as an unusable address, so one bad result does not stop
    // the whole ledger.
    return "";
  }
}

std::string serviceable_support_sha256(std::string_view title, std::string_view snippet,
                                       std::string_view excerpt) {
  // The title counts only when snippet and excerpt are both blank. Two results with the same body
  // but different titles therefore get the same hash.
  std::string support = std::string(snippet) + "\n" + std::string(excerpt);
  if (strip(support).empty()) support = std::string(title);
  std::string normal = folded_collapsed(support);
  if (normal.empty()) return "";
  return sha256_hex(normal);
}

// Breaks a flattened list into lines at its dates, and only if there are at least two dash
// separators and two separate dates. "Mar 3 - Fees due - Apr 9 - Exams" becomes "Mar 3 - Fees due
// -" and "Apr 9 - Exams"; otherwise the text comes back unchanged.
std::string serviceable_preserve_list_boundaries(std::string_view value) {
  const std::string text(value);
  if (LIST_SEPARATOR_RE.finditer(text).size() < 2) return text;

  std::vector<std::pair<size_t, size_t>> spans;
  for (const Regex* re : {&DATE_WITH_YEAR_RE, &NUMERIC_DATE_RE, &SERVICEABLE_APPROXIMATE_DATE_RE}) {
    for (const RegexMatch& match : re->finditer(text))
      spans.emplace_back(match.start(), match.end());
  }
  // At the same start the longer match comes first, so it claims the range and the shorter one is
  // skipped below.
  std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  });
  spans.erase(std::unique(spans.begin(), spans.end()), spans.end());

  std::vector<size_t> starts;
  long long covered_until = -1;
  for (const auto& [start, end] : spans) {
    // The cast keeps the comparison signed; against an unsigned start, the initial -1 would become
    // a huge number and every span would be skipped.
    if (static_cast<long long>(start) < covered_until) continue;
    starts.push_back(start);
    covered_until = static_cast<long long>(end);
  }
  if (starts.size() < 2) return text;

  std::vector<std::string> pieces;
  size_t cursor = 0;
  for (size_t start : starts) {
    // A date at the very beginning needs no cut before it.
    if (start <= cursor) continue;
    std::string piece = strip(std::string_view(text).substr(cursor, start - cursor));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    cursor = start;
  }
  std::string rest = strip(std::string_view(text).substr(cursor));
  if (!rest.empty()) pieces.push_back(std::move(rest));
  if (pieces.size() < 2) return text;
  return join(pieces, "\n");
}

std::string serialized_serviceable_evidence(const std::vector<ServiceableEvidenceRecord>& records) {
  Json list = Json::array();
  for (const auto& record : records) list.push_back(record.model_dict());
  return packet_json(list);
}

std::set<long long> ServiceableEvidenceLedger::source_numbers() const {
  std::set<long long> numbers;
  for (const auto& record : records) numbers.insert(record.number);
  return numbers;
}

// Runs in two phases: first it picks the records with empty excerpts, then it shares the remaining
// room among them. Many sources with short excerpts thus win over a few with long ones. `records`,
// `sizes` and `desired_excerpts` share one index and must grow together.
ServiceableEvidenceLedger build_serviceable_evidence_ledger(
    const std::vector<SearchResult>& raw_results) {
  ServiceableEvidenceLedger ledger;
  std::vector<std::string> desired_excerpts;
  std::vector<size_t> sizes;  // serialised characters of each record
  std::map<std::string, long long> by_url;
  std::map<std::string, long long> by_support;

  size_t raw_index = 0;
  for (const SearchResult& result : raw_results) {
    // Counted from 1 and raised before any `continue`, so log entries match the input positions
    // whatever was skipped.
    ++raw_index;
    const std::string raw_url = strip(result.url);
    const std::string canonical = canonical_serviceable_source_url(raw_url);
    const std::string snippet = serviceable_preserve_list_boundaries(result.snippet);
    const std::string support = serviceable_support_sha256(result.title, snippet, result.content);
    if (canonical.empty() || support.empty() || cp_length(raw_url) > SERVICEABLE_WEB_URL_CHARS) {
      ledger.duplicate_log.push_back(
          log_entry(raw_index, "invalid_or_empty_evidence",
                    clip_trace_text(raw_url, SERVICEABLE_WEB_URL_CHARS)));
      continue;
    }
    // The URL is tested before the content, so a result that repeats both is logged under
    // "canonical_url".
    if (auto it = by_url.find(canonical); it != by_url.end()) {
      ledger.duplicate_log.push_back(
          duplicate_entry(raw_index, it->second, "canonical_url", raw_url));
      continue;
    }
    if (auto it = by_support.find(support); it != by_support.end()) {
      ledger.duplicate_log.push_back(
          duplicate_entry(raw_index, it->second, "support_content", raw_url));
      continue;
    }
    ServiceableEvidenceRecord record;
    // Numbers follow the accepted records, so citations run 1, 2, 3 without gaps however many
    // results are rejected.
    record.number = static_cast<long long>(ledger.records.size()) + 1;
    record.title = cp_prefix(result.title, SERVICEABLE_WEB_TITLE_CHARS);
    record.url = raw_url;
    record.snippet = cp_prefix(snippet, SERVICEABLE_WEB_SNIPPET_CHARS);
    record.canonical_url = canonical;
    record.support_sha256 = support;

    sizes.push_back(record_chars(record));
    // The size was added on trial and is taken back here. The loop goes on, because a later,
    // shorter result may still fit.
    if (packet_chars(sizes) > SERVICEABLE_WEB_PACKET_CHARS) {
      sizes.pop_back();
      ledger.duplicate_log.push_back(log_entry(raw_index, "packet_budget", raw_url));
      continue;
    }
    // Registered only after the budget test, so a duplicate entry never refers to a number that no
    // record received.
    by_url.emplace(canonical, record.number);
    by_support.emplace(support, record.number);
    ledger.records.push_back(std::move(record));
    desired_excerpts.push_back(cp_prefix(result.content, SERVICEABLE_WEB_EXCERPT_CHARS));
    // Results after this point are not examined and leave no log entry.
    if (ledger.records.size() >= SERVICEABLE_WEB_MAX_RECORDS) break;
  }

  // Grow every excerpt by one quantum per pass while the packet stays within its bound.
  bool progress = true;
  while (progress) {
    progress = false;
    // One step per record and pass spreads the room evenly; when it runs out, lower-numbered
    // records have had the first try. The loop ends because each pass with progress lengthens an
    // excerpt, and none grows beyond its desired text.
    for (size_t i = 0; i < ledger.records.size(); ++i) {
      ServiceableEvidenceRecord& record = ledger.records[i];
      const size_t current = cp_length(record.excerpt);
      if (current >= cp_length(desired_excerpts[i])) continue;
      ServiceableEvidenceRecord trial = record;
      trial.excerpt = cp_prefix(desired_excerpts[i], current + SERVICEABLE_WEB_EXCERPT_QUANTUM);
      const size_t trial_chars = record_chars(trial);
      std::vector<size_t> trial_sizes = sizes;
      trial_sizes[i] = trial_chars;
      // A step that does not fit is refused whole, not shortened, so some room may stay unused.
      if (packet_chars(trial_sizes) <= SERVICEABLE_WEB_PACKET_CHARS) {
        record = std::move(trial);
        sizes[i] = trial_chars;
        progress = true;
      }
    }
  }

  ledger.packet = serialized_serviceable_evidence(ledger.records);
  // Compares the real packet with the bound, so a mismatch between packet_chars and the serialiser
  // cannot let an oversized packet through unnoticed.
  if (cp_length(ledger.packet) > SERVICEABLE_WEB_PACKET_CHARS) {
    throw std::logic_error("serviceable evidence packet exceeded its bound");
  }
  return ledger;
}

}  // namespace kestrane
