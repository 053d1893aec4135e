/*
 * Runs a turn's image search on a background thread and takes over its result without blocking the
 * turn. start_image_search creates a holder shared with the task, which fills in the images and
 * then marks it finished. Capturing copies a finished result into the turn and its trace,
 * publishing captures first and then sends, and finalizing closes the trace for a search that is
 * still running.
 */
#include "backend/server/turn_images.h"

#include <pthread.h>

#include <thread>

#include "backend/common/clock.h"
#include "backend/core/trace_timing.h"
#include "backend/webanswer/grounding_items.h"
#include "backend/webanswer/search_trace.h"
#include "backend/webanswer/web_answer_settings.h"

namespace kestrane {

void start_detached_thread(std::function<void()> task) {
  std::thread([task = std::move(task)] {
    // Linux allows thread names of at most 15 characters; this one has 12.
    pthread_setname_np(pthread_self(), "image search");
    task();
  }).detach();
}

void collect_images(const WebSearchClient& client, const std::string& query, int limit,
                    ImageSearchHolder& holder) noexcept {
  try {
    holder.images = client.search_images_with_stop(
        query, limit, [&holder] { return holder.stop_requested.load(std::memory_order_relaxed); });
  } catch (...) {
    // Every failure means no images; an error must not end the process from this thread.
    holder.images.clear();
  }
  // Reached after success and failure alike, since a holder never finished would look like a
  // search still running.
  holder.finish();
}

void start_collect_images(const BackgroundStarter& starter,
                          std::shared_ptr<const WebSearchClient> client, const std::string& query,
                          int limit, const std::shared_ptr<ImageSearchHolder>& holder) {
  // The task owns its shares of the holder and the client: the turn may be long gone when
  // it ends.
  auto task = [holder, client = std::move(client), query, limit]() noexcept {
    if (client) {
      collect_images(*client, query, limit, *holder);
    } else {
      holder->finish();
    }
  };
  try {
    // Raised only to reach the handler below, so a missing starter ends like one that fails.
    if (!starter) throw std::bad_function_call();
    // A starter that throws must not have started the task, because the handler then writes to the
    // holder from this thread.
    starter(task);
  } catch (...) {
    // No thread to run it on: the turn goes on without images.
    holder->images.clear();
    holder->finish();
  }
}

ServiceableTurnImages::ServiceableTurnImages(BackgroundStarter starter)
    : starter_(std::move(starter)) {}

ServiceableTurnImages::~ServiceableTurnImages() {
  if (holder_) holder_->stop();
}

void ServiceableTurnImages::start_image_search(std::shared_ptr<const WebSearchClient> client,
                                               const std::string& query, Json& search_record) {
  image_trace_ = &search_record;
  TraceTimingStart start = trace_timing_start();
  image_started_ms_ = start.started_ms;
  search_record["image_search_started_at"] = start.started_at;
  search_record["image_search_display_only"] = true;
  search_record["image_search_blocks_answer"] = false;

  holder_ = std::make_shared<ImageSearchHolder>();
  // Without a client or a thread, the holder may already be finished here, and the next capture
  // then takes over an empty list.
  start_collect_images(starter_, std::move(client), query,
                       static_cast<int>(SERVICEABLE_WEB_IMAGE_LIMIT), holder_);
}

bool ServiceableTurnImages::capture_ready_images() {
  // The acquire load pairs with the release store in finish(), which makes the images safe to read
  // without a lock from here on.
  if (!holder_ || !holder_->finished.load(std::memory_order_acquire)) return false;
  // Taking over only once also means that a list emptied by clear_images is not filled again by a
  // later call.
  if (image_captured_) return true;
  const std::vector<SearchImage>& images = holder_->images;
  assistant_images_ = merge_image_results(Json::array(), images, SERVICEABLE_WEB_IMAGE_LIMIT);
  image_captured_ = true;
  if (image_trace_ != nullptr) {
    Json& record = *image_trace_;
    record["image_search_finished_at"] = trace_timestamp();
    // Measured up to this capture, not to the end of the search: one that ended after 300 ms but
    // is first looked at after 900 ms is recorded as about 900.
    record["image_search_elapsed_ms"] = elapsed_ms(image_started_ms_);
    record["image_search_timed_out"] = false;
    Json traced = Json::array();
    for (const SearchImage& image : images) {
      if (traced.size() >= SERVICEABLE_WEB_IMAGE_LIMIT) break;
      traced.push_back(trace_search_image(image));
    }
    record["images"] = std::move(traced);
  }
  return true;
}

bool ServiceableTurnImages::publish_ready_images(const std::function<bool(const Json&)>& send_sse) {
  // Having nothing to send counts as success, so a false result can only come from the send
  // itself.
  if (!capture_ready_images() || image_published_ || assistant_images_.empty()) return true;
  Json event = Json::object();
  event["type"] = "images";
  event["images"] = assistant_images_;
  if (!send_sse(event)) return false;
  image_published_ = true;
  return true;
}

// Captures one last time, so a search that ended since the last look is recorded with its images
// and not as timed out.
void ServiceableTurnImages::finalize_image_trace() {
  if (!holder_) return;
  if (capture_ready_images()) return;
  if (image_trace_ == nullptr) return;
  Json& record = *image_trace_;
  record["image_search_elapsed_ms"] = elapsed_ms(image_started_ms_);
  record["image_search_timed_out"] = true;
  record["images"] = Json::array();
}

}  // namespace kestrane
