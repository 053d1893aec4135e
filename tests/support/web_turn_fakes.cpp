/*
 * Plays the search service, the model and the host of a web turn, so that a test can script what
 * they give back and then read what they were asked. FakeSearch records searches and page reads
 * under its mutex and runs the test's hooks outside it, since page reads may overlap. FakeHost
 * logs its model calls and takes the replies from its ModelScript once that is active, otherwise
 * from outcomes set on the host. Its events go through send_sse, which can play a page that has
 * gone away. FakeHost takes no lock of its own. The free functions at the end build rows and
 * outcomes in fixed shapes.
 */
#include "tests/support/web_turn_fakes.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/core/page_reads.h"
#include "backend/webanswer/search_trace.h"

namespace kestrane::testing {

// Gives a copy made under the lock, so a test can walk it while other threads go on searching.
std::vector<FakeSearch::SearchCall> FakeSearch::search_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return search_calls_;
}

int FakeSearch::image_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return image_calls_;
}

std::vector<SearchResult> FakeSearch::search(const std::string& query, int limit,
                                             bool include_content, int content_attempts) const {
  {
    // Recorded before the hook runs, so a search whose hook throws still counts. The lock ends
    // with this block because the mutex is not recursive: a hook that calls search_calls() would
    // otherwise deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    search_calls_.push_back({query, limit, include_content, content_attempts});
  }
  return on_search ? on_search(query, limit) : std::vector<SearchResult>{};
}

std::vector<SearchImage> FakeSearch::search_images(const std::string& query, int limit) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++image_calls_;
  }
  return on_images ? on_images(query, limit) : std::vector<SearchImage>{};
}

// Replaces on_search with a hook that plays the scripts in order, whatever the query or limit:
// after two scripts the third search finds nothing. Copies of the hook draw from the one shared
// queue, which has no lock, so scripted searches must not overlap.
void FakeSearch::script_searches(std::vector<ScriptedSearch> scripts) {
  auto queue = std::make_shared<std::deque<ScriptedSearch>>(scripts.begin(), scripts.end());
  on_search = [queue](const std::string&, int) {
    if (queue->empty()) return std::vector<SearchResult>{};
    ScriptedSearch next = std::move(queue->front());
    // Removed before error() can throw, so a failing search uses up its script and a retry gets
    // the next one.
    queue->pop_front();
    if (next.error) next.error();
    return next.results;
  };
}

std::vector<FakeSearch::PageCall> FakeSearch::page_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return page_calls_;
}

int FakeSearch::pages_in_flight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pages_in_flight_;
}

int FakeSearch::max_pages_in_flight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_pages_in_flight_;
}

// True once at least `count` reads are in flight together, those already running included; false
// when the timeout passes first. A read that began and ended before the call is not seen here,
// only in max_pages_in_flight().
bool FakeSearch::wait_for_pages_in_flight(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return in_flight_changed_.wait_for(lock, timeout, [&] { return pages_in_flight_ >= count; });
}

bool FakeSearch::can_fetch_page(const std::string& url) const {
  // Qualified, because the plain name would find this method and recurse. The answer is the
  // backend's own, not a scripted one.
  return kestrane::can_fetch_page(url);
}

// Counts the read in, plays the page's script in a fixed order (hook, gate, delay, error, text)
// and counts it out however it ends. A url without an entry in `pages` gets a default PageScript.
std::string FakeSearch::fetch_page_excerpt(const std::string& url, const std::string& query,
                                           const std::string& title) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    page_calls_.push_back({url, query, title});
    // Two overlapping reads take the count from 0 to 2 and the maximum to 2; once both end the
    // count is 0 again and the maximum stays 2.
    max_pages_in_flight_ = std::max(max_pages_in_flight_, ++pages_in_flight_);
  }
  in_flight_changed_.notify_all();
  PageScript script;
  // `pages` is read without the lock, so it must not change while reads are running. The read
  // works on its own copy of the script.
  if (auto found = pages.find(url); found != pages.end()) script = found->second;
  // A destructor does the counting out, so it also happens when the hook or the script's error
  // throws. The count drops before `ended` is set: a test woken by that event no longer finds this
  // read in flight.
  struct Leave {
    const FakeSearch& search;
    const PageScript& script;
    ~Leave() {
      {
        std::lock_guard<std::mutex> lock(search.mutex_);
        --search.pages_in_flight_;
      }
      search.in_flight_changed_.notify_all();
      if (script.ended) script.ended->set();
    }
  } leave{*this, script};
  if (on_page_read) on_page_read(url);
  // The result is ignored: the read goes on when the gate opens or when ten seconds have passed,
  // so a forgotten gate slows a test but does not hang it.
  if (script.gate) script.gate->wait_for(std::chrono::seconds(10));
  if (script.delay.count() > 0) std::this_thread::sleep_for(script.delay);
  if (script.error) script.error();
  return script.text;
}

