#pragma once

// Ranks the full-text hits among a few known rows of a large FTS5 table, as
// "ORDER BY bm25(table), rowid DESC" would, without stepping every hit of the table
// through SQL. A query that ORs phrases over a long history matches tens of thousands of
// rows, and SQLite's bm25() recomputes its statistics each time the table is probed for
// one row; so the phrases' hit lists are walked inside FTS5 (through its extension API,
// the walk bm25() makes for its statistics anyway), the known rows picked out on the way,
// and bm25's formula applied once to them with the same statistics.

#include <cstdint>
#include <string_view>
#include <vector>

#include "backend/core/sqlite_db.h"

namespace kestrane {

struct FtsRankedHit {
  std::int64_t rowid = 0;
  double rank = 0.0;  // bm25(): lower is better
  bool operator==(const FtsRankedHit&) const = default;
};

// Registers the auxiliary function the ranking uses. False when the connection has no
// FTS5 module (ranking is then not available).
bool register_fts_hit_ranking(SqliteConnection& conn);

// True for the one query shape ranked here: double-quoted phrases without quotes
// inside, joined by " OR ".
bool is_phrase_union_query(std::string_view query);

// The hits of `query` (a phrase union) in the FTS5 table `table` among the rows
// `candidates` (ascending rowids), best bm25 first, ties by rowid descending, at most
// `limit`. SQLite errors (a rejected query among them) reach the caller.
std::vector<FtsRankedHit> rank_fts_hits(SqliteConnection& conn, std::string_view table,
                                        std::string_view query,
                                        const std::vector<std::int64_t>& candidates,
                                        std::int64_t limit);

}  // namespace kestrane
