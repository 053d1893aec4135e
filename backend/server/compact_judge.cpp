/*
 * Runs the hidden model calls by which a web turn weighs its evidence, and turns each free-text
 * reply into a verdict the caller can act on. The entry points share one pattern: reset the host's
 * cache, build a prompt and its context, run the model unstreamed, parse the reply and record
 * timing and text in the turn's trace. The compact judge then passes its parsed decision through a
 * fixed chain of overrides in which the first one that applies returns. The trace is an input as
 * well as a log, since several acceptance checks are given it, so the order of appends and checks
 * matters.
 */
#include "backend/server/compact_judge.h"

#include <utility>

#include "backend/common/clip.h"
#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/core/generation_stats.h"
#include "backend/core/generation_types.h"
#include "backend/core/trace_timing.h"
#include "backend/hygiene/unfinished_answers.h"
#include "backend/server/server_settings.h"
#include "backend/server/turn_outcome.h"
#include "backend/server/web_turn_host.h"
#include "backend/webanswer/answer_signals.h"
#include "backend/webanswer/compact_clarification.h"
#include "backend/webanswer/compact_corroboration.h"
#include "backend/webanswer/compact_decision.h"
#include "backend/webanswer/compact_decision_review.h"
#include "backend/webanswer/compact_followup_guards.h"
#include "backend/webanswer/compact_followup_queries.h"
#include "backend/webanswer/compact_prompt.h"
#include "backend/webanswer/compact_reply_checks.h"
#include "backend/webanswer/evidence_dates.h"
#include "backend/webanswer/followup_queries.h"
#include "backend/webanswer/followup_reasons.h"
#include "backend/webanswer/primary_anchor.h"
#include "backend/webanswer/review_acceptance.h"
#include "backend/webanswer/review_mode_prompt.h"
#include "backend/webanswer/row_selection.h"
#include "backend/webanswer/selected_row_review.h"
#include "backend/webanswer/system_prompts.h"
#include "backend/webanswer/web_answer_settings.h"

namespace kestrane {
namespace {

// Names of lists in the turn's trace. TARGET_FETCHES is not appended to here, only counted before
// and after the host's prefetch.
constexpr std::string_view DECISIONS = "compact_evidence_decisions";
constexpr std::string_view REPAIRS = "compact_evidence_repairs";
constexpr std::string_view PREFETCHES = "compact_invalid_protocol_prefetches";
constexpr std::string_view RESULT_REVIEWS = "result_reviews";
constexpr std::string_view TARGET_FETCHES = "target_content_fetches";

// Appends to the trace list `key` (made a list when it is not one) and returns the entry's
// index: entries are looked up again by it, since the trace object may grow meanwhile.
size_t append_entry(Json& trace, std::string_view key, Json entry) {
  // Indexing adds a missing key as null, which the next line turns into a list. A value of another
  // type under the key is discarded.
  Json& list = trace[std::string(key)];
  if (!list.is_array()) list = Json::array();
  list.push_back(std::move(entry));
  return list.size() - 1;
}

// Anything that is not a list counts as zero, so a difference of two sizes also works when the
// first fetch creates the list.
size_t list_size(const Json& trace, std::string_view key) {
  const Json& list = get(trace, key);
  return list.is_array() ? list.size() : 0;
}

// One hidden run over a freshly built model context.
struct HiddenCall {
  // Everything but the thread id is borrowed from the caller's arguments, so a HiddenCall must not
  // outlive the function that built it. The store may be null, which is its default in the public
  // declarations.
  WebTurnHost& host;
  const std::vector<ChatMessage>& completed;
  const std::string& user_text;
  std::optional<std::int64_t> thread_id;
  ChatStore* store;
  Json& trace;

