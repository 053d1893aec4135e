#pragma once
// A Terminal for tests: keys come from a script, drawing is recorded, and a step can wait
// for a condition (checked on the interface thread, each read) before the next key.

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "backend/terminal/terminal.h"

namespace kestrane::testing {

class ScriptedTerminal : public Terminal {
 public:
  // Until it returns true the read reports no key; it may block (e.g. on a queue) but
  // must return within a test's patience.
  using Wait = std::function<bool()>;
  using Step = std::variant<Key, Wait>;

  void push(Key key) { steps_.emplace_back(std::in_place_type<Key>, key); }
  void push_text(const std::string& utf8);
  void push_wait(Wait wait) { steps_.push_back(std::move(wait)); }
  // Thrown from the matching call, to show what a failing screen does.
  std::function<void()> on_start;
  std::function<void()> on_refresh;
  // What interrupt_pending() reports (none: false); called from any thread.
  std::function<bool()> on_interrupt_pending;

  // --- records ---
  std::vector<std::string> calls;  // "start", "stop", "init_colors", "cursor 1", "key_wait 50", ...
  std::vector<std::string> written;  // texts of write() since the last erase()
  int reads = 0;
  int stops = 0;

  // --- Terminal ---
  void start() override;
  void stop() noexcept override;
  void init_colors() override { calls.push_back("init_colors"); }
  void set_cursor_visibility(int level) override {
    calls.push_back("cursor " + std::to_string(level));
  }
  void set_key_wait_ms(int ms) override { calls.push_back("key_wait " + std::to_string(ms)); }
  std::pair<int, int> size() const override { return {24, 80}; }
  void erase() override { written.clear(); }
  void write(int, int, std::string_view text, TextStyle) override { written.emplace_back(text); }
  void move_cursor(int, int) override {}
  void refresh() override;
  // The next scripted key; an exhausted script throws, so a broken test cannot spin forever.
  Key read_key() override;
  bool interrupt_pending() const override { return on_interrupt_pending && on_interrupt_pending(); }

 private:
  std::deque<Step> steps_;
  std::chrono::steady_clock::time_point wait_deadline_{};
};

}  // namespace kestrane::testing
