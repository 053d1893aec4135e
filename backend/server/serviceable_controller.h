#pragma once
// The default web-answer controller ("serviceable_v1"): a strict hidden router call, then
// either a streamed ordinary answer or exactly one web search with page content, a bounded
// numbered evidence packet, one hidden grounded answer and, only when every citation names
// a packet record, that answer as one chunk. Failed routing, a failed search, an empty
// packet and a failed answer check end with one of four fixed messages. Every stage goes
// into the turn's search trace, saved as a file when the turn searched or recorded a
// failure. The image search runs beside the answer and never holds it back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"
#include "backend/core/chat_records.h"
#include "backend/core/chat_store.h"
#include "backend/server/chat_turn.h"
#include "backend/server/turn_images.h"
#include "backend/server/turn_outcome.h"
#include "backend/server/turn_services.h"

namespace kestrane {

class WebTurnHost;

// The four fixed answers.
inline constexpr std::string_view SERVICEABLE_ROUTER_FAILED_MESSAGE =
    "I couldn't start web search cleanly for that request. Please try it once more.";
inline constexpr std::string_view SERVICEABLE_SEARCH_FAILED_MESSAGE =
    "I couldn't reach web search just now. Please try again.";
inline constexpr std::string_view SERVICEABLE_NO_EVIDENCE_MESSAGE =
    "I couldn't find usable source material for that request. Please try a more specific "
    "question.";
inline constexpr std::string_view SERVICEABLE_ANSWER_CHECK_FAILED_MESSAGE =
    "I found relevant sources, but I couldn't produce a reliable cited answer from them.";

// Failure reasons of the router stage and of an empty packet.
inline constexpr std::string_view SERVICEABLE_ROUTER_STOPPED_REASON =
    "router generation stopped before completion";
inline constexpr std::string_view SERVICEABLE_ROUTER_FAILED_REASON = "router generation failed";
inline constexpr std::string_view SERVICEABLE_ROUTER_ABNORMAL_REASON =
    "router did not finish normally";
inline constexpr std::string_view SERVICEABLE_TOOL_MISMATCH_REASON =
    "strict query did not match the completed tool transport";
inline constexpr std::string_view SERVICEABLE_NO_SEARCH_TOOL_REASON =
    "NO_SEARCH unexpectedly carried a tool query";
inline constexpr std::string_view SERVICEABLE_NO_EVIDENCE_REASON =
    "provider returned no usable evidence records";

struct ServiceableTurnOptions {
  // How the image search is put in the background (tests observe its end through it).
  BackgroundStarter image_starter = start_detached_thread;
};

// One web-answer turn. Raises only the errors it does not handle: anything but the caught
// search error kinds, from any step, leaves at once with no trace file written.
TurnOutcome run_serviceable_web_turn(WebTurnHost& host, const std::vector<ChatMessage>& completed,
                                     const std::string& user_text,
                                     std::optional<std::int64_t> thread_id = std::nullopt,
                                     ChatStore* store = nullptr,
                                     const ServiceableTurnOptions& options = {});

// The chat turn's hand-off for "serviceable_v1", over the request's TurnServices.
WebTurnController serviceable_web_turn_controller(ServiceableTurnOptions options = {});

}  // namespace kestrane
