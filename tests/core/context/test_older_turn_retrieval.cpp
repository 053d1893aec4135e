/*
 * Follows a user message through the retrieval of older turns from the same chat. The message
 * becomes a quoted full text query, and the hits are then filtered by how many telling tokens they
 * share with it; a scoring pass over the turns themselves serves as the fallback.
 * MessageTokenIndex does the same token work in one pass and must agree with the plain text
 * functions, which serve here as its reference. The closing tests cover the reason codes, the
 * snippet layout and the message that carries summary and snippets to the model.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/text.h"
#include "backend/core/context_text.h"
#include "backend/core/older_turn_retrieval.h"

namespace kestrane {
namespace {

using Turns = std::vector<ThreadContextTurn>;
using Strings = std::vector<std::string>;

// The fixed time shows up again in the expected snippet headers, so changing it here breaks those
// strings.
ThreadContextTurn turn(std::int64_t id, std::string user, std::string assistant = "") {
  return {id, std::move(user), std::move(assistant), "2026-01-02T10:11:12"};
}

// "w<seed>x<i>" for i in [0, n): distinct tokens that share nothing with other seeds.
std::string filler(int seed, int n) {
  std::vector<std::string> words;
  // Each word mixes letters and digits, so the tokenizer drops none of them and n is also the
  // exact number of distinct tokens. The length bonus tests count on that.
  for (int i = 0; i < n; ++i) words.push_back("w" + std::to_string(seed) + "x" + std::to_string(i));
  return join(words, " ");
}

// Keeps the order of the turns, so comparing ids checks the ranking as well as the selection.
std::vector<std::int64_t> ids(const Turns& turns) {
  std::vector<std::int64_t> out;
  for (const auto& t : turns) out.push_back(t.turn_id);
  return out;
}

TEST(ContextFtsQuery, QuotesAndLimitsTerms) {
  std::vector<std::string> words;
  // Two words more than the default limit of 12, so the cut shows. Short words such as "t1"
  // survive because they mix a letter and a digit.
  for (int i = 1; i <= 14; ++i) words.push_back("t" + std::to_string(i));
  const std::string message = join(words, " ");
  std::vector<std::string> quoted;
  for (int i = 1; i <= 12; ++i) quoted.push_back("\"t" + std::to_string(i) + "\"");

  EXPECT_EQ(context_fts_query(message), join(quoted, " OR "));
  const Turns no_turns;
  // A null pointer means no filtering by turns, but a pointer to an empty list means no token has
  // been seen, which leaves no terms.
  EXPECT_EQ(context_fts_query(message, &no_turns), "");
  EXPECT_EQ(context_fts_query("ok?"), "");
  EXPECT_EQ(context_fts_query(message, nullptr, 0), "");
  EXPECT_EQ(context_fts_query(message, nullptr, 2), "\"t1\" OR \"t2\"");
  // Marks inside a token stay inside its quotes.
  EXPECT_EQ(context_fts_query("node.js vs c-sharp"), "\"node.js\" OR \"c-sharp\"");
}

TEST(ContextFtsQuery, ReferenceTurnsKeepOnlySalientSeenTokens) {
  const Turns reference = {turn(1, "alpha and beta"), turn(2, "beta"), turn(3, "beta"),
                           turn(4, "beta gamma")};
  // beta is in 4 of 4 turns (limit 3): too common; delta is never seen.
  EXPECT_EQ(context_fts_query("delta beta gamma alpha", &reference), "\"gamma\" OR \"alpha\"");
}

TEST(MessageTokenIndex, MatchesTheTextLayer) {
  // With five turns the limit is 3. Both beta and gamma occur in four of them, so "alpha beta
  // gamma delta" keeps alpha and delta.
  const Turns reference = {turn(1, "Alpha beta USA", "gamma node.js"), turn(2, "beta gamma"),
                           turn(3, "beta", "gamma delta usa"), turn(4, "beta epsilon"),
                           turn(5, "zeta", "gamma the THE")};
  for (const std::string text : {"alpha beta gamma delta", "usa NODE.JS zeta omega", "", "ok",
                                 "epsilon epsilon", "the USA", "THE the"}) {
    const MessageTokenIndex index(text, reference);
    EXPECT_EQ(index.message_tokens(), context_tokenize(text)) << text;
    EXPECT_EQ(index.salient_tokens(), context_salient_tokens(text, reference, true)) << text;
    // The cut leaves out turn 3 itself, and the counts must be made afresh for turns 1 and 2.
    // There beta and gamma occur twice and pass the limit, while delta is no longer seen, so the
    // first message now gives alpha, beta and gamma.
    const MessageTokenIndex older = index.older_than(3);
    EXPECT_EQ(ids(older.turns()), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(older.salient_tokens(),
              context_salient_tokens(text, Turns(reference.begin(), reference.begin() + 2), true))
        << text;
  }
}

// The one-pass scan must find exactly what context_tokenize finds, on any text.
TEST(MessageTokenIndex, ScanAgreesWithTokenizeOnRandomTexts) {
  // The pieces are glued together without separators, so tokens form across their borders: "Q3",
  // "." and "node" can become one. They mix marks that may stand inside a token, short numbers,
  // capitals and bytes outside ASCII. The plain space fills 5 of the 30 places so that words also
  // end often enough.
  const std::vector<std::string> pieces = {"a",      "B",   "x",   "Q3",  "7",    "42", "123", "_",
                                           "+",      "#",   ".",   "/",   "-",    " ",  "\n",  "é",
                                           "US",     "the", "THE", "e.g", "node", "..", "c#",  "a+",
                                           "\u3000", "mp3", " ",   " ",   " ",    " "};
  std::uint64_t state = 12345;
  auto next = [&] {
    // A fixed seed gives the same texts in each run, so a failure can be repeated. The unsigned
    // product wraps by design, and the shift takes the high bits because the low bits of such a
    // generator repeat after short periods.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(state >> 33);
  };
  auto random_text = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      out += pieces[next() % pieces.size()];
    }
    return out;
  };
  for (int round = 0; round < 400; ++round) {
    const std::string message = random_text(12);
    // Six turns, so that common tokens (in more than three of them) are dropped too.
    Turns turns;
    // Some texts span several 64-byte blocks of the scan.
    for (int k = 1; k <= 6; ++k) {
      // The question has 20 to 110 pieces, as round % 7 runs from 0 to 6, and the answer 4 to 24.
      turns.push_back(turn(k, random_text(20 + round % 7 * 15), random_text(k * 4)));
    }
    const MessageTokenIndex index(message, turns);
    EXPECT_EQ(index.salient_tokens(), context_salient_tokens(message, turns, true)) << message;
    for (const auto& t : turns) {
      const std::string text = context_turn_text(t);
      // A text has at most 134 pieces, so 1000 never cuts the count. The limit of 3 below checks
      // that an early stop reports the limit itself.
      EXPECT_EQ(count_context_tokens(text, 1000), context_tokenize(text).size()) << text;
      EXPECT_EQ(count_context_tokens(text, 3),
                std::min<std::size_t>(3, context_tokenize(text).size()));
    }
  }
}

TEST(FilterContextRetrievalMatches, KeepsHitsWithEnoughOverlapInRankOrder) {
  const Turns reference = {turn(1, "alpha"), turn(2, "beta"), turn(3, "gamma"), turn(4, "zzzz")};
  // The four hits share 1, 2, 1 and 3 query tokens. Turn 2 shares the most but stays behind turn
  // 3, because filtering keeps the given order and does not sort.
  const Turns hits = {turn(9, "alpha only"), turn(3, "gamma beta"), turn(8, "beta"),
                      turn(2, "alpha gamma beta")};
  // Query set {alpha, beta, gamma}: two shared tokens are needed.
  EXPECT_EQ(ids(filter_context_retrieval_matches(hits, "alpha beta gamma", reference)),
            (std::vector<std::int64_t>{3, 2}));
  // Words that no reference turn holds leave an empty query set, and an empty set matches nothing.
  EXPECT_TRUE(filter_context_retrieval_matches(hits, "unseen words", reference).empty());
  EXPECT_TRUE(filter_context_retrieval_matches(hits, "alpha beta gamma", Turns{}).empty());
}

// The sums below are 8 points for a shared token, 6 more when the whole query is covered, and 1
// for each full 50 distinct tokens.
TEST(FallbackRetrieveThreadTurns, ScoresOverlapCoverageAndLength) {
  // 120 distinct tokens holding alpha and beta: 16 + 0 + 2 = 18.
  const ThreadContextTurn two = turn(1, "alpha beta " + filler(1, 118));
  // 30 distinct tokens holding all three: 24 + 6 + 0 = 30.
  const ThreadContextTurn all = turn(2, "alpha beta gamma " + filler(2, 27));
  // Shares one token where three query tokens need two, so it is left out even when there is room
  // for five results.
  const ThreadContextTurn one = turn(3, "gamma " + filler(3, 5));
  const Turns turns = {two, all, one};
  EXPECT_EQ(ids(fallback_retrieve_thread_turns(turns, "alpha beta gamma", 5)),
            (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(ids(fallback_retrieve_thread_turns(turns, "alpha beta gamma", 1)),
            (std::vector<std::int64_t>{2}));
  EXPECT_TRUE(fallback_retrieve_thread_turns(turns, "alpha beta gamma", 0).empty());
  EXPECT_TRUE(fallback_retrieve_thread_turns(turns, "alpha beta gamma", -3).empty());
  EXPECT_TRUE(fallback_retrieve_thread_turns(turns, "nothing seen here", 5).empty());
}

TEST(FallbackRetrieveThreadTurns, LengthBonusStepsAndTiesGoNewerFirst) {
  // Every ranked turn shares alpha and beta (16 points); distinct token counts decide.
  Turns turns = {
      turn(1, "alpha beta " + filler(1, 48)),   // 50 distinct: 17
      turn(2, "alpha beta " + filler(2, 47)),   // 49 distinct: 16 (newer, still after id 1)
      turn(3, "alpha beta " + filler(3, 258)),  // 260 distinct: capped at 200, 20
      turn(4, "alpha beta " + filler(4, 198)),  // 200 distinct: 20, ties with id 3
      turn(5, "alpha beta " + filler(5, 197)),  // 199 distinct: 19
      turn(6, "gamma"),
  };
  // Enough other turns that alpha and beta (in five turns) are not too common.
  for (int i = 0; i < 10; ++i) turns.push_back(turn(100 + i, "other" + std::to_string(i)));
  EXPECT_EQ(ids(fallback_retrieve_thread_turns(turns, "alpha beta gamma", 10)),
            (std::vector<std::int64_t>{4, 3, 5, 1, 2}));
}

TEST(ContextRelevanceReasons, CodesInFixedOrder) {
  // A vague message is no reason by itself: there must be earlier turns for it to follow up on.
  EXPECT_TRUE(context_relevance_reasons("tell me more", Turns{}, "", {}).empty());

  Turns chat;
  for (int i = 1; i <= 20; ++i) chat.push_back(turn(i, filler(i, 3), "answer" + std::to_string(i)));
  EXPECT_EQ(context_relevance_reasons("tell me more", chat, "", {}),
            (Strings{"low_information_followup"}));

  // Salient tokens only in turn 5: outside the 8 newest turns.
  chat[4] = turn(5, "zebra giraffe walrus");
  EXPECT_TRUE(context_relevance_reasons("zebra giraffe walrus please", chat, "", {}).empty());
  // The summary shares zebra and giraffe out of three salient tokens, which meets the need of two;
  // "please" is not counted as no turn holds it. The retrieved turn passed last adds its own code.
  EXPECT_EQ(context_relevance_reasons("zebra giraffe walrus please", chat,
                                      "notes on zebra and giraffe", {chat[4]}),
            (Strings{"summary_topic_overlap", "older_turn_retrieval"}));

  chat[18] = turn(19, "zebra giraffe walrus again");
  EXPECT_EQ(context_relevance_reasons("zebra giraffe walrus please", chat,
                                      "notes on zebra and giraffe", {chat[4]}),
            (Strings{"recent_topic_overlap", "summary_topic_overlap", "older_turn_retrieval"}));
  // Two tokens make the message low in information, yet both occur in turn 19, so the two codes
  // appear together.
  EXPECT_EQ(context_relevance_reasons("zebra walrus?", chat, "", {}),
            (Strings{"low_information_followup", "recent_topic_overlap"}));
}

TEST(FormatContextSnippet, PartLimitsAndLayout) {
  const std::string long_text(1200, 'a');
  struct Case {
    std::int64_t limit;
    std::size_t part;
  };
  // Question and answer each get half the limit, rounded down, but at least 120. So 241 still
  // gives 120, and 242 is the first to give 121.
  for (const Case& c : std::vector<Case>{{100, 120}, {241, 120}, {242, 121}, {1000, 500}}) {
    const std::string snippet = format_context_snippet(turn(3, long_text, long_text), c.limit);
    const std::string part = std::string(c.part, 'a') + "...";
    EXPECT_EQ(snippet,
              "Older turn 3 (2026-01-02T10:11:12):\nUser: " + part + "\nAssistant: " + part)
        << c.limit;
  }
  // With no answer the snippet ends right at the label, without the space that would follow it.
  EXPECT_EQ(format_context_snippet(turn(7, "Hi", ""), 900),
            "Older turn 7 (2026-01-02T10:11:12):\nUser: Hi\nAssistant:");
  EXPECT_EQ(format_context_snippet(turn(8, "  a\n\nb ", "x<|tok|>y"), 900),
            "Older turn 8 (2026-01-02T10:11:12):\nUser: a b\nAssistant: xy");
}

TEST(BuildSyntheticContextMessage, Sections) {
  const std::string summary_head =
      "Conversation summary for continuity. This is context from earlier in the same chat, "
      "not a new user request:";
  const std::string snippet_head =
      "Relevant older same-chat snippets. Use only when helpful for resolving the latest turn:";
  const Turns turns = {turn(2, "Q2", "A2"), turn(5, "Q5", "A5")};
  const std::string snippets =
      "Older turn 2 (2026-01-02T10:11:12):\nUser: Q2\nAssistant: A2\n\n"
      "Older turn 5 (2026-01-02T10:11:12):\nUser: Q5\nAssistant: A5";

  // Blank text counts as no summary, and with no turns either there is no message at all.
  EXPECT_FALSE(build_synthetic_context_message(" \n\t ", {}, 900));
  EXPECT_FALSE(build_synthetic_context_message("", {}, 900));

  auto only_summary = build_synthetic_context_message("  The user plans a trip.\n", {}, 900);
  // Must be an ASSERT: the result may be empty, and the next lines read through it.
  ASSERT_TRUE(only_summary);
  EXPECT_EQ(only_summary->role, "assistant");
  EXPECT_EQ(only_summary->text, summary_head + "\nThe user plans a trip.");

  auto only_turns = build_synthetic_context_message("", turns, 900);
  ASSERT_TRUE(only_turns);
  EXPECT_EQ(only_turns->text, snippet_head + "\n" + snippets);

  auto both = build_synthetic_context_message("Trip notes.", turns, 900);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->role, "assistant");
  // The summary comes first, and an empty line parts it from the snippets. Each section brings its
  // own heading, so either can stand alone as above.
  EXPECT_EQ(both->text, summary_head + "\nTrip notes.\n\n" + snippet_head + "\n" + snippets);
}

}  // namespace
}  // namespace kestrane