  // Each stage passes the same call kind, CONTEXT_CALL_ROW_SELECTION, even the classifier and the
  // judge; the stage name is what tells them apart.
  ContextPacket context(std::string_view stage, const std::string& model_text) const {
    return host.build_model_context(CONTEXT_CALL_ROW_SELECTION, user_text, thread_id, store,
                                    &completed, &trace, stage, model_text);
  }
  TurnOutcome run(const ContextPacket& packet, const std::string& model_text, const Json& options,
                  const std::optional<std::string>& system_prompt) const {
    // The model text must be the one the packet was built with, as the host gets both. A result
    // that is not an object becomes an empty one, so that later lookups see a run without text,
    // error or flags.
    TurnOutcome outcome = host.stream_model_once(packet.messages, model_text,
                                                 /*suppress_tool=*/true,
                                                 /*stream_output=*/false, options, system_prompt);
    return outcome.is_object() ? outcome : Json::object();
  }
};

Json run_stats(const TurnOutcome& outcome) { return trace_generation_stats(get(outcome, "stats")); }

// Used by the row selection only; the classifier and the judge have options of their own. The
// fallback lets it run in a process that has installed no settings.
Json judgment_options() {
  return process_settings_installed() ? process_settings().judgment_generation_options()
                                      : judgment_generation_options(1800);
}

// The judge's decision record, found again by index whenever it is written.
class DecisionRecord {
 public:
  // The index must come from append_entry on the decisions list, and that list may grow but not
  // shrink or be reordered while the record is in use.
  DecisionRecord(Json& trace, size_t index) : trace_(trace), index_(index) {}
  void set(const std::string& key, Json value) {
    // at() throws when the list or the entry is gone instead of creating a new one. Setting a key
    // a second time replaces its value, which the corroborating step relies on for "parsed".
    trace_.at(std::string(DECISIONS)).at(index_)[key] = std::move(value);
  }
  // Tells the final answer record whether its review was swapped for one from a primary source.
  // The reason is written at each swap, so it needs no flag of its own.
  bool has_primary_reconciliation() const {
    return !text_of(
                get(trace_.at(std::string(DECISIONS)).at(index_), "primary_reconciliation_reason"))
                .empty();
  }

