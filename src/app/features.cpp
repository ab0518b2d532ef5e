#include "app/features.h"

#include "app/activity_dialog.h"
#include "app/limitsales_dialog.h"

namespace vantorel {

namespace {

// The switch names every kind, so a kind without its window does not compile.
ParamsDialog dialog_of(ParamsKind kind) {
  switch (kind) {
    case ParamsKind::activity_list:
      return ActivityListDialog::ask;
    case ParamsKind::limitsales:
      return LimitsalesDialog::ask;
  }
  return nullptr;  // not reached
}

}  // namespace

const std::vector<FeatureEntry>& FEATURES() {
  static const std::vector<FeatureEntry> table = [] {
    std::vector<FeatureEntry> out;
    for (const FeatureRun& run : FEATURE_RUNS()) out.push_back(FeatureEntry{run, dialog_of(run.params_kind)});
    return out;
  }();
  return table;
}

}  // namespace vantorel
