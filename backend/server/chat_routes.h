#pragma once
// The chat list, new chat, load and delete routes over the chat store. Each request opens
// its own store connection and closes it whatever happens; listing and creating also prune
// chats that were started but never received a turn.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"
#include "backend/core/chat_records.h"
#include "backend/core/chat_store.h"

namespace kestrane {

class GemmaWebHandler;

// Loading a chat or listing the chats takes memory in proportion to its length until its
// answer is encoded: only this many are built at once, however many clients ask together.
constexpr std::ptrdiff_t CHAT_ANSWERS_AT_ONCE = 4;

// One of those builds, from before the store is read until the answer is handed to the
// connection. The rest wait their turn, each for builds that take a moment, never for a
// client.
class ChatAnswerSlot {
 public:
  ChatAnswerSlot();  // waits for a free slot
  ~ChatAnswerSlot();
  ChatAnswerSlot(const ChatAnswerSlot&) = delete;
  ChatAnswerSlot& operator=(const ChatAnswerSlot&) = delete;

  // Requests waiting for a slot now.
  static size_t waiting();
};

// {"thread_id", "title", "created_at", "last_updated", "message_count"}
Json thread_to_dict(const ChatThread& thread);

// The chat's saved turns as model messages, oldest first; an answer that cleans to nothing
// leaves its assistant message out.
std::vector<ChatMessage> load_completed(ChatStore& store, std::int64_t thread_id);

// "current" of a query text: the first value, read only when it is all ASCII digits and fits.
std::optional<std::int64_t> current_chat_id_from_query(std::string_view query);

void handle_list_chats(GemmaWebHandler& handler, std::optional<std::int64_t> current_id);
void handle_new_chat(GemmaWebHandler& handler);
void handle_load_chat(GemmaWebHandler& handler, const std::string& path);
void handle_delete_chat(GemmaWebHandler& handler, const std::string& path);

}  // namespace kestrane
