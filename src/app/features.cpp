#include "app/features.h"

namespace vantorel {

const std::vector<FeatureEntry>& FEATURES() {
  static const std::vector<FeatureEntry> table = {
  };
  return table;
}

}  // namespace vantorel
