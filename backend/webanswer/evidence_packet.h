#pragma once

// The default controller's evidence packet: one search's results turned into at most eight
// numbered, de-duplicated evidence records and one compact JSON text of at most 8000
// characters that the grounded answer cites by record number.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/regex.h"
#include "backend/core/search_types.h"
#include "backend/webanswer/web_answer_settings.h"

namespace kestrane {


// "early March", "mid-Sept 2024", "Jan – Mar, 2025": approximate month dates.
extern const Regex SERVICEABLE_APPROXIMATE_DATE_RE;

struct ServiceableEvidenceRecord {
  long long number = 0;       // the citation number, from 1
  std::string title;          // at most 180 characters
  std::string url;            // the raw URL trimmed; at most 1000 characters
  std::string snippet;        // list boundaries kept, at most 520 characters
  std::string excerpt;        // a prefix of the page content, at most 800 characters
  std::string canonical_url;  // never empty
  std::string support_sha256;

  // {"citation": "[n]", "title", "url", "snippet", "excerpt"}: what the model reads.
  Json model_dict() const;
  // {"source_number", "title", "url", "snippet", "page_excerpt", "canonical_url",
  //  "support_sha256"}: the trace form.
  Json trace_dict() const;
  // {"number", "title", "url"}: one source of the answer.
  Json source_dict() const;
  bool operator==(const ServiceableEvidenceRecord&) const = default;
};

// "" when the value is not an http(s) URL with a host and without user information;
// otherwise scheme and host lower-cased, default port and fragment dropped, tracking query
// items removed, the path as given ("/" when empty). Never throws.
std::string canonical_serviceable_source_url(std::string_view value);

// SHA-256 (lower-case hex) of the snippet, a line feed and the excerpt (the title when those
// are only white space), white space collapsed and case-folded; "" when nothing is left.
std::string serviceable_support_sha256(std::string_view title, std::string_view snippet,
                                       std::string_view excerpt);

// With at least two " - " separators and two dates, each dated entry goes on its own line;
// otherwise the text comes back unchanged. Never throws.
std::string serviceable_preserve_list_boundaries(std::string_view value);

// The compact JSON array of the records' model forms; non-ASCII kept.
std::string serialized_serviceable_evidence(const std::vector<ServiceableEvidenceRecord>& records);

struct ServiceableEvidenceLedger {
  std::vector<ServiceableEvidenceRecord> records;
  Json duplicate_log = Json::array();  // one map per result left out, in input order
  std::string packet;                  // serialized_serviceable_evidence(records)

  // The records' numbers, as the answer check takes them.
  std::set<long long> source_numbers() const;
};

// Throws std::logic_error("serviceable evidence packet exceeded its bound") only if the
// packet ever outgrew its bound, which the growth rules exclude.
ServiceableEvidenceLedger build_serviceable_evidence_ledger(
    const std::vector<SearchResult>& raw_results);

}  // namespace kestrane
