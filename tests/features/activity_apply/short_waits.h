#pragma once
// The batch application's waits shortened for tests: the same values for the
// end-to-end fixtures and the Windows build's road.
#include "features/activity_apply/api.h"
#include "features/activity_apply/runner.h"

namespace vantorel::testing {

inline void use_short_waits() {
  api::POLL_INTERVAL = 0.05;
  api::EMPTY_RETRY_WAIT = 0.05;
  page_call::RISK_CONTROL_WAIT = 0.1;
  api::PROGRESS_SPACING = 0.1;
  api::EXPORT_TIMEOUT = 20;
  api::APPLY_TIMEOUT = 20;
  runner::TEMPLATE_TIMEOUT = 20;
}

}  // namespace vantorel::testing
