#pragma once
// The new-version check: asks the product's web site once whether a newer
// version than the running one is published. No Qt here; the window only
// shows what check() returns.
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace vantorel::updater {

inline double DEFAULT_TIMEOUT = 10;
inline constexpr const char* USER_AGENT = "vantorel-app";

// The integer sequence of a version value: its text form split at every
// "."; {0} as soon as one piece is not an integer (an empty piece too).
namespace detail {
std::vector<long long> _tuple(const Json& v);
}  // namespace detail
// `published` (the document's `version` value) is greater than `running`.
bool is_newer(const Json& published, const std::string& running);

// The address the update button may open: the document's `url` when it is
// an http or https address, else the site's download page.
std::string download_url(const Json& url);

// {"version", "url", "notes"} when SITE_URL publishes a newer version than
// VERSION; nothing when it does not, and on any failure (no network, error
// status, time-out, a body that is not JSON or not an object).
std::optional<Json> check(double timeout = DEFAULT_TIMEOUT);

}  // namespace vantorel::updater
