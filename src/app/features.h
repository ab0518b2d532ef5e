#pragma once
// The feature table: each feature's run side (shell/features.h) with the
// parameter dialog its button opens.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/features.h"
#include "util/json.h"

class QObject;
class QWidget;

namespace vantorel {

// Takes the parameter record once the dialog has finished; nothing when the
// operator cancelled or closed it.
using ParamsDone = std::function<void(std::optional<Json> params)>;
// On the GUI thread: shows the dialog over `parent` and returns at once,
// without an event loop of its own; `done` is called once, when the dialog
// finishes, unless `context` (the shop's tab) is gone by then. So one shop's
// open dialog never holds another shop's task.
using ParamsDialog = std::function<void(QWidget* parent, QObject* context, const std::string& shop_key,
                                        const Json& defaults, ParamsDone done)>;

struct FeatureEntry : FeatureRun {
  ParamsDialog params_dialog;
};

// FEATURE_RUNS, each with the dialog its kind names. Built once, on first use.
const std::vector<FeatureEntry>& FEATURES();

}  // namespace vantorel
