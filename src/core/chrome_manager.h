#pragma once
// Each shop's browser: start, reuse, restart and stop it by its DevTools
// port (process side), and make sure its page holds a working back-office
// login (login side). Stateless; every operation blocks its caller's thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cdp_client.h"
#include "core/shop_config.h"
#include "util/json.h"

namespace vantorel::chrome_manager {

// The back office's home page: the start page of a launched browser.
std::string SHOP_HOME_URL();
// The page opened for the QR-code login.
std::string LOGIN_URL();
inline const std::vector<std::string> CORE_DOUDIAN_COOKIES{"uid_tt", "sessionid", "ssid_ucp_v1",
                                                           "sid_ucp_v1"};
inline const std::vector<std::string> SSO_END_DOUDIAN_COOKIES{"COMPASS_LUOPAN_DT", "BUYIN_SASID"};

// Waits and time limits in seconds (counts where named so); tests shorten them.
inline double PHASE2_TIMEOUT = 30;
inline int STABLE_SECONDS = 10;
inline double LOGIN_PAGE_WAIT = 4;
inline double SCAN_POLL_INTERVAL = 2;
inline double SSO_POLL_INTERVAL = 1;
inline int LAUNCH_POLLS = 30;
inline double LAUNCH_POLL_INTERVAL = 1;
inline double LAUNCH_SETTLE = 2;
inline int RESTART_POLLS = 10;
inline double RESTART_POLL_INTERVAL = 1;
inline int CLOSE_POLLS = 10;
inline double CLOSE_POLL_INTERVAL = 0.5;
inline double KILL_PAUSE = 2;
// The quick look at a port (GET /json/version), and the second, longer
// chance a browser gets when that look brought no answer: a loaded machine
// can keep a running browser silent for seconds.
inline double PORT_CHECK_WAIT = 2;
inline double SLOW_BROWSER_WAIT = 20;
// How long the operator has for the QR-code login, on every road that waits
// for it (a task, an add, the activity dialog's loader).
inline int LOGIN_WAIT = 300;

// The browser part of the DefaultsRecord: the browser found ("" for none)
// and the profile template ("" when absent or not a text).
struct BrowserSettings {
  std::string chrome_exe;
  std::string user_data_dir_tpl;
};
BrowserSettings browser_settings(const Json& defaults);

// ---- process side ----

// True when a browser that accepts our DevTools connections answers on the
// port: a running one is reused, one that refuses is restarted, none is
// started. False when a start timed out. A failed process start throws.
// With `exited`, a started process that ends before its port answers ends
// the wait at once, with *exited set (the operator closed the window).
bool ensure_chrome(int port, const std::string& chrome_exe, const std::string& user_data_dir_tpl,
                   std::optional<std::string> url = std::nullopt, bool minimized = false,
                   bool* exited = nullptr);
// True when GET /json/version answers (any failure or error status: false).
bool is_port_alive(int port, double timeout = PORT_CHECK_WAIT);
// True only when the port's browser is gone: nothing listens on the port
// (the connection is refused), or it answered with an error status, or it
// stayed silent through the quick look and then SLOW_BROWSER_WAIT more while
// no browser process carries the port's switch. A slow answer, or a silent
// port whose browser process still runs, is a running browser.
bool browser_gone(int port);
// True when a WebSocket with our Origin header opens to the port's first target.
bool check_allow_origins(int port);
// The home-folder profile a start falls back to when the template's folder
// cannot be made: "chrome-cdp-<port>".
std::filesystem::path fallback_profile_dir(int port);
// Every folder a start may have used as the port's profile, present or not:
// the template's folder when it is "chrome-<port>" directly inside
// BROWSER_DIR (one the template names elsewhere is never trusted for a
// removal), then the fallback. The template's errors (browser_dir_for) pass
// to the caller.
std::vector<std::filesystem::path> profile_dirs(const ConfigRecord& cfg, int port);
// Removes one profile folder with its content; a link there is removed
// itself, and links inside are never followed. A plain file is left alone
// (no browser could use it). When something could not be removed (a file
// busy for a moment) it tries once more after `retry_pause` seconds. True
// when no folder or link is left under that name (also when none was there).
bool remove_profile_dir(const std::filesystem::path& dir, double retry_pause);
// Starts the browser detached and polls until the port answers. The
// profile's parent folder is created first; the fallback is taken when it
// cannot be, and kept (it holds the login) for as long as the template's
// profile does not exist.
bool launch_chrome(int port, const std::string& chrome_exe, const std::string& user_data_dir_tpl,
                   std::optional<std::string> url = std::nullopt, bool minimized = false,
                   bool* exited = nullptr);
// "minimized", "normal" or "maximized"; failures are printed and swallowed.
void set_window_state(int port, const std::string& state);
// Asks the browser to close (so cookies reach the profile), then stops it by
// force when it keeps answering. `chrome_exe`, when given, adds its image
// name to the browsers the forced stop matches.
void kill_chrome_on_port(int port, const std::string& chrome_exe = "");

// Processes of a shop's browser: either family's (platform::browser_image_names)
// or `chrome_exe`'s image, whose command line carries one of `switches` as a
// whole argument; each process once.
std::vector<long long> browser_processes(const std::vector<std::string>& switches,
                                         const std::string& chrome_exe = "");

// "--remote-allow-origins=" naming the tool's own origin on that port.
std::string allow_origins_switch(int port);

// The switches a launch passes, in order (the browser path first, the start
// page last).
std::vector<std::string> launch_arguments(int port, const std::string& chrome_exe,
                                          const std::string& profile_dir,
                                          const std::string& start_url);

// ---- login side ----

using StopCheck = std::function<bool()>;

// True once the page behind `cdp` is logged in; false when stopped, when the
// scan wait ran out, or when both attempts failed. CDPCancelled and errors of
// the unguarded steps pass to the caller.
bool ensure_logged_in(CDPClient& cdp, int wait_secs = LOGIN_WAIT, const StopCheck& stop_check = nullptr);
// The business probe asked mid-run: the probe's answer as text when the back
// office refuses the login (stale cookies), nothing when it works or the
// answer cannot be read. Errors of the evaluation pass to the caller.
std::optional<std::string> login_refused(CDPClient& cdp);

// One attach of a page: the client's connect_to_page, which tests replace.
using ConnectStep = std::function<void(CDPClient& cdp, std::optional<std::string> url_keyword)>;
// A client on the port's back-office page (BACKOFFICE_KEYWORD), else on its
// first page; when that attempt fails, a fresh client on the first page.
// The second attempt's error passes to the caller.
std::unique_ptr<CDPClient> open_session(int port, const ConnectStep& connect = {});

// ---- helpers shared with tests ----

// The page address belongs to the back office: its host equals
// BACKOFFICE_DOMAIN or ends with "." + it.
bool is_backoffice_url(const std::string& url);
// The same test for a cookie domain (leading "." dropped, lower-cased).
bool is_backoffice_cookie_domain(const std::string& domain);
// A page address fit for the log: query and fragment dropped.
std::string url_for_log(const std::string& url);

}  // namespace vantorel::chrome_manager
