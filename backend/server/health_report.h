#pragma once
// The two read-only reports: /api/health (which process answers, which model it serves,
// how far loading got) and /api/state (label, sampling and web-answer settings).
#include "backend/common/json.h"

namespace kestrane {

class GemmaWebHandler;
class AppState;

Json health_report(const AppState& state);
Json state_report(const AppState& state);

void handle_health(GemmaWebHandler& handler);
void handle_state(GemmaWebHandler& handler);

}  // namespace kestrane
