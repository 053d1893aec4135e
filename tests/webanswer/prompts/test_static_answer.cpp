/*
 * Checks how an accepted review becomes a short cited answer without asking a model again, and
 * when that step declines by returning an empty string. Cases in the first three tests start from
 * fresh inputs that would be answered, namely an accepted review, one grounding block holding its
 * quote and a null trace. An edit then changes those inputs, and a shared runner compares the
 * returned text with the expected one. Two smaller tests pin the pieces underneath: how a traced
 * source is joined to its grounding block, and how many terms a close rewording must share.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/webanswer/static_answer.h"

namespace kestrane {
namespace {

const std::string QUESTION = "When is the Harrowgate paddleboard licence renewal deadline?";
const std::string QUOTE = "The paddleboard licence renewal deadline is March 5, 2025.";
// A rewording of the quote that adds nothing.
const std::string ANSWER = "The renewal deadline for paddleboard licences is March 5, 2025.";
// The citation goes before the closing full stop, so expected texts end in "2025 [1]." and not
// "2025. [1]".
const std::string ANSWER_CITING_1 =
    "The renewal deadline for paddleboard licences is March 5, 2025 [1].";

// The layout has to match, byte for byte, the block the code builds from a trace result, because
// the trace test below compares the two. Change the title or URL here and trace_result must change
// with it.
std::string block(int source, const std::string& snippet) {
  const std::string n = std::to_string(source);
  return "[" + n + "] Harrowgate paddleboard licences\nURL: https://harrowgate.gov.uk/licence/" +
         n + "\nSnippet: " + snippet;
}

// The baseline that gets answered as it stands. Cases edit single fields of it, so a declined case
// points to the field it touched.
Json accepted_review() {
  return {{"answer_ready", true},
          {"answer_shape", "single_fact"},
          {"direct_answer", ANSWER},
          {"supporting_sources", {1}},
          {"supporting_quote", QUOTE},
          {"target_match", true},
          {"source_requirement", "official_or_primary"},
          {"source_authority", "official"}};
}

Json trace_result(int source, const std::string& snippet, const std::string& excerpt = "") {
  return {{"source_number", source},
          {"title", "Harrowgate paddleboard licences"},
          {"url", "https://harrowgate.gov.uk/licence/" + std::to_string(source)},
          {"snippet", snippet},
          {"page_excerpt", excerpt}};
}

// The nested braces make one object whose "searches" is an array of one search, and that search
// holds the given results.
Json trace_of(const Json& results) { return {{"searches", {{{"results", results}}}}}; }

Json compact_decision() {
  return {{"row", 1},
          {"corroborating_row", nullptr},
          {"target_status", "exact"},
          {"temporal_status", "current"},
          {"event_status", "not_event"},
          {"source_requirement", "official_or_primary"},
          {"source_status", "official"}};
}

// A null trace means no trace was supplied, which differs from a trace that lacks the cited
// source: the first still gets an answer, the second is declined.
struct Inputs {
  std::string context = block(1, QUOTE);
  Json review = accepted_review();
  Json trace;
};

struct Case {
  const char* name;
  // Changes the fresh inputs in place; an empty lambda keeps the baseline.
  std::function<void(Inputs&)> edit;
  // An empty string means the function must decline.
  std::string expected;
};

// Inputs are rebuilt for each case, so no edit leaks into the next one. The scoped trace adds the
// case name to a failure, and EXPECT lets the remaining cases run.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    c.edit(in);
    EXPECT_EQ(static_accepted_single_fact_answer(QUESTION, in.context, in.review, in.trace),
              c.expected);
  }
}

// The review's own verdict is not enough: the cited source must also be in the trace when there is
// one, have a block, and hold a sentence that backs the answer. In the trace case the block for
// source 1 is still present, yet a trace listing only source 7 is enough to decline.
TEST(StaticAnswer, DeclinesWhatItCannotVouchFor) {
  run({
      {"no review", [](Inputs& in) { in.review = Json(); }, ""},
      {"empty review", [](Inputs& in) { in.review = Json::object(); }, ""},
      {"synthesis review", [](Inputs& in) { in.review["answer_shape"] = "synthesis"; }, ""},
      {"not answer-ready", [](Inputs& in) { in.review["answer_ready"] = false; }, ""},
      {"rejected for its authority",
       [](Inputs& in) { in.review["source_authority"] = "third_party"; }, ""},
      {"cited source the trace never returned",
       [](Inputs& in) { in.trace = trace_of(Json::array({trace_result(7, QUOTE)})); }, ""},
      {"blank quote", [](Inputs& in) { in.review["supporting_quote"] = " \n "; }, ""},
      {"blank answer", [](Inputs& in) { in.review["direct_answer"] = "\t"; }, ""},
      {"no grounding block for the source", [](Inputs& in) { in.context = block(2, QUOTE); }, ""},
      {"the source says another date",
       [](Inputs& in) {
         // The quote and the answer both say March 5 while the block says March 9, so the quote is
         // not found in the source and its only sentence cannot back the answer either.
         in.context = block(1, "The paddleboard licence renewal deadline is March 9, 2025.");
       },
       ""},
      // The source answers the target, but the answer adds details and is no close
      // rewording of any source sentence.
      {"answer adds too much",
       [](Inputs& in) {
         // The block's sentence has none of "extended", "flooding", "closed" or "harbour", so it
         // covers too little of the answer to count as a close rewording.
         in.review["direct_answer"] =
             "The paddleboard licence renewal deadline is March 5, 2025, extended after flooding "
             "closed the harbour.";
         // This quote is not in the block. With the baseline quote, the quote itself would be
         // returned, as in "the quote answers instead" below.
         in.review["supporting_quote"] = "Renewals close March 5, 2025.";
       },
       ""},
  });
}

// Sources are tried in the review's order, and within a source the quote comes before mined
// sentences. When the evidence fully backs the answer, the answer is returned; when the answer
// says more than the evidence, the evidence sentence is returned in its place. The citation names
// the source that was used.
TEST(StaticAnswer, AnswersFromTheCitedSource) {
  run({
      {"quote supports the answer", [](Inputs&) {}, ANSWER_CITING_1},
      {"the answer's own citation group is replaced",
       [](Inputs& in) {
         // The group [1, 2] becomes [1], because only source 1 was used as backing.
         in.review["direct_answer"] =
             "The renewal deadline for paddleboard licences is March 5, "
             "2025 [1, 2].";
       },
       ANSWER_CITING_1},
      {"answer adds details: the quote answers instead",
       [](Inputs& in) {
         // "At the harbour office" is not in the quote, so the result is the quote's wording and
         // the extra detail is dropped.
         in.review["direct_answer"] =
             "The paddleboard licence renewal deadline is March 5, 2025 at the harbour office.";
       },
       "The paddleboard licence renewal deadline is March 5, 2025 [1]."},
      {"quote not in the source: a mined sentence backs the answer",
       [](Inputs& in) { in.review["supporting_quote"] = "Renewals close March 5, 2025."; },
       ANSWER_CITING_1},
      {"a mined sentence close to an answer that adds a detail",
       [](Inputs& in) {
         // Taking the quote out of play forces the search through the block's own sentences.
         in.review["supporting_quote"] = "Renewals close March 5, 2025.";
         // Only "extended" goes beyond the block's sentence. That is near enough for the sentence
         // to be returned, unlike the longer addition in "answer adds too much".
         in.review["direct_answer"] =
             "The paddleboard licence renewal deadline is March 5, 2025, extended.";
       },
       "The paddleboard licence renewal deadline is March 5, 2025 [1]."},
      // The quote answers without backing the answer's extra detail; a later sentence of
      // the same source backs it fully, but the quote is tried first.
      {"quote before mined sentences",
       [](Inputs& in) {
         // The second sentence equals the answer word for word. Trying mined sentences first would
         // return it, so getting the first sentence back proves the order.
         in.context = block(1,
                            "Paddleboard licence renewal deadline: March 5, 2025. Paddleboard "
                            "licence renewals are due by March 5, 2025 at the harbour office.");
         in.review["supporting_quote"] = "Paddleboard licence renewal deadline: March 5, 2025.";
         in.review["direct_answer"] =
             "Paddleboard licence renewals are due by March 5, 2025 at the harbour office.";
       },
       "Paddleboard licence renewal deadline: March 5, 2025 [1]."},
      {"sources in the review's order",
       [](Inputs& in) {
         // Both blocks carry the same quote, so the number in the citation is the only sign of
         // which source was used.
         in.context = block(1, QUOTE) + "\n\n" + block(2, QUOTE);
         in.review["supporting_sources"] = {2, 1};
       },
       "The renewal deadline for paddleboard licences is March 5, 2025 [2]."},
      {"a source without a block is passed over",
       [](Inputs& in) {
         // Source 3 has no block in the context, so the search moves on to source 1 instead of
         // declining.
         in.review["supporting_sources"] = {3, 1};
       },
       ANSWER_CITING_1},
      {"a source whose block does not answer is passed over",
       [](Inputs& in) {
         // Source 2 does have a block here, but nothing in it answers the question.
         in.context = block(1, QUOTE) + "\n\n" + block(2, "Fees are listed below.");
         in.review["supporting_sources"] = {2, 1};
       },
       ANSWER_CITING_1},
      {"the traced block alone",
       [](Inputs& in) {
         // With no grounding text, the block has to be built from the trace result alone.
         in.context = "";
         in.trace = trace_of(Json::array({trace_result(1, QUOTE)}));
       },
       ANSWER_CITING_1},
      {"the traced block after a grounding block that lacks the quote",
       [](Inputs& in) {
         // The grounding block and the traced snippet both speak only of fees. The quote sits in
         // the page excerpt, so an answer shows that the excerpt is searched too.
         in.context = block(1, "Fees are listed below.");
         in.trace = trace_of(Json::array({trace_result(1, "Fees are listed below.", QUOTE)}));
       },
       ANSWER_CITING_1},
  });
}

// These two parse statuses take their own path, which relies on the decision record and not on
// finding the quote in a source. The context is emptied so that a match there cannot explain an
// answer.
TEST(StaticAnswer, CompactReviewsSkipTheSpanTest) {
  const auto compact = [](Inputs& in) {
    in.context = "";  // no span could be found
    in.review["parse_status"] = "compact_evidence_decision";
    in.review["compact_decision"] = compact_decision();
    // The citation takes the first number in the list, hence [4].
    in.review["supporting_sources"] = {4, 2};
  };
  std::vector<Case> cases = {
      {"all seven fields", compact,
       "The renewal deadline for paddleboard licences is March 5, 2025 [4]."},
      {"decision is no record",
       [&](Inputs& in) {
         compact(in);
         in.review["compact_decision"] = "row 1";
       },
       ""},
      {"blank quote",
       [&](Inputs& in) {
         compact(in);
         in.review["supporting_quote"] = "";
       },
       ""},
  };
  // Kept in a named variable because items() refers to the object it walks, and a temporary could
  // be gone before the loop ends. The key is captured by copy since the lambda runs later, inside
  // run().
  const Json fields = compact_decision();
  for (const auto& item : fields.items()) {
    cases.push_back({"one field missing",
                     [&, key = item.key()](Inputs& in) {
                       compact(in);
                       in.review["compact_decision"].erase(key);
                     },
                     ""});
  }
  run(cases);

  // The other compact path needs this exact reconciliation value and an answer that equals the
  // quote once case, commas, blanks and the closing full stop are set aside. The returned text
  // keeps the answer's capitals but closes up its double blank.
  const auto primary = [](Inputs& in) {
    in.context = "";
    in.review["parse_status"] = "compact_primary_reconciliation";
    in.review["compact_decision"] = {
        {"primary_reconciliation", "single_specialized_primary_answer_row"}};
    in.review["direct_answer"] = "the paddleboard licence  renewal deadline is MARCH 5 2025.";
    in.review["supporting_quote"] = "The paddleboard licence renewal deadline is March 5, 2025";
    in.review["supporting_sources"] = {3};
  };
  run({
      {"same value but for case, commas and blanks", primary,
       "the paddleboard licence renewal deadline is MARCH 5 2025 [3]."},
      {"different value",
       [&](Inputs& in) {
         primary(in);
         // One digit differs from the quote's March 5, which makes it another value and not
         // another spelling.
         in.review["direct_answer"] = "The paddleboard licence renewal deadline is March 6, 2025.";
       },
       ""},
      {"another reconciliation",
       [&](Inputs& in) {
         primary(in);
         in.review["compact_decision"]["primary_reconciliation"] = "two_rows";
       },
       ""},
      {"no decision",
       [&](Inputs& in) {
         primary(in);
         in.review.erase("compact_decision");
       },
       ""},
  });
}

// A grounding block and a traced block for the same source are joined by one line break, grounding
// first. Either may be missing, and with neither the result is empty.
TEST(StaticAnswer, TraceBlockJoinsTheGroundingBlockOnlyWhenNew) {
  const Json trace =
      trace_of(Json::array({trace_result(1, QUOTE), trace_result(2, "Fees are listed below.")}));
  const std::string traced_1 = block(1, QUOTE);
  const std::string other = block(1, "Renewals open in January.");
  EXPECT_EQ(source_block_with_trace("", trace, 1), traced_1);
  EXPECT_EQ(source_block_with_trace(other, trace, 1), other + "\n" + traced_1);
  // The block keeps its closing blank line; the traced copy is not added again.
  EXPECT_EQ(source_block_with_trace(traced_1 + "\n\n" + block(2, "x"), trace, 1), traced_1 + "\n");
  EXPECT_EQ(source_block_with_trace(other, Json(), 1), other);
  EXPECT_EQ(source_block_with_trace("", Json(), 1), "");
}

// The need is four fifths of the terms, rounded up, and at least two. Six terms give 4.8, so 5;
// ten give 8; a single term still needs 2, more than it has.
TEST(StaticAnswer, CloseRewordingNeedsFourFifthsOfTheAnswerTerms) {
  const std::vector<std::pair<size_t, size_t>> cases = {{1, 2}, {2, 2}, {3, 3}, {4, 4},
                                                        {5, 4}, {6, 5}, {10, 8}};
  for (const auto& [terms, overlap] : cases) {
    EXPECT_EQ(close_rewording_required_overlap(terms), overlap) << terms;
  }
}

}  // namespace
}  // namespace kestrane
