#include "app/features.h"

#include "features/activity_apply/dialog.h"

namespace vantorel {

const std::vector<FeatureEntry>& FEATURES() {
  static const std::vector<FeatureEntry> table = {
      {"activity_apply", "活动批量报名", run_activity_apply, ActivityListDialog::ask},
  };
  return table;
}

}  // namespace vantorel
