#include "backend/server/chat_routes.h"

#include <atomic>
#include <semaphore>

#include "backend/common/url_codec.h"
#include "backend/hygiene/control_tokens.h"
#include "backend/server/app_state.h"
#include "backend/server/gemma_web_handler.h"
#include "backend/server/json_io.h"

namespace kestrane {
namespace {

// Takes the turn's texts over rather than copying them: a long chat is held once.
Json turn_to_dict(TurnWithAttachments&& turn) {
  Json out = Json::object();
  out["user_message"] = std::move(turn.user_message);
  out["assistant_response"] = std::move(turn.assistant_response);
  out["assistant_images"] = Json(std::move(turn.images));
  out["assistant_sources"] = Json(std::move(turn.sources));
  out["assistant_search_query"] = std::move(turn.search_query);
  return out;
}

std::counting_semaphore<CHAT_ANSWERS_AT_ONCE> chat_answer_slots(CHAT_ANSWERS_AT_ONCE);
std::atomic<size_t> chat_answers_waiting{0};

// {"chats": [...]} as json_dumps writes it, one chat at a time: the list is held as text
// only, never also as a JSON tree.
std::string chat_list_text(const std::vector<ChatThread>& threads) {
  std::string text = "{\"chats\": [";
  for (size_t i = 0; i < threads.size(); ++i) {
    if (i > 0) text += ", ";
    text += json_dumps(thread_to_dict(threads[i]));
  }
  text += "]}";
  return text;
}

Json invalid_chat_id() { return Json{{"error", "Invalid chat id"}}; }
Json chat_not_found() { return Json{{"error", "Chat not found"}}; }

}  // namespace

ChatAnswerSlot::ChatAnswerSlot() {
  if (chat_answer_slots.try_acquire()) return;
  chat_answers_waiting.fetch_add(1);
  chat_answer_slots.acquire();
  chat_answers_waiting.fetch_sub(1);
}

ChatAnswerSlot::~ChatAnswerSlot() { chat_answer_slots.release(); }

size_t ChatAnswerSlot::waiting() { return chat_answers_waiting.load(); }

Json thread_to_dict(const ChatThread& thread) {
  Json out = Json::object();
  out["thread_id"] = thread.thread_id;
  out["title"] = thread.title;
  out["created_at"] = thread.created_at;
  out["last_updated"] = thread.last_updated;
  out["message_count"] = thread.message_count;
  return out;
}

std::vector<ChatMessage> load_completed(ChatStore& store, std::int64_t thread_id) {
  std::vector<ChatMessage> messages;
  for (const TurnPair& turn : store.load_turns(thread_id)) {
    messages.push_back({"user", turn.user_message});
    std::string answer = clean_for_history(turn.assistant_response);
    if (!answer.empty()) messages.push_back({"assistant", answer});
  }
  return messages;
}

std::optional<std::int64_t> current_chat_id_from_query(std::string_view query) {
  for (const auto& [name, value] : parse_query_pairs(query)) {
    if (name != "current") continue;
    // Only the first value counts, whatever it holds.
    return ascii_digits_value(value);
  }
  return std::nullopt;
}

void handle_list_chats(GemmaWebHandler& handler, std::optional<std::int64_t> current_id) {
  ChatAnswerSlot slot;
  std::string answer;
  {
    auto store = handler.state.open_store();
    // The list never holds a chat the housekeeping may delete (an empty one other than the
    // current), so it is read first: a database that refuses the housekeeping still answers
    // with it, and one that cannot even be read fails the list after a single busy wait.
    std::vector<ChatThread> threads = store->list_threads(current_id);
    handler.state.clean_up_empty_chats(*store, current_id);
    store->close();
    answer = chat_list_text(threads);
  }
  json_text_response(handler, std::move(answer));
}

void handle_new_chat(GemmaWebHandler& handler) {
  auto store = handler.state.open_store();
  std::int64_t thread_id = store->create_thread();
  store->try_cleanup_empty_threads(thread_id);
  std::optional<ChatThread> thread = store->get_thread(thread_id);
  store->close();
  if (!thread) throw std::runtime_error("the new chat " + std::to_string(thread_id) + " vanished");
  json_response(handler, Json{{"chat", thread_to_dict(*thread)}});
}

void handle_load_chat(GemmaWebHandler& handler, const std::string& path) {
  std::optional<std::int64_t> thread_id = thread_id_from_path(path);
  if (!thread_id && !path_ends_in_digits(path)) {
    json_response(handler, invalid_chat_id(), 400);
    return;
  }
  if (!thread_id) {
    json_response(handler, chat_not_found(), 404);
    return;
  }
  ChatAnswerSlot slot;
  auto store = handler.state.open_store();
  std::optional<ChatThread> thread = store->get_thread(*thread_id);
  if (!thread) {
    store->close();
    json_response(handler, chat_not_found(), 404);
    return;
  }
  Json turns = Json::array();
  for (TurnWithAttachments& loaded : store->load_turns_with_images(*thread_id)) {
    turns.push_back(turn_to_dict(std::move(loaded)));
  }
  store->close();
  Json answer = Json::object();
  answer["chat"] = thread_to_dict(*thread);
  answer["turns"] = std::move(turns);
  json_response(handler, answer);
}

void handle_delete_chat(GemmaWebHandler& handler, const std::string& path) {
  std::optional<std::int64_t> thread_id = thread_id_from_path(path);
  if (!thread_id && !path_ends_in_digits(path)) {
    json_response(handler, invalid_chat_id(), 400);
    return;
  }
  if (!thread_id) {
    json_response(handler, Json{{"deleted", false}});
    return;
  }
  auto store = handler.state.open_store();
  bool deleted = store->delete_thread(*thread_id);
  store->close();
  json_response(handler, Json{{"deleted", deleted}});
}

}  // namespace kestrane
