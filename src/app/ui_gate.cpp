/*
 * Carries callables from any thread to the GUI thread through Qt's event queue, and stops ordinary
 * exceptions from leaving them.
 */
#include "app/ui_gate.h"

#include <exception>
#include <iostream>

#include <QCoreApplication>
#include <QMetaObject>

namespace vantorel {

void run_guarded(const char* what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::cerr << "Exception in " << what << ": " << e.what() << std::endl;
  }
}

void UiGate::post(std::function<void()> fn) {
  if (closing()) return;
  QCoreApplication* qapp = QCoreApplication::instance();
  if (!qapp) return;  // no event loop to run it
  try {
    // The queued lambda owns a reference, so the gate outlives its poster and closing() can be
    // asked again when the turn comes.
    std::shared_ptr<UiGate> self = shared_from_this();
    QMetaObject::invokeMethod(
        qapp,
        [self, fn = std::move(fn)] {
          if (self->closing()) return;
          run_guarded("ui callback", fn);
        },
        Qt::QueuedConnection);
  } catch (const std::exception&) {
    // could not schedule: the callable is dropped
  }
}

}  // namespace vantorel
