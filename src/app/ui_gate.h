#pragma once
// The one road from any thread to the GUI thread: the main window's gate
// serves the shell's background threads (status probes, tasks, add, delete,
// version check), the activity dialog's own gate its loader. A thread holds
// its gate by a shared pointer, so one that outlives the window or the dialog
// still holds a valid gate (which then drops what it is handed). On the GUI
// thread itself the windows use Qt's signals and timers.
#include <atomic>
#include <functional>
#include <memory>

namespace vantorel {

class UiGate : public std::enable_shared_from_this<UiGate> {
 public:
  // Any thread: runs `fn` later on the GUI thread, never inside post. Dropped
  // once the gate is closed (also when it closes before `fn`'s turn comes).
  // An error `fn` raises is reported on std::cerr and the event loop goes on.
  void post(std::function<void()> fn);
  // GUI thread: from now on everything handed over is dropped.
  void close() { closing_.store(true); }
  bool closing() const { return closing_.load(); }

 private:
  std::atomic<bool> closing_{false};
};

// Runs `fn` on the calling (GUI) thread, reporting an ordinary error on
// std::cerr instead of letting it into the event loop.
void run_guarded(const char* what, const std::function<void()>& fn);

}  // namespace vantorel
