#include "backend/server/chat_routes.h"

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

// A chat being loaded takes memory in proportion to its length until its answer is encoded;
// only this many at once, however many clients ask together. The rest wait their turn, each
// for loads that take a moment, never for a client.
constexpr std::ptrdiff_t CHAT_LOADS_AT_ONCE = 4;
std::counting_semaphore<CHAT_LOADS_AT_ONCE> chat_loads(CHAT_LOADS_AT_ONCE);

class ChatLoadTurn {
 public:
  ChatLoadTurn() { chat_loads.acquire(); }
  ~ChatLoadTurn() { chat_loads.release(); }
  ChatLoadTurn(const ChatLoadTurn&) = delete;
  ChatLoadTurn& operator=(const ChatLoadTurn&) = delete;
};

Json invalid_chat_id() { return Json{{"error", "Invalid chat id"}}; }
Json chat_not_found() { return Json{{"error", "Chat not found"}}; }

}  // namespace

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
  auto store = handler.state.open_store();
  store->cleanup_empty_threads(current_id);
  Json chats = Json::array();
  for (const ChatThread& thread : store->list_threads(current_id)) {
    chats.push_back(thread_to_dict(thread));
  }
  store->close();
  json_response(handler, Json{{"chats", std::move(chats)}});
}

void handle_new_chat(GemmaWebHandler& handler) {
  auto store = handler.state.open_store();
  std::int64_t thread_id = store->create_thread();
  store->cleanup_empty_threads(thread_id);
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
  ChatLoadTurn turn;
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
