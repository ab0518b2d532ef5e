#include "app/features.h"

#include <stdexcept>

#include "app/activity_dialog.h"
#include "app/limitsales_dialog.h"

namespace vantorel {

const std::vector<FeatureEntry>& FEATURES() {
  static const std::vector<FeatureEntry> table = [] {
    std::vector<FeatureEntry> out;
    for (const FeatureRun& run : FEATURE_RUNS()) {
      FeatureEntry e{run, {}};
      if (run.key == "activity_apply")
        e.params_dialog = ActivityListDialog::ask;
      else if (run.key == "limitsales")
        e.params_dialog = LimitsalesDialog::ask;
      else
        throw std::logic_error("no parameter dialog for " + run.key);
      out.push_back(std::move(e));
    }
    return out;
  }();
  return table;
}

}  // namespace vantorel
