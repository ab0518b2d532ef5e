// Adding and deleting shops, and the new-version check: the roads that
// extend the shop view and the top bar. They start here as no-ops.
#include "app/app.h"
#include "app/shop_view.h"

namespace vantorel {

void ShopOpsView::_start_add() {}

void ShopOpsView::_bind_tab_right_click(const std::string& shop_key, const std::string& tab_title) {
  (void)shop_key;
  (void)tab_title;
}

void App::_check_update(std::shared_ptr<UiGate> gate, QPointer<App> app) {
  (void)gate;
  (void)app;
}

}  // namespace vantorel
