/*
 * Ranks chosen rows of an FTS5 table by bm25 score, taking the phrase statistics from the whole
 * table but scoring only the candidates. Registration comes first on each connection, because the
 * ranking query calls the auxiliary function it adds. That query passes a pointer to a state
 * object on the caller's stack; the function walks each phrase and fills the state with counts.
 * The scores are then computed outside SQL from those counts. A separate check recognises queries
 * made only of quoted phrases joined by OR, the shape in which holding one phrase is enough to
 * match.
 */
#include "backend/core/fts_hit_ranking.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace kestrane {

namespace {

constexpr const char* RANKING_FUNCTION = "kestrane_fts_hits";
// SQLite compares this tag at bind and at read; a differing tag makes sqlite3_value_pointer return
// null.
constexpr const char* STATE_POINTER_TYPE = "kestrane_fts_hits_state";

// What the phrase walk gathers for one call.
struct WalkState {
  // Borrowed; must be non-empty and ascending, since visit_hit reads both ends and searches it by
  // halves.
  const std::vector<std::int64_t>* candidates = nullptr;
  int phrase_count = 0;
  sqlite3_int64 row_count = 0;
  sqlite3_int64 token_count = 0;
  std::vector<sqlite3_int64> phrase_hits;  // rows holding each phrase, whole table
  // Per candidate (same index): its size in tokens (-1 until seen) and its instances of
  // each phrase.
  std::vector<int> sizes;
  std::vector<std::vector<int>> instances;
  int phrase = 0;  // the phrase being walked
};

// Called by xQueryPhrase for each row holding the current phrase; a code other than SQLITE_OK ends
// the walk.
int visit_hit(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
  auto& state = *static_cast<WalkState*>(user);
  // Counted before the candidate tests, because the idf needs hits from the whole table.
  ++state.phrase_hits[static_cast<std::size_t>(state.phrase)];
  const std::int64_t rowid = api->xRowid(fts);
  const auto& ids = *state.candidates;
  // Most hits of a large table lie outside a chat's span of rowids.
  if (rowid < ids.front() || rowid > ids.back()) return SQLITE_OK;
  const auto found = std::lower_bound(ids.begin(), ids.end(), rowid);
  if (found == ids.end() || *found != rowid) return SQLITE_OK;
  const auto index = static_cast<std::size_t>(found - ids.begin());
  int count = 0;
  // Here the context belongs to a query of this one phrase, so the instance count is that phrase's
  // alone.
  int rc = api->xInstCount(fts, &count);
  if (rc != SQLITE_OK) return rc;
  // Only the first phrase found in a row sets its size and zeroes its counts; doing so again would
  // wipe earlier phrases.
  if (state.sizes[index] < 0) {
    rc = api->xColumnSize(fts, -1, &state.sizes[index]);
    if (rc != SQLITE_OK) return rc;
    state.instances[index].assign(static_cast<std::size_t>(state.phrase_count), 0);
  }
  state.instances[index][static_cast<std::size_t>(state.phrase)] = count;
  return SQLITE_OK;
}

// The auxiliary function: walks every phrase of the current query once.
void walk_phrases(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                  sqlite3_value** argv) {
  auto* state = argc == 1
                    ? static_cast<WalkState*>(sqlite3_value_pointer(argv[0], STATE_POINTER_TYPE))
                    : nullptr;
  if (state == nullptr) {
    sqlite3_result_error(ctx, "kestrane_fts_hits: missing state", -1);
    return;
  }
  state->phrase_count = api->xPhraseCount(fts);
  state->phrase_hits.assign(static_cast<std::size_t>(state->phrase_count), 0);
  int rc = api->xRowCount(fts, &state->row_count);
  // Column -1 means the total over all columns, matching the row sizes taken in visit_hit.
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &state->token_count);
  for (int i = 0; rc == SQLITE_OK && i < state->phrase_count; ++i) {
    state->phrase = i;
    rc = api->xQueryPhrase(fts, i, state, visit_hit);
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_int(ctx, 1);
}

// FTS5 writes its API pointer through the bound address during the step; the result stays null if
// the statement can't be prepared.
fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  return api;
}

