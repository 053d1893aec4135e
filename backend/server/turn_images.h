#pragma once
// The image search of a default-controller web turn: it runs on a background thread beside
// the web search and the grounded answer, is looked at only at fixed points of the turn
// without ever waiting, and its images are sent at most once as one "images" event. A search
// still running when the turn ends is stopped and abandoned; it keeps its own share of the
// holder and of the search client, so it never touches the finished turn.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/common/blocking_queue.h"
#include "backend/common/json.h"
#include "backend/core/search_types.h"
#include "backend/core/web_search.h"

namespace kestrane {

// What the image thread fills: the images, then `finished` (release), read by the turn
// only after it saw `finished` (acquire) or `completed` (for a caller that waits). The turn
// sets `stop_requested` once nobody will read the images, which ends the search's lookup or
// transfer.
struct ImageSearchHolder {
  std::vector<SearchImage> images;
  std::atomic<bool> finished{false};
  std::atomic<bool> stop_requested{false};
  Event completed;

  // Called once, after `images` holds the final list.
  void finish() {
    finished.store(true, std::memory_order_release);
    completed.set();
  }
  void stop() { stop_requested.store(true, std::memory_order_relaxed); }
};

// Starts a task in the background and returns at once; the task must never be waited for.
using BackgroundStarter = std::function<void(std::function<void()> task)>;
// A detached thread per task, named "image search".
void start_detached_thread(std::function<void()> task);

// The image thread's body: the client's images for the query, or none when the search
// fails in any way or is stopped (the thread never lets an error out).
void collect_images(const WebSearchClient& client, const std::string& query, int limit,
                    ImageSearchHolder& holder) noexcept;
// Starts collect_images in the background. The task owns its shares of the holder and the
// client, so the caller may abandon it; without a client, or when no task can be started,
// the holder is finished at once with no images.
void start_collect_images(const BackgroundStarter& starter,
                          std::shared_ptr<const WebSearchClient> client, const std::string& query,
                          int limit, const std::shared_ptr<ImageSearchHolder>& holder);

class ServiceableTurnImages {
 public:
  explicit ServiceableTurnImages(BackgroundStarter starter = start_detached_thread);
  // Stops a search still running: the turn is over, whatever ended it.
  ~ServiceableTurnImages();
  ServiceableTurnImages(const ServiceableTurnImages&) = delete;
  ServiceableTurnImages& operator=(const ServiceableTurnImages&) = delete;

  // Links the turn's search record (which must stay at the same address for the rest of
  // the turn), stamps its image keys and starts the search for `query`.
  void start_image_search(std::shared_ptr<const WebSearchClient> client, const std::string& query,
                          Json& search_record);
  // True once the search has ended and its result is taken over (done once).
  bool capture_ready_images();
  // Sends the images once they are captured, not yet sent and not empty. False only when
  // that send failed because the client is gone.
  bool publish_ready_images(const std::function<bool(const Json&)>& send_sse);
  // At the end of the turn: a search still running is recorded as timed out.
  void finalize_image_trace();

  // Set by the controller once the evidence packet holds a record.
  bool image_eligible = false;

  bool started() const { return holder_ != nullptr; }
  bool captured() const { return image_captured_; }
  bool published() const { return image_published_; }
  // The ImageRow list the turn shows and returns.
  const Json& assistant_images() const { return assistant_images_; }
  void clear_images() { assistant_images_ = Json::array(); }

 private:
  BackgroundStarter starter_;
  std::shared_ptr<ImageSearchHolder> holder_;
  Json* image_trace_ = nullptr;
  double image_started_ms_ = 0.0;
  bool image_captured_ = false;
  bool image_published_ = false;
  Json assistant_images_ = Json::array();
};

}  // namespace kestrane
