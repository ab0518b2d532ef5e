#pragma once
// A small blocking HTTP(S) client on libcurl. Only http:// and https://
// addresses are fetched, also after a redirect.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantorel::http {

// A failed request: no connection, a time-out, a transfer error, an aborted
// download, or an HTTP error status (400 and above; `status` holds it, 0
// when no response came). The text names the address without its query.
// `refused`: the connection itself was refused (nothing listens there).
struct HttpError : std::runtime_error {
  HttpError(const std::string& what, long status_code, bool connection_refused = false)
      : std::runtime_error(what), status(status_code), refused(connection_refused) {}
  long status;
  bool refused;
};

struct Response {
  long status = 0;
  std::string body;
};

// GET `url`. `timeout_seconds` bounds the connection and the whole request
// (0 or less: no limit). Redirects are followed. An empty `user_agent` sends
// libcurl's default headers only. Throws HttpError on any failure, an HTTP
// error status included.
Response get(const std::string& url, double timeout_seconds, const std::string& user_agent = "");

// Called while a download runs with the bytes received so far and the
// announced total (0 when unknown). Returning false aborts the download.
using ProgressFn = std::function<bool(std::uint64_t received, std::uint64_t total)>;

struct DownloadOptions {
  // Abort when no byte arrives for this many seconds (the connection phase
  // included). There is no limit on the whole download.
  double stall_seconds = 60;
  ProgressFn progress;     // optional
  std::string user_agent;  // empty: libcurl's default headers only
  // Stop with an error once the body is larger than this (0: no limit).
  std::uint64_t max_bytes = 0;
  // For addresses from outside: refuse every hop (redirects too) to a
  // loopback address (127.0.0.0/8, ::1, 0.0.0.0, localhost names, and names
  // that lead there: the connected address, or through a proxy the name
  // looked up here), so that such an address never reaches a local service
  // such as a browser's DevTools endpoint. A hop to `loopback_origin` itself
  // (same scheme, host and port: a local back office) is still allowed.
  bool refuse_loopback = false;
  std::string loopback_origin;
};

// The host names a loopback address: 127.0.0.0/8, 0.0.0.0/8, ::1, ::, an
// IPv4-mapped form of these, "localhost" or a name under ".localhost".
// Brackets around an IPv6 address are allowed.
bool is_loopback_host(const std::string& host);

// Downloads `url` into `target`, following redirects. The body goes into a
// temporary file beside `target`, which replaces `target` only when the whole
// body arrived, so a partial download never stays under the final name.
// Each hop's name is looked up here, on a thread the download leaves behind
// when the look-up outlasts the stall limit or `progress` cancels; the
// connection then goes to the address found.
// The parent folder must exist. Throws HttpError on any failure (an HTTP
// error status, a body shorter than announced, a stall, an abort by
// `progress`, a body past `max_bytes`, a refused loopback hop) and
// std::system_error / std::runtime_error when the file cannot be written.
void download(const std::string& url, const std::filesystem::path& target,
              const DownloadOptions& options = {});

// How often a download's name look-up is looked in on (for a cancel by
// `progress` and for the stall limit) while it has no answer (seconds).
inline double LOOKUP_POLL = 0.05;

namespace testing {
// A private hosts table: each name resolves to its address (an empty one:
// does not resolve), for the downloads' connections and look-ups. An empty
// table restores the system's resolver.
void set_hosts(std::map<std::string, std::string> hosts);
// The look-up of names the hosts table does not hold: a name to its
// addresses (none: it does not resolve). An empty function restores the
// system's resolver.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;
void set_resolver(Resolver resolver);
}  // namespace testing

}  // namespace vantorel::http