struct StatementCloser {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

[[noreturn]] void throw_error(sqlite3* db, int rc) { throw SqliteError(rc, sqlite3_errmsg(db)); }

// bm25() of SQLite's FTS5 (k1 = 1.2, b = 0.75, every column weighted 1), written the
// same way so that each step rounds as it does there.
std::vector<double> phrase_idfs(const WalkState& state) {
  std::vector<double> idfs;
  for (const sqlite3_int64 hits : state.phrase_hits) {
    double idf = std::log((state.row_count - hits + 0.5) / (hits + 0.5));
    // A phrase in over half the rows would count against a row: 6 hits in 10 rows give
    // ln(4.5/6.5), below zero, so it becomes 1e-6.
    if (idf <= 0.0) idf = 1e-6;
    idfs.push_back(idf);
  }
  return idfs;
}

double bm25_rank(const std::vector<double>& idfs, const std::vector<int>& instances, int size,
                 double average_size) {
  const double k1 = 1.2;
  const double b = 0.75;
  const double D = static_cast<double>(size);
  double score = 0.0;
  for (std::size_t i = 0; i < idfs.size(); ++i) {
    const double freq = static_cast<double>(instances[i]);
    // With size equal to the average, one instance gives 2.2/2.2 = 1 times the idf and two give
    // 4.4/3.2 = 1.375; at twice the average size, one gives 2.2/3.1, about 0.71.
    score += idfs[i] * ((freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * D / average_size)));
  }
  // Negated so that better hits have smaller ranks.
  return -1.0 * score;
}

}  // namespace

bool register_fts_hit_ranking(SqliteConnection& conn) {
  fts5_api* api = fts5_of(conn.handle());
  if (api == nullptr) return false;
  return api->xCreateFunction(api, RANKING_FUNCTION, nullptr, walk_phrases, nullptr) == SQLITE_OK;
}

// Accepts "a" OR "b"; refuses an empty query, an empty phrase, a trailing separator and a doubled
// quote inside a phrase.
bool is_phrase_union_query(std::string_view query) {
  constexpr std::string_view SEPARATOR = " OR ";
  std::size_t i = 0;
  while (true) {
    if (i >= query.size() || query[i] != '"') return false;
    const std::size_t close = query.find('"', i + 1);
    if (close == std::string_view::npos || close == i + 1) return false;
    i = close + 1;
    if (i == query.size()) return true;
    if (query.substr(i, SEPARATOR.size()) != SEPARATOR) return false;
    i += SEPARATOR.size();
  }
}

// Scores every candidate holding at least one phrase; other operators in the query are not applied
// to candidates.
std::vector<FtsRankedHit> rank_fts_hits(SqliteConnection& conn, std::string_view table,
                                        std::string_view query,
                                        const std::vector<std::int64_t>& candidates,
                                        std::int64_t limit) {
  if (candidates.empty() || limit <= 0) return {};
  sqlite3* db = conn.handle();
  // One matching row is enough to call the function; it walks the phrases itself.
  const std::string sql = "SELECT " + std::string(RANKING_FUNCTION) + "(" + std::string(table) +
                          ", ?2) FROM " + std::string(table) + " WHERE " + std::string(table) +
                          " MATCH ?1 LIMIT 1";
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, StatementCloser> stmt(raw);
  if (rc != SQLITE_OK) throw_error(db, rc);

  WalkState state;
  state.candidates = &candidates;
  state.sizes.assign(candidates.size(), -1);
  state.instances.resize(candidates.size());
  rc =
      sqlite3_bind_text64(stmt.get(), 1, query.data(), query.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc == SQLITE_OK)
    rc = sqlite3_bind_pointer(stmt.get(), 2, &state, STATE_POINTER_TYPE, nullptr);
  if (rc != SQLITE_OK) throw_error(db, rc);
  rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return {};  // no row of the table matches
  if (rc != SQLITE_ROW) throw_error(db, rc);

  const std::vector<double> idfs = phrase_idfs(state);
  // A row was returned, so the table isn't empty and the divisor isn't zero.
  const double average_size =
      static_cast<double>(state.token_count) / static_cast<double>(state.row_count);
  std::vector<FtsRankedHit> hits;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Still -1, so no phrase occurs in this candidate.
    if (state.sizes[i] < 0) continue;
    hits.push_back(
        {candidates[i], bm25_rank(idfs, state.instances[i], state.sizes[i], average_size)});
  }
  const auto better = [](const FtsRankedHit& a, const FtsRankedHit& b) {
    // Equal ranks put the larger rowid first, which keeps the order deterministic.
    return a.rank != b.rank ? a.rank < b.rank : a.rowid > b.rowid;
  };
  const auto keep = std::min(hits.size(), static_cast<std::size_t>(limit));
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(),
                    better);
  hits.resize(keep);
  return hits;
}

}  // namespace kestrane
