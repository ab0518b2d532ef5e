#pragma once
// The bodies of the add-shop and delete-shop workers, without any widget:
// they run on a background thread and report through the callbacks (the
// shop view hands those on to the GUI thread). No Qt here.
#include <functional>
#include <optional>
#include <string>

namespace vantorel::shop_workers {

// After a browser was stopped for a deletion: how long to wait for its
// processes (the port's and the profile's) to end before its profile is
// removed; what is left then is ended (seconds, poll pause).
inline double BROWSER_EXIT_WAIT = 10;
inline double BROWSER_EXIT_POLL = 0.25;
// After a step of an add failed: how long a browser whose port still answers
// may take to close before the failure counts as a failure (seconds).
inline double BROWSER_GONE_WAIT = 3;

// How long the shop view shows an add's outcome and a deletion's success
// before it clears the status line (milliseconds).
inline int ADD_STATUS_CLEAR_MS = 5000;
inline int DELETE_STATUS_CLEAR_MS = 3000;

// Result kinds of a finished add.
inline constexpr const char* ADD_OK = "ok";
inline constexpr const char* ADD_WARN = "warn";
inline constexpr const char* ADD_CANCEL = "cancel";
inline constexpr const char* ADD_FAIL = "fail";

struct AddReport {
  // A progress step: the status text and its colour.
  std::function<void(const std::string& text, const std::string& color)> status;
  // The one finish step of every add: a result kind and the message.
  std::function<void(const std::string& result, const std::string& msg)> finish;
};

// The add-shop worker: makes the data and profiles' folders, allocates a
// port (none whose profile is still on disk), starts the browser there,
// waits for the QR login, reads the shop's id and name, registers it unless
// the id is registered already and closes the browser so that its cookies
// reach the profile. A browser closed at any step is a cancel (also one that
// ended before its port answered). Every end but a registration stops the
// browser and removes the profile it made, unless a registered shop uses
// that port by then. Calls `finish` exactly once.
void add_shop(const AddReport& report);

struct DeleteOutcome {
  enum class Kind {
    not_registered,  // nothing was done; nothing is to be shown
    deleted,         // browser stopped, profile and registry entry gone
    failed,          // `err` says why; see delete_shop
  };
  Kind kind = Kind::not_registered;
  std::string err;
};

// The delete-shop worker: stops the shop's browser when it answers, removes
// its profile folder (the template's folder and the home-folder fallback the
// browser start uses, wherever present) and then its registry entry. When a
// profile folder cannot be removed the shop stays registered (so its port is
// not handed to a new shop with the old login) and the outcome is `failed`.
// The output folder is never touched.
DeleteOutcome delete_shop(const std::string& shop_key);

}  // namespace vantorel::shop_workers