namespace {

// The names are those of the FakeHost methods that take such a step, so a failure message names
// the call that was made.
const char* kind_name(ModelStep::Kind kind) {
  switch (kind) {
    case ModelStep::Kind::hidden:
      return "run_hidden_model_once";
    case ModelStep::Kind::once:
      return "stream_model_once";
    case ModelStep::Kind::continuations:
      return "stream_model_with_continuations";
  }
  return "?";
}

ModelStep make_step(ModelStep::Kind kind, std::string label, TurnOutcome reply) {
  ModelStep step;
  step.kind = kind;
  step.label = std::move(label);
  step.reply = std::move(reply);
  return step;
}

}  // namespace

ModelStep ModelStep::hidden(std::string label, TurnOutcome reply) {
  return make_step(Kind::hidden, std::move(label), std::move(reply));
}
ModelStep ModelStep::once(std::string label, TurnOutcome reply) {
  return make_step(Kind::once, std::move(label), std::move(reply));
}
ModelStep ModelStep::continuations(std::string label, TurnOutcome reply) {
  return make_step(Kind::continuations, std::move(label), std::move(reply));
}
// This and the setters below return the step itself so that they chain. An expectation left unset
// is not checked by ModelScript::take().
ModelStep& ModelStep::with_system(std::string prompt) {
  system_prompt = std::move(prompt);
  return *this;
}
ModelStep& ModelStep::with_options(Json options) {
  generation_options = std::move(options);
  return *this;
}
// Adds up over several calls, and the prompt must hold every part; equal_to() keeps only its last
// text.
ModelStep& ModelStep::containing(std::string text) {
  prompt_contains.push_back(std::move(text));
  return *this;
}
ModelStep& ModelStep::equal_to(std::string text) {
  prompt_equals = std::move(text);
  return *this;
}

// Turns the script on, and taking the last step does not turn it off: a further model call then
// fails as unscripted instead of falling back to the host's own outcomes.
void ModelScript::add(ModelStep step) {
  active_ = true;
  steps_.push_back(std::move(step));
}

// Uses up the next step, whatever kind of call comes. Mismatches are reported without ending the
// test, so one call can report several and still gets the step's reply.
TurnOutcome ModelScript::take(ModelStep::Kind kind, const std::string& model_text,
                              const std::optional<std::string>& system_prompt,
                              const Json& generation_options) {
  size_t call = ++taken_;
  if (steps_.empty()) {
    // The turn under test still gets an outcome, with empty text and an error, so it can run to
    // its end after the failure.
    ADD_FAILURE() << "model call " << call << " (" << kind_name(kind)
                  << ") is not in the script; prompt:\n"
                  << model_text;
    return Json{{"text", ""}, {"error", "unscripted model call"}};
  }
  // Taken off the queue before `during` runs, so that hook may add steps or make a model call
  // itself without meeting this step again.
  ModelStep step = std::move(steps_.front());
  steps_.pop_front();
  std::string where = "model call " + std::to_string(call) + " (step \"" + step.label + "\")";
  // The std::string on one side makes this compare the text of the names, not two pointers.
  EXPECT_EQ(kind_name(kind), std::string(kind_name(step.kind))) << where << ": wrong kind of call";
  if (step.system_prompt) {
    EXPECT_EQ(system_prompt.value_or("<none>"), *step.system_prompt)
        << where << ": wrong system prompt";
  }
  if (step.generation_options) {
    EXPECT_EQ(generation_options, *step.generation_options)
        << where << ": wrong generation options";
  }
  for (const std::string& part : step.prompt_contains) {
    EXPECT_NE(model_text.find(part), std::string::npos)
        << where << ": the prompt lacks \"" << part << "\"; prompt:\n"
        << model_text;
  }
  if (step.prompt_equals) {
    EXPECT_EQ(model_text, *step.prompt_equals) << where << ": wrong prompt";
  }
  if (step.during) step.during();
  return step.reply;
}

