/*
 * Tests the life of chats and their turns in the store: listing, titles, attachments, deletion and
 * the clean-up of empty chats. Time comes from a pinned clock that moves only when a test advances
 * it, so stamps can be compared exactly and chats made without advancing it share one. Tests act
 * through the store's methods and turn to raw() for rows those methods would not write, such as
 * broken JSON, uncleaned titles or old creation times. They then read back through the store to
 * see how it copes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/clock.h"
#include "backend/common/json.h"
#include "backend/common/utf8.h"
#include "tests/core/store/store_fixture.h"

namespace kestrane::testing {
namespace {

using ThreadsTest = StoreTest;

// Keeps the order of the list, so one comparison checks both which chats are listed and how they
// are sorted.
std::vector<std::int64_t> ids(const std::vector<ChatThread>& threads) {
  std::vector<std::int64_t> out;
  for (const auto& t : threads) out.push_back(t.thread_id);
  return out;
}

TEST_F(ThreadsTest, NowIsLocalTimeToTheSecond) {
  const std::string stamp = ChatStore::now();
  // The form is YYYY-MM-DDTHH:MM:SS: 19 characters with the T at index 10. Its fixed width makes
  // text order the same as time order.
  EXPECT_EQ(stamp.size(), 19u);
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(stamp, iso_timestamp_s(pinned_wall_time()));
  // 999 ms stays within the same second only because the pinned time starts on a whole one.
  clock_.advance_ms(999);
  EXPECT_EQ(ChatStore::now(), stamp);  // the fraction is dropped, not rounded
}

TEST_F(ThreadsTest, ListFilterAndOrder) {
  const auto empty = store().create_thread("empty");
  advance_seconds(1);
  const auto busy = store().create_thread("busy");
  store().save_turn(busy, "q", "a");
  // Without an argument only chats that have turns are listed. Naming a chat adds it even when it
  // is empty, as the next check shows.
  EXPECT_EQ(ids(store().list_threads()), (std::vector<std::int64_t>{busy}));
  EXPECT_EQ(ids(store().list_threads(empty)), (std::vector<std::int64_t>{busy, empty}));
  // A named chat that has turns is listed once; id 0 is a real test, not "none".
  EXPECT_EQ(ids(store().list_threads(busy)), (std::vector<std::int64_t>{busy}));
  EXPECT_EQ(ids(store().list_threads(0)), (std::vector<std::int64_t>{busy}));

  // Equal last_updated: higher id first.
  const auto twin = store().create_thread("twin");
  // The clock has not moved since busy was saved, so both chats carry the same last_updated and
  // the id decides.
  store().save_turn(twin, "q", "a");
  EXPECT_EQ(ids(store().list_threads(empty)), (std::vector<std::int64_t>{twin, busy, empty}));

  // A rename moves a chat to the top.
  advance_seconds(5);
  ASSERT_TRUE(store().rename_thread(busy, "renamed"));
  const auto listed = store().list_threads();
  ASSERT_EQ(ids(listed), (std::vector<std::int64_t>{busy, twin}));
  // Created at +1 s and renamed at 1 + 5 = +6 s: a rename moves last_updated and leaves created_at
  // and the turn count alone.
  EXPECT_EQ(
      listed[0],
      (ChatThread{busy, "renamed", iso_timestamp_s(pinned_wall_time() + std::chrono::seconds(1)),
                  iso_timestamp_s(pinned_wall_time() + std::chrono::seconds(6)), 1}));
}

TEST_F(ThreadsTest, CreateAndGet) {
  // The first 80 characters are 60 letters and 20 blanks, and the blanks are kept. Creating a chat
  // only cuts the title, whereas renaming also collapses white space.
  const std::string hundred = std::string(60, 'x') + std::string(40, ' ');  // not trimmed
  // Each letter takes two bytes in UTF-8. The limit counts code points, so 80 letters, or 160
  // bytes, are kept; a cut at 80 bytes would leave only 40.
  const std::string accented = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xc3\xa9";
    return s;
  }();
  struct Case {
    std::string title;
    std::string stored;
  } cases[] = {
      {"", ""},
      {"  two  spaces  ", "  two  spaces  "},
      {hundred, hundred.substr(0, 80)},
      {accented, cp_prefix(accented, 80)},
  };
  for (const auto& c : cases) {
    const auto id = store().create_thread(c.title);
    const auto thread = store().get_thread(id);
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->title, c.stored);
    EXPECT_EQ(thread->message_count, 0);
    EXPECT_EQ(thread->created_at, thread->last_updated);
  }
  // The default title applies only when no title is passed. An explicit empty string is stored as
  // it is, as the first case shows.
  EXPECT_EQ(store().get_thread(store().create_thread())->title, "New conversation");
  EXPECT_FALSE(store().get_thread(12345));
}

TEST_F(ThreadsTest, RenameCollapsesWhiteSpaceAndDropsBidiControls) {
  const auto id = store().create_thread("original");
  // The blank at the end of the third case follows from the order of steps: 79 letters, three
  // blanks and "tail" collapse to 84 characters, and the cut at 80 then keeps one blank that is
  // not trimmed again. In the last case the control between two blanks has to go before
  // collapsing, or both blanks would remain. The mark U+200F is not removed from titles. The
  // literals are split because a hex escape would swallow a following letter such as a or b.
  struct Case {
    std::string title;
    std::string stored;
  } cases[] = {
      {"  first   second\nthird\t ", "first second third"},
      // NO-BREAK SPACE, EM SPACE, LINE SEPARATOR, IDEOGRAPHIC SPACE are white space too.
      {"\xc2\xa0"
       "a\xe2\x80\x83"
       "b\xe2\x80\xa8"
       "c\xe3\x80\x80",
       "a b c"},
      // Cut after collapsing: the 80th character may be the blank.
      {std::string(79, 'w') + "   tail", std::string(79, 'w') + " "},
      {std::string(200, 'z'), std::string(80, 'z')},
      // A right-to-left override would show "fdp.exe" as "exe.pdf".
      {"Invoice \u202efdp.exe\u202c", "Invoice fdp.exe"},
      {"a \u2066 b\u2069 \u200fc", "a b \u200fc"},
  };
  for (const auto& c : cases) {
    // Every case renames the same chat, so each result must not depend on the title that was there
    // before.
    ASSERT_TRUE(store().rename_thread(id, c.title));
    EXPECT_EQ(store().get_thread(id)->title, c.stored);
  }
}

TEST_F(ThreadsTest, BlankRenameWritesNothing) {
  const auto id = store().create_thread("keep me");
  const auto before = *store().get_thread(id);
  // Moves the clock so that an unwanted write would show up as a newer last_updated in the
  // comparison below.
  advance_seconds(30);
  // The last title holds only bidi controls and a blank, so it counts as blank once it has been
  // cleaned.
  for (const char* blank : {"", "   ", " \n\t\r ", "\xe3\x80\x80\xc2\xa0", "\u2066 \u2069\u202e"}) {
    EXPECT_FALSE(store().rename_thread(id, blank));
  }
  EXPECT_EQ(*store().get_thread(id), before);
  // False also means that there is no such chat, so the return value alone does not tell a blank
  // title from a missing chat.
  EXPECT_FALSE(store().rename_thread(id + 100, "no such chat"));
}

// Whatever the file holds (one written before titles were cleaned), no title is read with a
// bidirectional control, and a new chat's title is stored without them.
TEST_F(ThreadsTest, TitlesReadAndCreatedWithoutBidiControls) {
  const auto made = store().create_thread("\u202eMade\u202c");
  const auto old = store().create_thread("plain");
  store().save_turn(old, "q", "a");
  {
    auto conn = raw();
    auto stmt = conn.prepare("UPDATE threads SET title = ? WHERE thread_id = ?");
    // Written past the store, since its own methods would clean the title first.
    stmt.bind(1, std::string("Invoice \u202efdp.exe\u202c \u2067x\u2069")).bind(2, old);
    stmt.run();
    // Reads the column itself, because get_thread() cleans titles too and could not show that the
    // stored one was already clean.
    auto stored = conn.prepare("SELECT title FROM threads WHERE thread_id = ?");
    stored.bind(1, made);
    ASSERT_TRUE(stored.step());
    EXPECT_EQ(stored.column_text(0), "Made");
  }
  EXPECT_EQ(store().get_thread(made)->title, "Made");
  EXPECT_EQ(store().get_thread(old)->title, "Invoice fdp.exe x");
  // The chat made has no turns and must be named to be listed. Both chats have the same
  // last_updated, so the higher id, old, comes first.
  const std::vector<ChatThread> listed = store().list_threads(made);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].title, "Invoice fdp.exe x");
  EXPECT_EQ(listed[1].title, "Made");
}

TEST_F(ThreadsTest, SaveTurnNullColumnsAndSharedTimestamp) {
  const auto id = store().create_thread("t");
  // Puts ten seconds between creating the chat and saving the turn, so last_updated can equal the
  // turn's stamp only if saving moved it.
  advance_seconds(10);
  // Empty lists and an empty query are stored as NULL rather than as "[]" or "", while both texts
  // keep their outer blanks and line breaks.
  const auto turn = store().save_turn(id, "  question  ", "answer\n", {}, {}, "");
  auto conn = raw();
  auto stmt = conn.prepare(
      "SELECT user_message, assistant_response, assistant_images IS NULL, "
      "assistant_sources IS NULL, assistant_search_query IS NULL, timestamp "
      "FROM turns WHERE turn_id = ?");
  stmt.bind(1, turn);
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.column_text(0), "  question  ");
  EXPECT_EQ(stmt.column_text(1), "answer\n");
  EXPECT_EQ(stmt.column_int64(2), 1);
  EXPECT_EQ(stmt.column_int64(3), 1);
  EXPECT_EQ(stmt.column_int64(4), 1);
  const std::string stamp = stmt.column_text(5);
  EXPECT_EQ(stamp, iso_timestamp_s(pinned_wall_time() + std::chrono::seconds(10)));
  const auto thread = store().get_thread(id);
  // The turn and its chat carry the same stamp, so sorting chats by last_updated follows their
  // latest saved turn until a rename moves it.
  EXPECT_EQ(thread->last_updated, stamp);
  EXPECT_EQ(thread->title, "t");
  EXPECT_EQ(thread->message_count, 1);
  EXPECT_EQ(store().load_turns_with_images(id),
            (std::vector<TurnWithAttachments>{{"  question  ", "answer\n", {}, {}, ""}}));
}

TEST_F(ThreadsTest, AttachmentJsonIsByteExact) {
  const auto id = store().create_thread("t");
  // Parsing turns the escapes into real characters, so the escapes in the stored text below come
  // from the writer and not from this input.
  const std::vector<Json> images = {Json::parse(
      R"({"title": "Caf\u00e9 \ud83d\ude00", "image_url": "https://a/b.png", "source": null})")};
  const std::vector<Json> sources = {Json::parse(R"({"number": 1, "title": "x/y", "url": "u"})"),
                                     Json::parse(R"({"number": 2.5, "z": [true, false]})")};
  const auto turn = store().save_turn(id, "q", "a", images, sources, "caf\xc3\xa9 query");
  auto conn = raw();
  auto stmt = conn.prepare(
      "SELECT assistant_images, assistant_sources, assistant_search_query FROM turns "
      "WHERE turn_id = ?");
  stmt.bind(1, turn);
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(
      stmt.column_text(0),
      R"([{"title": "Caf\u00e9 \ud83d\ude00", "image_url": "https://a/b.png", "source": null}])");
  EXPECT_EQ(stmt.column_text(1),
            R"([{"number": 1, "title": "x/y", "url": "u"}, {"number": 2.5, "z": [true, false]}])");
  // The search query is plain text rather than JSON, so it stays in UTF-8 without escapes.
  EXPECT_EQ(stmt.column_text(2), "caf\xc3\xa9 query");
  const auto loaded = store().load_turns_with_images(id);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].images, images);
  EXPECT_EQ(loaded[0].sources, sources);
  EXPECT_EQ(loaded[0].search_query, "caf\xc3\xa9 query");
}

// The decoders are static and need no store. NULL, an empty string, text that does not parse and
// JSON that is not an array all give empty lists. Inside an array, images keep objects and turn a
// string into an object with image_url, even an empty string, while sources keep objects only. So
// an array of a link, an object and 3 gives two images and one source.
TEST(DecodeAttachments, Rules) {
  const Json obj = Json::parse(R"({"b": 1, "a": 2})");
  const Json url_only = Json{{"image_url", "http://x/i.png"}};
  const Json empty_url = Json{{"image_url", ""}};
  struct Case {
    std::optional<std::string> raw;
    std::vector<Json> images;
    std::vector<Json> sources;
  } cases[] = {
      {std::nullopt, {}, {}},
      {"", {}, {}},
      {"not json", {}, {}},
      {"[1, 2", {}, {}},
      {R"({"image_url": "x"})", {}, {}},
      {R"("http://x/i.png")", {}, {}},
      {"null", {}, {}},
      {R"(["http://x/i.png", {"b": 1, "a": 2}, 3])", {url_only, obj}, {obj}},
      {R"(["", null, true, [1], {"b": 1, "a": 2}])", {empty_url, obj}, {obj}},
      {R"( [ {"b": 1, "a": 2} ] )", {obj}, {obj}},
  };
  for (const auto& c : cases) {
    const std::string label = c.raw.value_or("<NULL>");
    EXPECT_EQ(ChatStore::decode_images(c.raw), c.images) << label;
    EXPECT_EQ(ChatStore::decode_sources(c.raw), c.sources) << label;
  }
  // Key order survives.
  EXPECT_EQ(ChatStore::decode_sources(R"([{"b": 1, "a": 2}])")[0].dump(), R"({"b":1,"a":2})");
}

TEST_F(ThreadsTest, BadJsonInARowNeverBreaksALoad) {
  const auto id = store().create_thread("t");
  const auto turn = store().save_turn(id, "q", "a");
  {
    auto conn = raw();
    auto stmt = conn.prepare(
        "UPDATE turns SET assistant_images = ?, assistant_sources = ? WHERE turn_id = ?");
    // The first value is cut off after a brace; the second holds a number too large for a double
    // and an object that is never closed.
    stmt.bind(1, std::string_view("{broken"))
        .bind(2, std::string_view("[\"x\", 1e999, {"))
        .bind(3, turn);
    stmt.run();
  }
  const auto turns = store().load_turns_with_images(id);
  // Only the attachments are lost: the turn itself still loads.
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_TRUE(turns[0].images.empty());
  EXPECT_TRUE(turns[0].sources.empty());
}

// Links stored with bidirectional controls (by a build that kept them, or that kept the
// implicit marks) are read back with them percent-encoded; other members are read as they
// were.
TEST_F(ThreadsTest, StoredLinksComeBackWithBidiControlsEncoded) {
  const auto id = store().create_thread("t");
  const auto turn = store().save_turn(id, "q", "a");
  // Mixes both stored forms, bare link strings and objects. U+200E, U+200F and U+061C are the
  // implicit marks; the other controls are embeddings, overrides and isolates.
  const Json images = Json::array({"https://i.test/\u202e.png",
                                   Json{{"image_url", "https://i.test/\u2066"},
                                        {"thumbnail_url", "https://t.test/\u202b"},
                                        {"origin_url", "https://p.test/\u2069"}},
                                   "https://i.test/\u200e.png",
                                   Json{{"image_url", "https://i.test/\u061c"},
                                        {"thumbnail_url", "https://t.test/\u200f"},
                                        {"origin_url", "https://p.test/\u0627\u061c"}}});
  // The second url is a number and has to pass through unchanged, so the encoding must check for a
  // string first.
  const Json sources = Json::array({Json{{"number", 1}, {"url", "https://s.test/\u202e/fdp.exe"}},
                                    Json{{"number", 2}, {"url", 7}},
                                    Json{{"number", 3}, {"url", "https://s.test/?q=\u200f"}}});
  {
    auto conn = raw();
    auto stmt = conn.prepare(
        "UPDATE turns SET assistant_images = ?, assistant_sources = ? WHERE turn_id = ?");
    stmt.bind(1, json_dumps(images)).bind(2, json_dumps(sources)).bind(3, turn);
    stmt.run();
  }
  const auto turns = store().load_turns_with_images(id);
  ASSERT_EQ(turns.size(), 1u);
  // Each control becomes its UTF-8 bytes in percent form: U+202E is E2 80 AE and gives %E2%80%AE,
  // while U+061C has two bytes and gives %D8%9C. The Arabic letter U+0627 is not a control and
  // stays. Bare strings come back wrapped in an object.
  EXPECT_EQ(turns[0].images,
            (std::vector<Json>{Json{{"image_url", "https://i.test/%E2%80%AE.png"}},
                               Json{{"image_url", "https://i.test/%E2%81%A6"},
                                    {"thumbnail_url", "https://t.test/%E2%80%AB"},
                                    {"origin_url", "https://p.test/%E2%81%A9"}},
                               Json{{"image_url", "https://i.test/%E2%80%8E.png"}},
                               Json{{"image_url", "https://i.test/%D8%9C"},
                                    {"thumbnail_url", "https://t.test/%E2%80%8F"},
                                    {"origin_url", "https://p.test/\u0627%D8%9C"}}}));
  EXPECT_EQ(turns[0].sources,
            (std::vector<Json>{Json{{"number", 1}, {"url", "https://s.test/%E2%80%AE/fdp.exe"}},
                               Json{{"number", 2}, {"url", 7}},
                               Json{{"number", 3}, {"url", "https://s.test/?q=%E2%80%8F"}}}));
}

TEST_F(ThreadsTest, LoadTurnsOrderAndMissingChat) {
  const auto id = store().create_thread("t");
  store().save_turn(id, "1", "a");
  store().save_turn(id, "2", "b");  // same second: by id
  advance_seconds(1);
  store().save_turn(id, "3", "c");
  EXPECT_EQ(store().load_turns(id), (std::vector<TurnPair>{{"1", "a"}, {"2", "b"}, {"3", "c"}}));
  // A missing chat gives an empty list rather than an error, just like a chat without turns.
  EXPECT_TRUE(store().load_turns(999).empty());
  EXPECT_TRUE(store().load_turns_with_images(999).empty());
}

TEST_F(ThreadsTest, DeleteCascadesIntoTurnsSummaryAndIndex) {
  const auto gone = store().create_thread("gone");
  const auto kept = store().create_thread("kept");
  store().save_turn(gone, "shared word", "x");
  store().save_turn(gone, "other", "y");
  store().save_turn(kept, "shared word", "z");
  store().upsert_thread_context(gone, "summary", 2);
  EXPECT_TRUE(store().delete_thread(gone));
  // Deleting again returns false, so true means that this call removed the chat.
  EXPECT_FALSE(store().delete_thread(gone));
  EXPECT_FALSE(store().get_thread(gone));
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns"), 1);
  // A virtual table cannot have foreign keys, so the cascade from threads does not reach the index
  // by itself. Its rows have to be removed along with the turns, or searches would keep matching
  // deleted text.
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns_fts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM thread_context"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns_fts WHERE turns_fts MATCH 'shared'"), 1);
}

TEST_F(ThreadsTest, DeleteIfEmptySparesAChatWithTurns) {
  const auto empty = store().create_thread("empty");
  const auto used = store().create_thread("used");
  store().save_turn(used, "question", "answer");
  EXPECT_TRUE(store().delete_thread_if_empty(empty));
  EXPECT_FALSE(store().delete_thread_if_empty(empty));
  // False covers both a chat that has turns and, as in the line before, one that no longer exists.
  EXPECT_FALSE(store().delete_thread_if_empty(used));
  EXPECT_FALSE(store().get_thread(empty));
  EXPECT_EQ(store().get_thread(used)->message_count, 1);
}

// A turn saved into a chat that another connection deleted meanwhile: an error that says
// so, not the foreign-key failure underneath, and nothing stored.
TEST_F(ThreadsTest, SavingIntoADeletedChatSaysTheChatWasDeleted) {
  const auto id = store().create_thread_for_turn();
  {
    // A second store on the same file, closed again at the end of the block, plays the other
    // connection.
    ChatStore other(db_path());
    ASSERT_TRUE(other.delete_thread(id));
  }
  try {
    store().save_turn(id, "question", "answer");
    // Without this the test would pass if save_turn() did not throw at all. An exception of
    // another type is not caught here and fails the test as well.
    FAIL() << "saved into a deleted chat";
  } catch (const ChatDeletedError& error) {
    EXPECT_EQ(error.type_name(), "ChatDeletedError");
    EXPECT_EQ(error.message(),
              "This chat was deleted while its answer was being written, so the answer was not "
              "saved.");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), 0);
  // The store goes on as before.
  const auto next = store().create_thread();
  EXPECT_GT(store().save_turn(next, "question", "answer"), 0);
}

// Chats made for a turn are told apart from the empty chats a user asks for: only those
// whose turn never came are taken by delete_threads_awaiting_turn, whatever their age.
TEST_F(ThreadsTest, ChatsAwaitingTheirTurnAreToldApartFromChatsTheUserMade) {
  // The four chats cover each mix of made for a turn or by the user, and with or without a turn.
  // Only this one is both made for a turn and still empty.
  const auto left = store().create_thread_for_turn();
  const auto asked_for = store().create_thread();
  const auto answered = store().create_thread_for_turn();
  store().save_turn(answered, "question", "answer");
  const auto user_chat_answered = store().create_thread();
  store().save_turn(user_chat_answered, "question", "answer");
  // The title is the same default as for a chat the user asked for, so it cannot tell them apart;
  // the row in threads_awaiting_turn does.
  EXPECT_EQ(store().get_thread(left)->title, "New conversation");
  // Two chats were made for a turn, but saving into answered removed its mark, which leaves one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads_awaiting_turn"), 1);

  EXPECT_EQ(store().delete_threads_awaiting_turn(), 1);
  EXPECT_FALSE(store().get_thread(left));
  EXPECT_TRUE(store().get_thread(asked_for));
  EXPECT_TRUE(store().get_thread(answered));
  EXPECT_TRUE(store().get_thread(user_chat_answered));
  EXPECT_EQ(store().delete_threads_awaiting_turn(), 0);
  // Deleting a chat takes its mark along.
  const auto deleted = store().create_thread_for_turn();
  ASSERT_TRUE(store().delete_thread(deleted));
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads_awaiting_turn"), 0);
}

TEST_F(ThreadsTest, DeleteThreadsIfEmptyTakesOnlyTheEmptyOnes) {
  std::vector<std::int64_t> given;
  for (int i = 0; i < 1201; ++i) given.push_back(store().create_thread());
  // The used chat sits in the middle, with 600 empty ones on either side, so the deletion has to
  // skip it and carry on.
  store().save_turn(given[600], "question", "answer");
  const auto other = store().create_thread();
  given.push_back(987654);  // no such chat
  // 1201 chats less the one with a turn make 1200. The unknown id neither fails nor counts.
  EXPECT_EQ(store().delete_threads_if_empty(given), 1200);
  // The chat other is empty too but was not in the list, so it survives. It is named here because
  // an empty chat would otherwise not be listed.
  EXPECT_EQ(ids(store().list_threads(other)), (std::vector<std::int64_t>{other, given[600]}));
  EXPECT_EQ(store().delete_threads_if_empty({}), 0);
}

TEST_F(ThreadsTest, IdsAreNeverReused) {
  const auto a = store().create_thread("a");
  const auto b = store().create_thread("b");
  const auto turn = store().save_turn(b, "q", "a");
  ASSERT_TRUE(store().delete_thread(b));
  // Reopening shows that the highest id used is kept in the file and not just in memory. SQLite's
  // default would take the largest id present plus one and give b's id to c, and the same for the
  // turn that was deleted with it.
  reopen();
  const auto c = store().create_thread("c");
  EXPECT_GT(c, b);
  EXPECT_GT(b, a);
  EXPECT_GT(store().save_turn(c, "q", "a"), turn);
}

class CleanupTest : public StoreTest {
 protected:
  // The store stamps new chats with the current time, so the age is set afterwards with SQL. Only
  // created_at changes; last_updated stays at the present, so the tests also show which of the two
  // decides the age.
  std::int64_t thread_created(const std::string& created_at) {
    const auto id = store().create_thread("t");
    auto conn = raw();
    auto stmt = conn.prepare("UPDATE threads SET created_at = ? WHERE thread_id = ?");
    stmt.bind(1, created_at).bind(2, id);
    stmt.run();
    return id;
  }
  // Counts back from the pinned start time, which is the present only as long as the test does not
  // advance the clock.
  std::string ago(int seconds) {
    return iso_timestamp_s(pinned_wall_time() - std::chrono::seconds(seconds));
  }
  bool exists(std::int64_t id) { return store().get_thread(id).has_value(); }
};

TEST_F(CleanupTest, AgeRules) {
  // 59 minutes are 3540 s, just short of the default minimum age. The next chat is exactly 3600 s
  // old and is deleted, so an age equal to the limit counts as old enough.
  const auto fresh = thread_created(ago(59 * 60));
  const auto hour_old = thread_created(ago(3600));
  const auto old = thread_created(ago(86400));
  const auto spared = thread_created(ago(86400));
  const auto unparseable = thread_created("yesterday-ish");
  const auto with_turn = thread_created(ago(86400));
  store().save_turn(with_turn, "q", "a");
  // The two deleted are hour_old and old. The chat spared is as old as old but is passed as the
  // one to keep, and a stamp that cannot be read keeps its chat at the default age.
  EXPECT_EQ(store().cleanup_empty_threads(spared), 2);
  EXPECT_TRUE(exists(fresh));
  EXPECT_FALSE(exists(hour_old));
  EXPECT_FALSE(exists(old));
  EXPECT_TRUE(exists(spared));
  EXPECT_TRUE(exists(unparseable));
  EXPECT_TRUE(exists(with_turn));
  // Nothing left to do: 0, nothing written.
  EXPECT_EQ(store().cleanup_empty_threads(spared), 0);
  // min_age 0 takes every empty chat that is not spared, unparseable stamp included.
  EXPECT_EQ(store().cleanup_empty_threads(std::nullopt, 0), 3);
  // The three just taken were fresh, spared and unparseable. A chat with a turn is kept even at a
  // minimum age of 0.
  EXPECT_TRUE(exists(with_turn));
  EXPECT_EQ(ids(store().list_threads()), (std::vector<std::int64_t>{with_turn}));
}

TEST_F(CleanupTest, StampForms) {
  // Stamps are cut or altered from one two hours old, so each readable form is past the limit: 16
  // characters end at the minutes, 10 at the date. A stamp that is no real date, lies ahead or is
  // empty leaves the chat in place.
  struct Case {
    std::string created_at;
    bool deleted;
  } cases[] = {
      {ago(7200).replace(10, 1, " "), true},  // blank separator
      {ago(7200) + ".123456", true},
      {ago(7200).substr(0, 16), true},  // no seconds
      {ago(7200).substr(0, 10), true},  // date only: midnight, long ago
      {"2026-02-30T00:00:00", false},   // no such day
      {"2099-01-01T00:00:00", false},   // in the future
      {"", false},
  };
  for (const auto& c : cases) {
    const auto id = thread_created(c.created_at);
    EXPECT_EQ(store().cleanup_empty_threads(), c.deleted ? 1 : 0) << c.created_at;
    EXPECT_EQ(exists(id), !c.deleted) << c.created_at;
    // Removes the chats that clean-up left, so each case starts without any from earlier ones.
    if (exists(id)) store().delete_thread(id);
  }
}

}  // namespace
}  // namespace kestrane::testing
