/*
 * Feeds a queue of keys and waits to the code that reads the terminal, and records what that code
 * calls. A wait at the front of the queue blocks the steps behind it, and each read polls it once.
 */
#include "tests/support/scripted_terminal.h"

#include <stdexcept>

#include "backend/common/utf8.h"

namespace kestrane::testing {

void ScriptedTerminal::push_text(const std::string& utf8) {
  for (char32_t cp : to_u32(utf8)) push(Key::character(cp));
}

void ScriptedTerminal::start() {
  // Recorded before the hook runs, so a start that throws still shows in the record.
  calls.push_back("start");
  if (on_start) on_start();
}

void ScriptedTerminal::stop() noexcept {
  calls.push_back("stop");
  ++stops;
}

void ScriptedTerminal::refresh() {
  calls.push_back("refresh");
  if (on_refresh) on_refresh();
}

Key ScriptedTerminal::read_key() {
  ++reads;
  if (steps_.empty()) throw std::runtime_error("the key script ran out");
  if (Key* key = std::get_if<Key>(&steps_.front())) {
    Key next = *key;
    steps_.pop_front();
    return next;
  }
  auto& wait = std::get<Wait>(steps_.front());
  const auto now = std::chrono::steady_clock::now();
  // The zero time point means that no deadline is set. The first poll of a wait sets one, and
  // success clears it for the next wait.
  if (wait_deadline_ == std::chrono::steady_clock::time_point{}) {
    wait_deadline_ = now + std::chrono::seconds(20);
  }
  if (wait()) {
    steps_.pop_front();
    wait_deadline_ = {};
  } else if (now > wait_deadline_) {
    throw std::runtime_error("a scripted wait never came true");
  }
  // The read that finds the wait fulfilled also reports no key; the following read gets the next
  // step.
  return Key::none();
}

}  // namespace kestrane::testing