// Reports one failure for each step still queued, so it belongs after the turn has ended; earlier,
// steps yet to come would fail too.
void ModelScript::expect_finished() const {
  for (const ModelStep& step : steps_) {
    ADD_FAILURE() << "scripted model call \"" << step.label << "\" (" << kind_name(step.kind)
                  << ") was never made";
  }
}

FakeHost::FakeHost() = default;

std::vector<std::string> FakeHost::sent_types() const {
  std::vector<std::string> types;
  // An event without a type gives "", which keeps the positions here in line with `sent`.
  for (const Json& event : sent) types.push_back(event.value("type", ""));
  return types;
}

// The packet is the fallback messages, if given, followed by the user text; the chat id and the
// store are ignored.
ContextPacket FakeHost::build_model_context(std::string_view call_type, std::string_view user_text,
                                            std::optional<std::int64_t>, ChatStore*,
                                            const std::vector<ChatMessage>* fallback_completed,
                                            Json* trace, std::string_view stage,
                                            std::string_view model_text) {
  log.push_back("context:" + std::string(stage));
  ContextPacket packet;
  packet.call_type = std::string(call_type);
  if (fallback_completed) packet.messages = *fallback_completed;
  packet.messages.push_back(ChatMessage{"user", std::string(user_text)});
  // Counts the bytes of the user text alone: "hello" after three earlier messages still gives 5.
  packet.approximate_input_chars = static_cast<std::int64_t>(user_text.size());
  if (trace != nullptr && !stage.empty()) trace_context_packet(*trace, stage, packet, model_text);
  return packet;
}

TurnOutcome FakeHost::run_hidden_model_once(const std::vector<ChatMessage>& completed,
                                            const std::string& model_text, bool suppress_tool,
                                            const HiddenRunOptions& options) {
  log.push_back("hidden");
  hidden_calls.push_back({completed, model_text, suppress_tool, options});
  // An active script comes first and leaves hidden_outcomes untouched. Without one the queued
  // outcomes are used in order, and once they run out the model decides against a search.
  if (script.active()) {
    return script.take(ModelStep::Kind::hidden, model_text, options.system_prompt_override,
                       options.generation_options);
  }
  if (hidden_outcomes.empty()) return run_outcome("NO_SEARCH");
  TurnOutcome outcome = hidden_outcomes.front();
  hidden_outcomes.pop_front();
  return outcome;
}

TurnOutcome FakeHost::stream_model_once(const std::vector<ChatMessage>& completed,
                                        const std::string& model_text, bool suppress_tool,
                                        bool stream_output, const Json& generation_options,
                                        const std::optional<std::string>& system_prompt) {
  log.push_back("answer");
  answer_calls.push_back(
      {completed, model_text, suppress_tool, stream_output, generation_options, system_prompt});
  // A scripted call returns here, so during_answer does not run for it; the step's own `during`
  // takes its place. `stream_output` is only recorded: this method sends no chunk.
  if (script.active()) {
    return script.take(ModelStep::Kind::once, model_text, system_prompt, generation_options);
  }
  if (during_answer) during_answer();
  if (answer_outcomes.empty()) return run_outcome("Answer [1].");
  TurnOutcome outcome = answer_outcomes.front();
  answer_outcomes.pop_front();
  return outcome;
}

TurnOutcome FakeHost::stream_model_with_continuations(const std::vector<ChatMessage>&,
                                                      const std::string& model_text,
                                                      bool suppress_tool,
                                                      const ContinuationOptions& options) {
  log.push_back("continuations");
  continuation_calls.push_back(options);
  continuation_suppress_tool.push_back(suppress_tool);
  if (script.active()) {
    // A streamed reply reaches the page as one chunk; a page that is gone stops the run.
    TurnOutcome reply = script.take(ModelStep::Kind::continuations, model_text,
                                    options.system_prompt_override, options.generation_options);
    std::string text = reply.is_object() ? reply.value("text", "") : "";
    // Empty text sends no event, so a page that is gone goes unnoticed then. Otherwise a refused
    // chunk replaces the scripted reply: "Hi" comes back as text with stopped true and emitted
    // false, without the reply's other fields.
    if (options.stream_output && !text.empty() &&
        !send_sse(Json{{"type", "chunk"}, {"content", text}})) {
      return Json{{"text", text},
                  {"stopped", true},
                  {"stop_reason", "client_disconnected"},
                  {"emitted", false}};
    }
    return reply;
  }
  if (continuation_outcome.contains("text") && options.stream_output) {
    // The result of the send is not looked at: without a script, a page that is gone does not
    // change the outcome.
    send_sse(Json{{"type", "chunk"}, {"content", continuation_outcome["text"]}});
  }
  return continuation_outcome;
}