 private:
  Json& trace_;
  size_t index_;
};

// The decision is passed on as the judge gave it, even when the review came from a primary source
// instead. An "answer" outcome can therefore carry a decision that says "search" or has an invalid
// parse status; the review is what holds the answer.
Json answer_outcome(const Json& review, const Json& decision) {
  return Json{{"action", "answer"}, {"review", review}, {"decision", decision}};
}

Json slow_outcome(const Json& decision) { return Json{{"action", "slow"}, {"decision", decision}}; }

Json search_outcome(const std::string& query, const Json& decision) {
  return Json{{"action", "search"}, {"query", query}, {"decision", decision}};
}

// The text stays empty because this review was found in the trace and not in a model reply. The
// flag becomes a key of the entry and names the route that led to it.
void append_anchor_review(Json& trace, long long searches_used, std::string_view flag,
                          const Json& review) {
  Json entry = Json::object();
  entry["searches_used"] = searches_used;
  entry[std::string(flag)] = true;
  entry["text"] = "";
  entry["parsed"] = review;
  append_entry(trace, RESULT_REVIEWS, std::move(entry));
}

// A primary review found after the judge's answer failed its checks, and its reason.
std::optional<std::pair<Json, std::string>> primary_review_for(const std::string& user_text,
                                                               const Json& candidates, Json& trace,
                                                               std::string_view anchor_reason) {
  // The candidate rows are tried before the anchors in the trace. `anchor_reason` applies to the
  // second source only; the first has a fixed reason, so the record shows which of them supplied
  // the review.
  if (std::optional<Json> review = compact_primary_candidate_review(candidates)) {
    return std::make_pair(std::move(*review), std::string("single_specialized_primary_answer_row"));
  }
  if (std::optional<Json> review = accepted_primary_target_anchor_review(user_text, trace)) {
    return std::make_pair(std::move(*review), std::string(anchor_reason));
  }
  return std::nullopt;
}

// An empty string means that neither check objects. The follow-up check runs only when the first
// one passes, so the reason returned is that of the earliest objection.
std::string review_rejection(const Json& review, const std::string& user_text, Json& trace) {
  std::string reason = result_review_rejection_reason(review, user_text, trace);
  if (reason.empty()) reason = answer_ready_followup_reason(user_text, review, trace);
  return reason;
}

}  // namespace

// The reply text alone decides the mode. The outcome's stopped and error fields are not consulted,
// so a run that ended early with no text is parsed and traced like any other.
std::string classify_review_mode_with_model(WebTurnHost& host,
                                            const std::vector<ChatMessage>& completed,
                                            const std::string& user_text, Json& trace,
                                            std::optional<std::int64_t> thread_id,
                                            ChatStore* store) {
  const HiddenCall call{host, completed, user_text, thread_id, store, trace};
  host.reset_cache();
  const std::string prompt = build_review_mode_prompt(user_text);
  const ContextPacket packet = call.context("review_mode_classification", prompt);
  // Started after the prompt and context are built, so this timing covers the run and the parse.
  // The row selection and the judge start theirs earlier and include the building, which matters
  // when the figures are compared.
  const TraceTimingStart started = trace_timing_start();
  const TurnOutcome outcome = call.run(packet, prompt, review_mode_generation_options(),
                                       std::string(REVIEW_MODE_SYSTEM_PROMPT));
  const std::string text = outcome_text(outcome, "text");
  const std::string mode = parse_review_mode(text);
  finish_trace_timing(trace, "review_mode_classification_model", started,
                      {{"review_mode", mode}, {"stats", run_stats(outcome)}});
  append_entry(
      trace, "review_mode_classifications",
      Json{{"text", clip_trace_text(text, REVIEW_MODE_TRACE_TEXT_LIMIT)}, {"parsed", mode}});
  return mode;
}

// The model's pick has to survive four steps: the parse, the reconciler, the building of a review
// from the row, and the acceptance check. Failing one of them returns nothing, while the trace
// keeps the entry made for the reply.
std::optional<Json> select_target_row_with_model(
    WebTurnHost& host, const std::vector<ChatMessage>& completed, const std::string& user_text,
    const Json& candidates, Json& trace, long long searches_used,
    std::optional<std::int64_t> thread_id, ChatStore* store) {
  const size_t count = candidates.is_array() ? candidates.size() : 0;
  // Returning before reset_cache leaves the host's cache and the trace untouched when there is no
  // choice to make.
  if (!target_requires_deadline_date_value(user_text) || count < 2) return std::nullopt;
  const HiddenCall call{host, completed, user_text, thread_id, store, trace};
  host.reset_cache();
  const TraceTimingStart started = trace_timing_start();
  const std::string prompt = build_row_selection_prompt(user_text, candidates);
  const ContextPacket packet = call.context("row_selection", prompt);
  const TurnOutcome outcome = call.run(packet, prompt, judgment_options(), std::nullopt);
  finish_trace_timing(trace, "row_selection_model", started,
                      {{"searches_used", searches_used}, {"stats", run_stats(outcome)}});

  const std::string text = outcome_text(outcome, "text");
  // Rows are numbered from 1 for the model, and the count is the upper bound given to the parser:
  // with three candidates that bound is 3.
  std::optional<long long> selected = parse_row_selection(text, static_cast<long long>(count));
  const std::string clipped = clip_trace_text(text, ROW_SELECTION_TRACE_TEXT_LIMIT);
  const size_t entry_index =
      append_entry(trace, "row_selection_reviews",
                   Json{{"searches_used", searches_used},
                        {"text", clipped},
                        {"parsed_row", selected ? Json(*selected) : Json(nullptr)}});
  const auto entry = [&]() -> Json& { return trace.at("row_selection_reviews").at(entry_index); };
  if (!selected) return std::nullopt;

  auto [reconciled, reason] =
      reconcile_row_selection_with_material_constraints(user_text, trace, candidates, *selected);
  // Two optionals are compared, so a reconciler that returns no row also counts as a change. That
  // is traced as a null "reconciled_row", and the check below then ends the selection.
  if (reconciled != selected) {
    entry()["reconciled_row"] = reconciled ? Json(*reconciled) : Json(nullptr);
    entry()["reconciliation_reason"] = reason;
    selected = reconciled;
  }
  // The reconciler only names listed rows; anything else must not index the list.
  if (!selected || *selected < 1 || static_cast<size_t>(*selected) > count) return std::nullopt;

  // Row 2 is candidates[1]. The review is still given the number counted from 1, as the model saw
  // it.
  std::optional<Json> review =
      review_from_selected_row(candidates[static_cast<size_t>(*selected - 1)], *selected);
  if (!review || !result_review_is_accepted(*review, user_text)) return std::nullopt;
  // Written only after acceptance, so an entry without "selected_review" is a reply that gave no
  // usable row or whose row was refused.
  entry()["selected_review"] = *review;
  append_entry(trace, RESULT_REVIEWS,
               Json{{"searches_used", searches_used},
                    {"row_selection", true},
                    {"text", clipped},
                    {"parsed", *review}});
  return review;
}

// The stages run in a fixed order: stop, primary source for a broken reply, one repair,
// clarification, search, qualifier check, review, rejection check. A stage may rely on the earlier
// ones not having returned. `decision` can be replaced by the repair or by the corroborating step,
// but the record keeps pointing at the same trace entry.
Json decide_compact_evidence_with_model(WebTurnHost& host,
                                        const std::vector<ChatMessage>& completed,
                                        const std::string& user_text, const Json& candidates,
                                        const std::string& retrieval_query, Json& trace,
                                        long long searches_used,
                                        std::optional<bool> allow_followup_search,
                                        std::optional<std::int64_t> thread_id, ChatStore* store) {
  const size_t count = candidates.is_array() ? candidates.size() : 0;
  // No model is asked and no decision entry is made for an empty list. This "slow" outcome has a
  // parse status in place of a decision.
  if (count == 0) return Json{{"action", "slow"}, {"parse_status", "no_candidates"}};
  const long long max_row = static_cast<long long>(count);
  // This value reaches only the prompt. The qualifier retry further down tests `searches_used`
  // itself: with one search done it may still ask for another, with two it may not.
  const bool allow_followup = allow_followup_search.value_or(searches_used < MAX_WEB_SEARCH_ROUNDS);
  const HiddenCall call{host, completed, user_text, thread_id, store, trace};
  const std::optional<std::string> system_prompt = std::string(COMPACT_EVIDENCE_SYSTEM_PROMPT);
  const Json& options = compact_evidence_generation_options();

  // The judge call.
  host.reset_cache();
  const TraceTimingStart judge_started = trace_timing_start();
  const std::string model_text = build_compact_evidence_decision_prompt(
      user_text, candidates, retrieval_query, allow_followup);
  const ContextPacket packet = call.context("compact_evidence_decision", model_text);
  const TurnOutcome outcome = call.run(packet, model_text, options, system_prompt);
  finish_trace_timing(trace, "compact_evidence_decision_model", judge_started,
                      {{"searches_used", searches_used}, {"stats", run_stats(outcome)}});
  // Checked before parsing, so a stopped judge call leaves its timing in the trace but no decision
  // entry.
  if (outcome_flag(outcome, "stopped")) return Json{{"action", "stopped"}, {"outcome", outcome}};

  const std::string reply = outcome_text(outcome, "text");
  Json decision = parse_compact_evidence_decision(reply, max_row);
  // "parsed" receives a copy of the decision as it stands now. Later changes to `decision` do not
  // show in the trace unless they are set on the record, as the repair and the corroborating step
  // do.
  DecisionRecord record(
      trace, append_entry(trace, DECISIONS,
                          Json{{"searches_used", searches_used},
                               {"text", clip_trace_text(reply, COMPACT_JUDGE_TRACE_TEXT_LIMIT)},
                               {"parsed", decision}}));

  // A reply that broke the protocol on a current-status or deadline request: a primary
  // source may answer it without a repair, possibly after reading the target pages.
  const bool invalid = text_field_is(decision, "parse_status", "invalid_protocol");
  if (invalid && (allows_text_current_status_anchor(user_text) ||
                  target_requires_deadline_date_value(user_text))) {
    // Evidence already gathered is tried first, before a fetch or a second model run is spent on
    // the broken reply.
    if (std::optional<Json> review = accepted_primary_target_anchor_review(user_text, trace)) {
      record.set("primary_reconciliation_reason",
                 "exact_primary_current_or_deadline_before_protocol_repair");
      record.set("selected_review", *review);
      append_anchor_review(trace, searches_used, "compact_invalid_protocol_primary_anchor",
                           *review);
      return answer_outcome(*review, decision);
    }
    // A broken reply that this check does not find non-affirmative skips the prefetch and goes
    // straight to the repair.
    if (compact_invalid_output_is_nonaffirmative(reply)) {
      const TraceTimingStart prefetch_started = trace_timing_start();
      // The fetch step's work is measured by the growth of its list: 2 entries before and 5 after
      // make 3 new fetches.
      const long long before = static_cast<long long>(list_size(trace, TARGET_FETCHES));
      host.repair_target_content_fetches(user_text, trace);
      const long long added = static_cast<long long>(list_size(trace, TARGET_FETCHES)) - before;
      finish_trace_timing(trace, "target_content_fetches_before_compact_repair", prefetch_started,
                          {{"searches_used", searches_used}, {"fetch_count", added}});
      std::optional<Json> review;
      // Without a new fetch the anchor check would look at the same evidence it has just turned
      // down, so it is skipped and the prefetch is traced as not accepted.
      if (added > 0) review = accepted_primary_target_anchor_review(user_text, trace);
      Json prefetch{{"searches_used", searches_used},
                    {"new_fetch_count", added},
                    {"accepted", review.has_value()}};
      if (review) prefetch["review"] = *review;
      append_entry(trace, PREFETCHES, std::move(prefetch));
      if (review) {
        record.set("primary_reconciliation_reason",
                   "exact_primary_after_nonaffirmative_protocol_prefetch");
        record.set("selected_review", *review);
        append_anchor_review(trace, searches_used, "compact_invalid_protocol_prefetch_anchor",
                             *review);
        return answer_outcome(*review, decision);
      }
    }
  }

  // One repair of a reply that broke the protocol, unless it was empty, failed or cut off.
  TurnOutcome in_force = outcome;
  // An empty reply gives the repair nothing to rewrite, and one cut off at the token limit would
  // meet the same limit again, since the repair runs with the same options. In those cases the
  // invalid decision goes on unchanged to the checks below.
  if (invalid && !strip(reply).empty() && outcome_text(outcome, "error").empty() &&
      !generation_reached_token_limit(get(outcome, "stats"), get(options, "max_tokens"))) {
    host.reset_cache();
    const std::string parse_reason = text_of(get(decision, "parse_reason"));
    // The repair prompt carries the whole first prompt, the broken reply and the parser's reason.
    // The stand-by wording goes to the prompt only; the trace entry leaves the reason out when
    // there was none.
    const std::string repair_text = build_compact_evidence_repair_prompt(
        model_text, reply, parse_reason.empty() ? "invalid protocol" : parse_reason);
    const ContextPacket repair_packet =
        call.context("compact_evidence_decision_repair", repair_text);
    const TraceTimingStart repair_started = trace_timing_start();
    const TurnOutcome repair_outcome = call.run(repair_packet, repair_text, options, system_prompt);
    const std::string repair_reply = outcome_text(repair_outcome, "text");
    Json repaired = parse_compact_evidence_decision(repair_reply, max_row);
    const bool accepted = text_field_is(repaired, "parse_status", "protocol");
    finish_trace_timing(trace, "compact_evidence_decision_repair_model", repair_started,
                        {{"searches_used", searches_used},
                         {"accepted", accepted},
                         {"stats", run_stats(repair_outcome)}});
    Json repair_record{{"searches_used", searches_used}};
    if (!parse_reason.empty()) repair_record["parse_reason"] = parse_reason;
    repair_record["text"] = clip_trace_text(repair_reply, COMPACT_JUDGE_TRACE_TEXT_LIMIT);
    repair_record["parsed"] = repaired;
    append_entry(trace, REPAIRS, std::move(repair_record));
    // Unlike the judge call, a stopped repair is parsed and traced before this return, so its
    // partial text can be found in the repairs list.
    if (outcome_flag(repair_outcome, "stopped")) {
      return Json{{"action", "stopped"}, {"outcome", repair_outcome}};
    }
    // The decision and the outcome in force change together, so that the text traced with an
    // accepted review is the reply that led to it. A repair that breaks the protocol again changes
    // neither, and there is no second attempt.
    if (accepted) {
      record.set("repair_accepted", true);
      record.set("repaired_parsed", repaired);
      decision = std::move(repaired);
      in_force = repair_outcome;
    }
  }

  const std::string action = text_of(get(decision, "action"));
  const bool answer = text_field_is(decision, "action", "answer");
  if (action == "clarify") {
    return Json{{"action", "clarify"},
                {"question", text_of(get(decision, "question"))},
                {"decision", decision}};
  }
  // Asked for each decision that is not already a clarification, so it has to return an empty
  // question for those meant to reach the branches below.
  if (const std::string question = compact_slow_ambiguity_clarification(user_text, decision);
      !question.empty()) {
    record.set("ambiguity_normalization", "explicit_slow_ambiguous_protocol");
    return Json{{"action", "clarify"}, {"question", question}, {"decision", decision}};
  }
  if (action == "search") {
    // A search is dropped for an answer only when the judge itself reported a single fact with
    // matching target and verified time, and a primary source in the trace is accepted. If one of
    // these fields differs, say a review mode of "synthesis", the search goes ahead.
    if (text_field_is(decision, "parse_status", "protocol") &&
        text_field_is(decision, "review_mode", "single_fact") &&
        text_field_is(decision, "target_status", "match") &&
        text_field_is(decision, "temporal_status", "verified") &&
        (target_requires_deadline_date_value(user_text) ||
         allows_text_current_status_anchor(user_text))) {
      if (std::optional<Json> review = accepted_primary_target_anchor_review(user_text, trace)) {
        record.set("search_override", "exact_primary_target_anchor_already_answered_request");
        record.set("selected_review", *review);
        append_anchor_review(trace, searches_used, "compact_search_primary_anchor", *review);
        return answer_outcome(*review, decision);
      }
    }
    return search_outcome(text_of(get(decision, "query")), decision);
  }

  // An answer from a row that adds a calendar qualifier the request left out.
  if (answer) {
    // A row that is not an integer becomes 0, fails the range test and is left to the review step
    // below. The range test must come first, as it keeps the index within the list.
    const Json& row = get(decision, "row");
    const long long number = row.is_number_integer() ? int_of(row) : 0;
    if (number >= 1 && number <= max_row &&
        int_of(get(candidates[static_cast<size_t>(number - 1)], "temporal_qualifier_penalty")) >
            0) {
      const std::string retry = compact_unqualified_target_followup_query(user_text);
      // The retry has to keep the target of both the request and the last query. If it does not,
      // or no search round is left, the row is still not used and the turn takes the slow path.
      if (searches_used < MAX_WEB_SEARCH_ROUNDS &&
          compact_followup_query_is_target_preserving(user_text, retrieval_query, retry)) {
        record.set("answer_override", "selected_row_added_omitted_temporal_qualifier");
        record.set("override_query", clip_trace_text(retry, COMPACT_JUDGE_QUERY_TRACE_LIMIT));
        return search_outcome(retry, decision);
      }
      record.set("fallback_reason", "selected_row_added_omitted_temporal_qualifier");
      return slow_outcome(decision);
    }
  }

  std::optional<Json> review =
      review_from_compact_evidence_decision(user_text, candidates, decision);
  if (!review && answer) {
    // A non-empty reason is the sign that the decision was changed. The review is then built again
    // from the new decision and may still be missing, in which case the primary sources below are
    // tried.
    auto [reconciled, reason] =
        reconcile_compact_corroborating_row(user_text, candidates, decision);
    if (!reason.empty()) {
      decision = std::move(reconciled);
      record.set("parsed", decision);
      record.set("corroborating_reconciliation_reason", reason);
      review = review_from_compact_evidence_decision(user_text, candidates, decision);
    }
  }
  if (!review) {
    std::optional<std::pair<Json, std::string>> primary;
    // Only a judge that chose to answer can be rescued by a primary source. A "slow" or still
    // invalid decision falls through to the slow outcome without a fallback reason.
    if (answer) {
      primary = primary_review_for(user_text, candidates, trace,
                                   "accepted_primary_anchor_after_compact_answer_rejection");
    }
    if (!primary) {
      if (answer) {
        record.set("fallback_reason", "compact_answer_failed_deterministic_validation");
        const std::string query = compact_source_verification_followup_query(
            user_text, retrieval_query, candidates, decision, searches_used);
        // An empty query means that no verification search is called for. When there is one, the
        // record keeps the validation failure as well as the reason for the search.
        if (!query.empty()) {
          record.set("fallback_search_reason", "exact_non_primary_fact_needs_independent_source");
          record.set("fallback_search_query",
                     clip_trace_text(query, COMPACT_JUDGE_QUERY_TRACE_LIMIT));
          return search_outcome(query, decision);
        }
      }
      return slow_outcome(decision);
    }
    record.set("primary_reconciliation_reason", primary->second);
    review = std::move(primary->first);
  }

  std::string rejection = review_rejection(*review, user_text, trace);
  // This is the one objection that a primary source can cure; other reasons stand. The replacement
  // review goes through the same checks again and can be refused for a new reason.
  if (rejection == NON_PRIMARY_SUPPORT_REASON) {
    if (auto primary =
            primary_review_for(user_text, candidates, trace,
                               "accepted_primary_anchor_after_non_primary_compact_conflict")) {
      record.set("primary_reconciliation_reason", primary->second);
      review = std::move(primary->first);
      rejection = review_rejection(*review, user_text, trace);
    }
  }
  // Both tests must pass. When no objection was named but the review is still not accepted, the
  // record gets the general reason "compact_answer_not_accepted".
  if (rejection.empty() && result_review_is_accepted(*review, user_text, trace)) {
    record.set("selected_review", *review);
    append_entry(trace, RESULT_REVIEWS,
                 Json{{"searches_used", searches_used},
                      {"compact_evidence", true},
                      {"primary_reconciliation", record.has_primary_reconciliation()},
                      {"text", clip_trace_text(outcome_text(in_force, "text"),
                                               COMPACT_JUDGE_TRACE_TEXT_LIMIT)},
                      {"parsed", *review}});
    return answer_outcome(*review, decision);
  }
  record.set("fallback_reason", rejection.empty() ? "compact_answer_not_accepted" : rejection);
  return slow_outcome(decision);
}

}  // namespace kestrane
