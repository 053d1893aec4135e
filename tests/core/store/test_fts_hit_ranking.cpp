/*
 * Checks a ranker of FTS5 hits against SQLite itself. One test pins which query strings count as a
 * union of phrases; the other fills an in-file FTS5 table, has SQLite order the matches by bm25(),
 * and expects the same rowids and scores from the ranker when it is handed the candidate rowids.
 */
#include "backend/core/fts_hit_ranking.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace kestrane::testing {
namespace {

TEST(FtsHitRanking, RanksOnlyPhraseUnions) {
  for (std::string_view query : {"\"a\"", "\"a\" OR \"b c\"", "\"x.y\" OR \"-\" OR \"z\""}) {
    EXPECT_TRUE(is_phrase_union_query(query)) << query;
  }
  // The accepted form is exact: non-empty quoted phrases joined by one space, upper-case OR and
  // one space. A doubled quote, which FTS5 reads as an escaped quote inside a phrase, is refused
  // too.
  for (std::string_view query : {"", "a", "\"\"", "(\"a\")", "\"a\" OR", "\"a\" OR \"\"",
                                 "\"a\" AND \"b\"", "\"a\"  OR \"b\"", "\"a\" or \"b\"", " \"a\"",
                                 "\"a\" ", "\"a\"\"b\"", "\"a", "NOT \"a\"", "\"a\" OR b"}) {
    EXPECT_FALSE(is_phrase_union_query(query)) << query;
  }
}

// The ranks are bm25() itself, value for value, over rows of unequal lengths, phrases of
// several tokens, a phrase in most rows (its floor weight) and rows left out.
TEST(FtsHitRanking, RanksEqualSqliteBm25) {
  TempDir dir;
  SqliteConnection conn(dir.path() / "fts.sqlite");
  conn.exec("CREATE VIRTUAL TABLE docs USING fts5(tag UNINDEXED, a, b)");
  ASSERT_TRUE(register_fts_hit_ranking(conn));
  auto insert = conn.prepare("INSERT INTO docs(rowid, tag, a, b) VALUES (?, 'x', ?, ?)");
  for (int i = 1; i <= 60; ++i) {
    std::string a = "common ", b;
    for (int k = 0; k < i % 5; ++k) a += "alpha ";
    if (i % 3 == 0) b += "beta gamma delta ";
    // Row 12 gets two alphas, then "beta gamma delta gamma beta filler0", so the phrase "beta
    // gamma" occurs in it once: word order counts.
    if (i % 4 == 0) b += "gamma beta ";
    for (int k = 0; k < i % 11; ++k) b += "filler" + std::to_string(k) + " ";
    // SQLite takes no new bindings on a stepped statement until it is reset.
    insert.reset();
    insert.bind(1, std::int64_t{i}).bind(2, a).bind(3, b);
    insert.run();
  }
  std::vector<std::int64_t> candidates;
  // These even rowids mirror the SQL filter below; bm25() still draws its row counts and average
  // length from all 60 rows.
  for (std::int64_t id = 2; id <= 60; id += 2) candidates.push_back(id);
  for (std::string query :
       {"\"alpha\"", "\"beta gamma\" OR \"alpha\"", "\"common\" OR \"delta\"", "\"nothing\""}) {
    SCOPED_TRACE(query);
    std::vector<FtsRankedHit> expected;
    sqlite3_stmt* stmt = nullptr;
    // Lower bm25() is better, and equal scores put the higher rowid first, so the ranker must
    // break ties likewise.
    ASSERT_EQ(sqlite3_prepare_v2(conn.handle(),
                                 "SELECT rowid, bm25(docs) FROM docs WHERE docs MATCH ? "
                                 "AND rowid % 2 = 0 ORDER BY bm25(docs), rowid DESC LIMIT 8",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(stmt, 1, query.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      expected.push_back({sqlite3_column_int64(stmt, 0), sqlite3_column_double(stmt, 1)});
    }
    sqlite3_finalize(stmt);
    EXPECT_EQ(rank_fts_hits(conn, "docs", query, candidates, 8), expected);
  }
  // "alpha" does match candidates, so only the empty list, then the zero limit, empties these
  // results.
  EXPECT_TRUE(rank_fts_hits(conn, "docs", "\"alpha\"", {}, 8).empty());
  EXPECT_TRUE(rank_fts_hits(conn, "docs", "\"alpha\"", candidates, 0).empty());
}

}  // namespace
}  // namespace kestrane::testing