bool FakeHost::send_sse(const Json& payload) {
  // Once fail_send_when has picked a payload the page stays gone: that payload and all later ones
  // are refused, are not added to `sent`, and the hook is not asked again.
  if (!client_gone_ && fail_send_when && fail_send_when(payload)) client_gone_ = true;
  if (client_gone_) return false;
  sent.push_back(payload);
  return true;
}

void FakeHost::finish_search_request_telemetry(Json& trace) {
  // Unless the test has set `telemetry` to an object, the trace is left as it was.
  if (!telemetry.is_object()) return;
  Json record = telemetry;
  // Set on a copy, so `telemetry` stays as the test wrote it; the fixed time lets a trace be
  // compared whole.
  record["finished_at"] = "2026-01-02T03:04:05.678";
  trace["request_telemetry"] = record;
}

Json FakeHost::server_code() const {
  return Json{
      {"commit", "abc"}, {"branch", "main"}, {"dirty", false}, {"status_short", Json::array()}};
}

TurnOutcome run_outcome(const std::string& text, const std::string& finish_reason) {
  TurnOutcome outcome = Json::object();
  outcome["text"] = text;
  outcome["stats"] = Json{{"prompt_tokens", 12},
                          {"generation_tokens", 7},
                          {"generation_tps", 21.5},
                          {"finish_reason", finish_reason}};
  return outcome;
}

std::string web_search_line(const std::string& query) {
  // The separators carry no spaces, so the query cats gives WEB_SEARCH: {"query":"cats"}.
  return "WEB_SEARCH: " + json_dumps(Json{{"query", query}}, {-1, false, false, ",", ":"});
}

TurnOutcome router_search(const std::string& query) {
  TurnOutcome outcome = run_outcome(web_search_line(query));
  // The query stands both in the text and in its own field, so code that reads either one gets the
  // same search.
  outcome["tool_query"] = query;
  return outcome;
}

SearchResult result_row(int n, const std::string& content) {
  std::string id = std::to_string(n);
  return SearchResult{"Title " + id, "https://site" + id + ".example/page", "Snippet number " + id,
                      content.empty() ? "Excerpt text of page " + id : content};
}

std::vector<SearchResult> result_rows(int count) {
  std::vector<SearchResult> rows;
  // Numbered from 1, so three rows end with "Title 3"; a count of zero or less gives none.
  for (int n = 1; n <= count; ++n) rows.push_back(result_row(n));
  return rows;
}

// Its page is on the same site as result_row(n), but at the root instead of that row's path.
SearchImage image_row(int n, const std::string& image_url) {
  std::string id = std::to_string(n);
  return SearchImage{
      "Image " + id, image_url.empty() ? "https://img.example/" + id + ".jpg" : image_url,
      "https://img.example/t" + id + ".jpg", "https://site" + id + ".example/", "site" + id};
}

// The thread is detached, so a test must wait for `done` before anything the task refers to goes
// away. Given several tasks, the first to finish sets it.
BackgroundStarter starter_signalling(std::shared_ptr<Event> done) {
  return [done](std::function<void()> task) {
    std::thread([task = std::move(task), done] {
      task();
      done->set();
    }).detach();
  };
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // A folder that does not exist counts as empty. The entries come in no particular order,
  // subfolders are listed but not entered, and an error while listing throws.
  if (!std::filesystem::is_directory(folder, ec)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    files.push_back(entry.path());
  return files;
}

Json read_json_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  // A file that cannot be opened is parsed as empty text, and only the value is passed on, so a
  // failure has to be noticed from what the value holds.
  return json_loads(buffer.str()).value;
}

}  // namespace kestrane::testing
