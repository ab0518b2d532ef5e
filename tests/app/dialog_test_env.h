#pragma once
// Parameter dialogs in tests: a stand-in that answers at once, and a wait
// for a real dialog's answer.
#include <functional>
#include <optional>
#include <string>

#include <QCoreApplication>

#include "app/features.h"
#include "util/json.h"

namespace vt_test {

using SyncDialog =
    std::function<std::optional<vantorel::Json>(QWidget*, const std::string&, const vantorel::Json&)>;

// A parameter dialog that hands back what `fn` returns as soon as it is
// opened (an error `fn` raises comes out of the opening).
inline vantorel::ParamsDialog answer_at_once(SyncDialog fn) {
  return [fn = std::move(fn)](QWidget* parent, QObject*, const std::string& key, const vantorel::Json& defaults,
                              vantorel::ParamsDone done) { done(fn(parent, key, defaults)); };
}

// Opens the dialog and runs the event loop until it hands its record back
// (the dialog itself is the hand-back's context).
inline std::optional<vantorel::Json> ask(const vantorel::ParamsDialog& open, QWidget* parent,
                                         const std::string& key, const vantorel::Json& defaults) {
  std::optional<std::optional<vantorel::Json>> got;
  open(parent, nullptr, key, defaults, [&got](std::optional<vantorel::Json> r) { got = std::move(r); });
  while (!got) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  return *got;
}

}  // namespace vt_test
