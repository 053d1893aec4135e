/*
 * Checks how search results become numbered evidence records and a size-limited JSON packet. Each
 * result is validated, compared with accepted records by canonical URL and then by a digest of its
 * text, and either accepted or logged with a reason. Accepted records then have their excerpts
 * lengthened in turns while the packet still fits its character budget. The URL, digest and
 * list-boundary helpers are tested first, since the ledger tests rely on the first two.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/webanswer/evidence_packet.h"

namespace kestrane {
namespace {

TEST(CanonicalServiceableSourceUrl, Cases) {
  struct Case {
    std::string url, canonical;
  };
  // Scheme and host are lower-cased but the path is not, and dot segments stay unresolved.
  // Tracking parameters are recognised by name after percent-decoding and without regard to case,
  // so "%75tm_x" counts as "utm_x". Only "&" separates parameters: "a=1;utm_x=2" is one parameter
  // named "a" and stays whole.
  const std::vector<Case> cases = {
      {"HTTPS://Example.COM/Path/", "https://example.com/Path/"},
      {"https://example.com", "https://example.com/"},
      {"http://example.com:80/a", "http://example.com/a"},
      {"https://example.com:443", "https://example.com/"},
      {"http://example.com:0/a", "http://example.com/a"},
      {"http://example.com:8443/a", "http://example.com:8443/a"},
      {"https://example.com:80/a", "https://example.com:80/a"},
      {"https://example.com../a#frag", "https://example.com/a"},
      {"http://[FE80::1]:8080/x", "http://[fe80::1]:8080/x"},
      {"http://@example.com/", "http://example.com/"},
      {"  https://e.com/a\tb\n ", "https://e.com/ab"},
      {"https://e.com/a/../b/./c", "https://e.com/a/../b/./c"},
      {"https://e.com/p?UTM_Source=x&a=1", "https://e.com/p?a=1"},
      {"https://e.com/p?%75tm_x=1&b", "https://e.com/p?b"},
      {"https://e.com/p?gclid&x=1&fbclid=2", "https://e.com/p?x=1"},
      {"https://e.com/p?utm_a=1&MC_CID=2", "https://e.com/p"},
      {"https://e.com/p?a=1;utm_x=2", "https://e.com/p?a=1;utm_x=2"},
      {"https://e.com/p?a=%20b&&c", "https://e.com/p?a=%20b&&c"},
      {"https://e.com/p?", "https://e.com/p"},
      // refused
      {"ftp://e.com/", ""},
      {"https:///x", ""},
      {"http:/e.com/x", ""},
      {"http://user@e.com/", ""},
      {"http://:secret@e.com/", ""},
      {"http://e.com:99999/", ""},
      {"http://e.com:8x/", ""},
      {"http://[::1/x", ""},
      {"example.com/page", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(canonical_serviceable_source_url(c.url), c.canonical) << c.url;
}

TEST(ServiceableSupportSha256, NormalisedTextDigest) {
  // SHA-256 of "hello world", the form that the first three inputs share after white space is
  // collapsed, case is folded and the last two arguments are joined with a space. The title counts
  // only when both of those are blank.
  const std::string hello = "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";
  EXPECT_EQ(serviceable_support_sha256("T", "Hello  \n World", ""), hello);
  EXPECT_EQ(serviceable_support_sha256("other", "HELLO", "world"), hello);
  EXPECT_EQ(serviceable_support_sha256(" Hello world ", " ", "\n"), hello);  // title fallback
  // Blank input gives an empty string, not the digest of an empty text, so it can be told apart
  // from real content.
  EXPECT_EQ(serviceable_support_sha256("", "", ""), "");
  EXPECT_EQ(serviceable_support_sha256(" \u00a0", "\t", " "), "");
  EXPECT_EQ(serviceable_support_sha256("", "STRASSE", ""),
            serviceable_support_sha256("", "stra\u00dfe", ""));  // full case folding
  // Mixes a dotted capital I, em spaces, a final sigma and an invalid byte. The digest must agree
  // with sanitising first, then collapsing white space, then folding case.
  const std::string mixed = " \u0130stanbul\u2003\u2003STRASSE \u03a3\u03b1\u03c2 \xff\n\tEnd ";
  EXPECT_EQ(serviceable_support_sha256("", mixed, ""),
            serviceable_support_sha256("", casefold(collapse_ws(sanitize_utf8(mixed))), ""));
}

TEST(ServiceablePreserveListBoundaries, DatedEntriesOnTheirOwnLines) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"March 3, 2024 \u2013 Launch \u2013 April 5, 2024 \u2013 Second event",
       "March 3, 2024 \u2013 Launch \u2013\nApril 5, 2024 \u2013 Second event"},
      {"Timeline: 3/4 - kickoff - 5/6 - review", "Timeline:\n3/4 - kickoff -\n5/6 - review"},
      {"early March - draft - mid-April 2025 - final",
       "early March - draft -\nmid-April 2025 - final"},
      {"Jan \u2013 Mar, 2025 - spring term - Sept. 9, 2025 - exams",
       "Jan \u2013 Mar, 2025 - spring term -\nSept. 9, 2025 - exams"},
      // one separator, or fewer than two dates: unchanged, white space included
      {"  March 3, 2024 - Launch, April 5, 2024  ", "  March 3, 2024 - Launch, April 5, 2024  "},
      {"March 3 - a - b - c ", "March 3 - a - b - c "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceable_preserve_list_boundaries(c.in), c.out) << c.in;
}

// The number makes title, URL and default snippet unique, so results built here do not count as
// duplicates by accident. The parameters take content before snippet, the reverse of the order in
// SearchResult.
SearchResult result(int i, std::string content = "", std::string snippet = "") {
  return {"Title " + std::to_string(i), "https://site" + std::to_string(i) + ".example/page",
          snippet.empty() ? "Snippet number " + std::to_string(i) : snippet, content};
}

TEST(ServiceableEvidenceLedger, NoResults) {
  ServiceableEvidenceLedger ledger = build_serviceable_evidence_ledger({});
  EXPECT_TRUE(ledger.records.empty());
  EXPECT_EQ(ledger.duplicate_log, Json::array());
  EXPECT_EQ(ledger.packet, "[]");
}

TEST(ServiceableEvidenceLedger, RecordFormsAndPacket) {
  SearchResult one{"Caf\u00e9 \"Nord\"", " https://e.com/a?utm_source=x ", "Line one\nline two",
                   "Open daily"};
  ServiceableEvidenceLedger ledger = build_serviceable_evidence_ledger({one});
  ASSERT_EQ(ledger.records.size(), 1u);
  const ServiceableEvidenceRecord& record = ledger.records[0];
  // The packet is compact JSON that keeps the accented letter as it is. The URL is trimmed but
  // still has its tracking parameter; only canonical_url drops it.
  EXPECT_EQ(ledger.packet,
            "[{\"citation\":\"[1]\",\"title\":\"Caf\u00e9 \\\"Nord\\\"\",\"url\":\"https://e.com/"
            "a?utm_source=x\",\"snippet\":\"Line one\\nline two\",\"excerpt\":\"Open daily\"}]");
  EXPECT_EQ(
      json_dumps(record.source_dict()),
      R"({"number": 1, "title": "Caf\u00e9 \"Nord\"", "url": "https://e.com/a?utm_source=x"})");
  EXPECT_EQ(json_dumps(record.trace_dict()),
            R"({"source_number": 1, "title": "Caf\u00e9 \"Nord\"", )"
            R"("url": "https://e.com/a?utm_source=x", "snippet": "Line one\nline two", )"
            R"("page_excerpt": "Open daily", "canonical_url": "https://e.com/a", )"
            R"("support_sha256": ")" +
                record.support_sha256 + R"("})");
  EXPECT_EQ(ledger.source_numbers(), (std::set<long long>{1}));
}

TEST(ServiceableEvidenceLedger, UnusableAndRepeatedResultsAreLogged) {
  // The prefix has 14 characters, so this URL is 1001 long, one more than is accepted. Its log
  // entry keeps the first 1000 and reports 1 cut.
  const std::string long_url = "https://e.com/" + std::string(1001 - 14, 'a');
  std::vector<SearchResult> results = {
      result(1),
      {"t", "ftp://e.com/x", "s", ""},
      {" ", "https://blank.example/", " ", "\n"},
      {"t", long_url, "s", ""},
      {"dup", "HTTPS://SITE1.example/page#top", "different", ""},
      {"dup", "https://mirror.example/", "  SNIPPET   number 1 ", ""},
      result(2),
  };
  ServiceableEvidenceLedger ledger = build_serviceable_evidence_ledger(results);
  ASSERT_EQ(ledger.records.size(), 2u);
  EXPECT_EQ(ledger.records[1].title, "Title 2");
  // Record numbers count accepted results only: the seventh result becomes record 2. In the log,
  // raw_index is the one-based place in the input, while duplicate_of is a record number.
  EXPECT_EQ(ledger.records[1].number, 2);
  EXPECT_EQ(json_dumps(ledger.duplicate_log),
            R"([{"raw_index": 2, "reason": "invalid_or_empty_evidence", "url": "ftp://e.com/x"}, )"
            R"({"raw_index": 3, "reason": "invalid_or_empty_evidence", )"
            R"("url": "https://blank.example/"}, )"
            R"({"raw_index": 4, "reason": "invalid_or_empty_evidence", "url": ")" +
                long_url.substr(0, 1000) +
                R"( ... [truncated 1 chars]"}, )"
                R"({"raw_index": 5, "duplicate_of": 1, "reason": "canonical_url", )"
                R"("url": "HTTPS://SITE1.example/page#top"}, )"
                R"({"raw_index": 6, "duplicate_of": 1, "reason": "support_content", )"
                R"("url": "https://mirror.example/"}])");
}

TEST(ServiceableEvidenceLedger, OversizedRecordIsSkippedAndLaterOnesStillExamined) {
  // 520 control characters are written as 520 six-character escapes.
  const std::string heavy(520, '\x01');
  // Each snippet takes over 3120 characters once escaped; two fit the packet and a third does not.
  // The differing last letters keep the texts distinct, so the third is dropped for its size and
  // not as a duplicate.
  std::vector<SearchResult> results = {result(1, "", heavy + "a"), result(2, "", heavy + "b"),
                                       result(3, "", heavy + "c"), result(4)};
  ServiceableEvidenceLedger ledger = build_serviceable_evidence_ledger(results);
  ASSERT_EQ(ledger.records.size(), 3u);
  EXPECT_EQ(ledger.records[2].url, results[3].url);
  EXPECT_EQ(ledger.records[2].number, 3);
  EXPECT_EQ(
      json_dumps(ledger.duplicate_log),
      R"([{"raw_index": 3, "reason": "packet_budget", "url": "https://site3.example/page"}])");
  EXPECT_LE(cp_length(ledger.packet), SERVICEABLE_WEB_PACKET_CHARS);
}

// Examination ends with the eighth accepted record. Results 9 and 10 are therefore not logged, and
// neither is the bad FTP entry, which would otherwise appear as invalid.
TEST(ServiceableEvidenceLedger, AtMostEightRecordsAndLaterResultsUnseen) {
  std::vector<SearchResult> results;
  for (int i = 1; i <= 10; ++i) results.push_back(result(i));
  results.push_back({"x", "ftp://bad", "s", ""});
  ServiceableEvidenceLedger ledger = build_serviceable_evidence_ledger(results);
  EXPECT_EQ(ledger.records.size(), 8u);
  EXPECT_TRUE(ledger.duplicate_log.empty());
  EXPECT_EQ(ledger.records.back().number, 8);
}

// Excerpts grow by 64 characters per turn, in record order, until the budget stops them. Lengths
// are therefore multiples of 64 and differ by one step at most. Plain letters need no escaping, so
// one more step would add exactly 64 characters to the packet.
TEST(ServiceableEvidenceLedger, ExcerptsGrowEvenlyWithinTheBound) {
  std::vector<SearchResult> results;
  for (int i = 1; i <= 8; ++i) {
    results.push_back(result(i, std::string(2000, 'a' + i), std::string(500, 'A' + i)));
  }
  ServiceableEvidenceLedger ledger = build_serviceable_evidence_ledger(results);
  ASSERT_EQ(ledger.records.size(), 8u);
  size_t longest = 0, shortest = SIZE_MAX, previous = SIZE_MAX;
  for (const auto& record : ledger.records) {
    size_t n = cp_length(record.excerpt);
    EXPECT_EQ(n % 64, 0u);
    EXPECT_LE(n, previous);  // earlier records hold the longer excerpts
    previous = n;
    longest = std::max(longest, n);
    shortest = std::min(shortest, n);
  }
  EXPECT_LE(longest - shortest, 64u);
  // The budget has to be what stops the growth, not the excerpt limit: 800 is no multiple of 64,
  // so an excerpt at the limit would fail the check in the loop.
  EXPECT_LT(longest, 800u);
  EXPECT_LE(cp_length(ledger.packet), SERVICEABLE_WEB_PACKET_CHARS);
  // The next step of the first record that stopped would not have fitted.
  EXPECT_GT(cp_length(ledger.packet) + 64, SERVICEABLE_WEB_PACKET_CHARS);
  // The stored packet must match the records after the growth, not their earlier, shorter form.
  EXPECT_EQ(ledger.packet, serialized_serviceable_evidence(ledger.records));
}

TEST(ServiceableEvidenceLedger, RoomEnoughReachesTheFullExcerpt) {
  ServiceableEvidenceLedger ledger =
      build_serviceable_evidence_ledger({result(1, std::string(5000, 'x')), result(2, "short")});
  // 800 is 12 steps of 64 plus 32, so the last step has to be a shorter one.
  EXPECT_EQ(cp_length(ledger.records[0].excerpt), 800u);
  EXPECT_EQ(ledger.records[1].excerpt, "short");
}

}  // namespace
}  // namespace kestrane
