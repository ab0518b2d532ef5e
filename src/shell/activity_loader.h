#pragma once
// The activity dialog's background load, without widgets: the shop's
// browser, a logged-in session and the activity feed.
#include <functional>
#include <string>
#include <vector>

#include "features/activity_apply/api.h"

namespace vantorel::activity_loader {

// Seconds to let the activity square load after navigating there.
inline double SQUARE_SETTLE = 2;

// What one background load ended with.
struct LoadOutcome {
  enum Kind { Loaded, Failed, Dropped } kind = Failed;
  std::vector<ActivityRecord> acts;  // for Loaded
  std::string error;       // shown text, for Failed
};

// The loader's work, on its own thread: registry, browser, connection, login
// (stopped once `stop_check` answers true), activity square, feed. Never
// throws an ordinary error; its client is closed on every road.
LoadOutcome load_activities(const std::string& shop_key, const std::function<bool()>& stop_check);

}  // namespace vantorel::activity_loader
