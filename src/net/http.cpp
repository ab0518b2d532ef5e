#include "net/http.h"
#include "platform/platform.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace vantorel::http {

namespace fs = std::filesystem;

namespace {

void global_init() {
  // libcurl's global set-up has to come before the first handle, and call_once keeps threads that
  // start together from running it twice.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The address for messages: download addresses carry signed query strings,
// which do not belong in a log.
std::string shown(const std::string& url) {
  // Cuts the query and the fragment, then any login: user:pw@host/a?k=1 becomes host/a.
  std::string s = url.substr(0, url.find_first_of("?#"));
  size_t scheme = s.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t at = s.find('@', start);
  size_t slash = s.find('/', start);
  // An @ counts as the end of a login only before the first slash; later it belongs to the path
  // and stays.
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) s.erase(start, at + 1 - start);
  return s;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 may have, hence the
  // unsigned char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

struct HostPort {
  std::string scheme;  // lower case
  std::string host;    // lower case, as libcurl normalised it
  long port = 0;       // the scheme's default when the address names none
  bool operator==(const HostPort&) const = default;
};

std::optional<HostPort> host_port_of(const char* url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<HostPort> out;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = HostPort{lower(scheme), lower(host), std::strtol(port, nullptr, 10)};
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

std::mutex& hosts_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::string>& test_hosts() {
  static std::map<std::string, std::string> hosts;
  return hosts;
}

testing::Resolver& test_resolver() {
  static testing::Resolver resolver;
  return resolver;
}

std::string unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// "localhost" and the names under it, in any case, with or without the root's dot.
bool is_localhost_name(std::string name) {
  name = lower(name);
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name == "localhost" || name.ends_with(".localhost");
}

bool is_address_literal(const std::string& host) {
  const std::string h = unbracketed(host);
  unsigned char a[16];
  return inet_pton(AF_INET, h.c_str(), a) == 1 || inet_pton(AF_INET6, h.c_str(), a) == 1;
}

std::vector<std::string> system_addresses(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<std::string> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* addr = nullptr;
    if (a->ai_family == AF_INET) addr = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) addr = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (addr && inet_ntop(a->ai_family, addr, text, sizeof text) &&
        std::find(out.begin(), out.end(), text) == out.end())
      out.emplace_back(text);
  }
  freeaddrinfo(found);
  return out;
}

// The look-up that answers for `host` here: a test's table, a test's
// resolver or the system's. Called on a look-up thread.
std::function<std::vector<std::string>()> lookup_of(const std::string& host) {
  const std::string name = unbracketed(host);
  std::lock_guard<std::mutex> lock(hosts_mutex());
  if (auto it = test_hosts().find(name); it != test_hosts().end()) {
    std::vector<std::string> fixed;
    if (!it->second.empty()) fixed.push_back(it->second);
    return [fixed] { return fixed; };
  }
  // Names under "localhost" are this machine, without asking anyone (as
  // libcurl takes them).
  if (is_localhost_name(name))
    return [] { return std::vector<std::string>{"127.0.0.1", "::1"}; };
  if (test_resolver()) return [resolver = test_resolver(), name] { return resolver(name); };
  return [name] { return system_addresses(name); };
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Whether libcurl takes a proxy from the environment for `scheme`, by its
// rules: "<scheme>_proxy" (upper case too, except HTTP_PROXY, which a CGI
// request can set), then ALL_PROXY. Our CURLOPT_NOPROXY names loopback
// hosts only, which are refused by their text anyway.
bool proxy_from_environment(const std::string& scheme) {
  const std::string name = scheme + "_proxy";
  if (env_text(name.c_str())) return true;
  if (scheme != "http") {
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (env_text(upper.c_str())) return true;
  }
  return env_text("all_proxy") || env_text("ALL_PROXY");
}


struct CurlList {
  curl_slist* list = nullptr;
  void append(const std::string& item) {
    if (curl_slist* grown = curl_slist_append(list, item.c_str())) list = grown;
  }
  CurlList() = default;
  ~CurlList() { curl_slist_free_all(list); }
  CurlList(const CurlList&) = delete;
  CurlList& operator=(const CurlList&) = delete;
};

// Owns one libcurl handle and the buffer for its error text. libcurl keeps the buffer's address,
// and a copy would clean up the same handle twice, so copying is forbidden.
struct Handle {
  CURL* curl;
  char error[CURL_ERROR_SIZE] = {0};
  Handle() {
    global_init();
    curl = curl_easy_init();
    if (!curl) throw HttpError("HTTP client could not be initialised", 0);
  }
  ~Handle() { curl_easy_cleanup(curl); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

long to_ms(double seconds) {
  // Written as a negation so that NaN also ends up as 0.
  if (!(seconds > 0)) return 0;
  // Rounds up, because libcurl takes 0 as no limit of the caller's: 0.0004 s becomes 1 ms, not 0.
  return static_cast<long>(std::ceil(seconds * 1000.0));
}

void common_options(Handle& h, const std::string& url, const std::string& user_agent) {
  curl_easy_setopt(h.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.curl, CURLOPT_ERRORBUFFER, h.error);
  // Keeps libcurl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.curl, CURLOPT_MAXREDIRS, 20L);
  curl_easy_setopt(h.curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same two schemes, so a server cannot send the transfer on to a local
  // file.
  curl_easy_setopt(h.curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The browsers' DevTools endpoints are on the loopback: never via a proxy.
  curl_easy_setopt(h.curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  if (!user_agent.empty()) curl_easy_setopt(h.curl, CURLOPT_USERAGENT, user_agent.c_str());
}

std::string failure_text(const Handle& h, CURLcode code) {
  // The buffer is filled only for some errors; otherwise the general text for the code has to do.
  std::string detail = h.error[0] ? std::string(h.error) : std::string(curl_easy_strerror(code));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  return detail;
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
  // libcurl takes any other return value than the full byte count as a failed write and ends the
  // transfer.
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct DownloadState {
  std::ofstream* out;
  const ProgressFn* progress;
  double stall_seconds;
  std::exception_ptr error;
  CURL* curl = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t written = 0;
  bool refuse_loopback = false;
  std::optional<HostPort> own_origin{};
  std::string refused_url{};  // the hop refused as loopback
  std::vector<std::string> hop_addresses{};  // what this hop's name was found to be here
  bool aborted = false;
  bool stalled = false;
  bool too_large = false;
  // -1 differs from any real count, so the first progress call counts as a change and starts the
  // measure of silence.
  curl_off_t last_received = -1;
  std::chrono::steady_clock::time_point last_change = std::chrono::steady_clock::now();
};

size_t write_file(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<DownloadState*>(user);
  // Counted before writing, so the chunk that crosses the limit never reaches the file: with a
  // limit of 100 and 90 written, a chunk of 20 is refused. This also catches replies that announce
  // no length.
  st->written += size * count;
  if (st->max_bytes > 0 && st->written > st->max_bytes) {
    st->too_large = true;
    return 0;
  }
  st->out->write(data, static_cast<std::streamsize>(size * count));
  return st->out->good() ? size * count : 0;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* st = static_cast<DownloadState*>(user);
  // libcurl calls this about once a second also while nothing arrives, so
  // silence is measured here (its low-speed check averages over seconds).
  auto now = std::chrono::steady_clock::now();
  // Any change of the count restarts the clock, so a slow but steady transfer is not cut off.
  if (dlnow != st->last_received) {
    st->last_received = dlnow;
    st->last_change = now;
  } else if (st->stall_seconds > 0 &&
             std::chrono::duration<double>(now - st->last_change).count() > st->stall_seconds) {
    st->stalled = true;
    return 1;
  }
  // Comes after the stall test, so silence is noticed without a progress function as well.
  if (!*st->progress) return 0;
  try {
    // A progress function that returns false asks for the abort. The total is 0 as long as the
    // length is unknown.
    if ((*st->progress)(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal))) return 0;
    st->aborted = true;
  } catch (...) {
    // Never let an exception cross libcurl's C frames: rethrown after perform.
    st->error = std::current_exception();
  }
  return 1;
}

// Called for every connection before its request goes out, redirects
// included: the address of this hop is the transfer's effective one.
int on_connected(void* user, char* conn_ip, char*, int conn_port, int) {
  auto* st = static_cast<DownloadState*>(user);
  if (!st->refuse_loopback) return CURL_PREREQFUNC_OK;
  char* hop_url = nullptr;
  curl_easy_getinfo(st->curl, CURLINFO_EFFECTIVE_URL, &hop_url);
  std::optional<HostPort> hop = host_port_of(hop_url ? hop_url : "");
  if (hop && st->own_origin && *hop == *st->own_origin) return CURL_PREREQFUNC_OK;
  if (hop && !is_loopback_host(hop->host)) {
    // A name may lead to the loopback too. A direct connection shows where
    // it went; a proxy's own address says nothing of the target, and a local
    // proxy reaches our loopback too: look the name up here then (a name
    // that does not resolve here is the proxy's to find).
    const bool via_proxy = conn_port != hop->port || proxy_from_environment(hop->scheme);
    const bool to_loopback =
        via_proxy ? std::any_of(st->hop_addresses.begin(), st->hop_addresses.end(), is_loopback_host)
                  : conn_ip && is_loopback_host(conn_ip);
    if (!to_loopback) return CURL_PREREQFUNC_OK;
  }
  st->refused_url = hop_url ? hop_url : "";
  return CURL_PREREQFUNC_ABORT;
}


// What the look-up thread and the download share: the thread may outlive
// the download, which then no longer waits for it.
struct Lookup {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::string> addresses;
};

// The addresses of `host`, or nothing when the download ended first: the
// stall limit passed (st.stalled) or `progress` cancelled (st.aborted,
// st.error). A resolver that never answers holds only its own thread.
std::optional<std::vector<std::string>> look_up(const std::string& host, DownloadState& st) {
  auto job = std::make_shared<Lookup>();
  std::thread([job, find = lookup_of(host)] {
    std::vector<std::string> found;
    try {
      found = find();
    } catch (...) {
      // a resolver that fails finds nothing
    }
    std::lock_guard<std::mutex> lock(job->m);
    job->addresses = std::move(found);
    job->done = true;
    job->cv.notify_all();
  }).detach();
  const auto start = std::chrono::steady_clock::now();
  const auto poll = std::chrono::duration<double>(LOOKUP_POLL > 0 ? LOOKUP_POLL : 0.05);
  std::unique_lock<std::mutex> lock(job->m);
  while (!job->cv.wait_for(lock, poll, [&job] { return job->done; })) {
    lock.unlock();
    if (st.stall_seconds > 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > st.stall_seconds) {
      st.stalled = true;
      return std::nullopt;
    }
    if (*st.progress) {
      try {
        if (!(*st.progress)(0, 0)) {
          st.aborted = true;
          return std::nullopt;
        }
      } catch (...) {
        st.error = std::current_exception();
        return std::nullopt;
      }
    }
    lock.lock();
  }
  return job->addresses;
}

// The CURLOPT_RESOLVE entry that sends `hop`'s connections to `addresses`.
std::string resolve_entry(const HostPort& hop, const std::vector<std::string>& addresses) {
  std::string entry = unbracketed(hop.host) + ":" + std::to_string(hop.port) + ":";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i) entry += ',';
    entry += addresses[i].find(':') == std::string::npos ? addresses[i] : "[" + addresses[i] + "]";
  }
  return entry;
}

}  // namespace

bool is_loopback_host(const std::string& host) {
  std::string h = lower(unbracketed(host));
  if (size_t zone = h.find('%'); zone != std::string::npos) h.erase(zone);
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (is_localhost_name(h)) return true;
  unsigned char a4[4];
  if (inet_pton(AF_INET, h.c_str(), a4) == 1) return a4[0] == 127 || a4[0] == 0;
  unsigned char a6[16];
  if (inet_pton(AF_INET6, h.c_str(), a6) != 1) return false;
  for (int i = 0; i < 10; ++i)
    if (a6[i] != 0) return false;
  if (a6[10] == 0xff && a6[11] == 0xff) return a6[12] == 127 || a6[12] == 0;  // ::ffff:a.b.c.d
  if (a6[10] != 0 || a6[11] != 0) return false;
  if (a6[12] == 127) return true;  // the old IPv4-compatible form
  return a6[12] == 0 && a6[13] == 0 && a6[14] == 0 && a6[15] <= 1;  // :: and ::1
}

namespace testing {
void set_hosts(std::map<std::string, std::string> hosts) {
  std::lock_guard<std::mutex> lock(hosts_mutex());
  test_hosts() = std::move(hosts);
}
void set_resolver(Resolver resolver) {
  std::lock_guard<std::mutex> lock(hosts_mutex());
  test_resolver() = std::move(resolver);
}
}  // namespace testing

Response get(const std::string& url, double timeout_seconds, const std::string& user_agent) {
  Handle h;
  common_options(h, url, user_agent);
  Response r;
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &r.body);
  long ms = to_ms(timeout_seconds);
  curl_easy_setopt(h.curl, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, ms);
  CURLcode code = curl_easy_perform(h.curl);
  if (code != CURLE_OK) {
    throw HttpError("GET " + shown(url) + " failed: " + failure_text(h, code), 0, code == CURLE_COULDNT_CONNECT);
  }
  curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &r.status);
  if (r.status >= 400) {
    throw HttpError("GET " + shown(url) + ": HTTP " + std::to_string(r.status), r.status);
  }
  return r;
}

void download(const std::string& url, const fs::path& target, const DownloadOptions& options) {
  static std::atomic<unsigned> counter{0};
  fs::path temp = target;
  temp += ".part-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
          std::to_string(counter++);
  // The system gets the long form of a deep path; messages show it as given.
  const fs::path sys_temp = platform::system_path(temp);
  auto cannot_write = [&temp](int err) {
    return std::system_error(err ? err : EIO, std::generic_category(), "cannot write " + platform::path_to_utf8(temp));
  };
  std::ofstream out(sys_temp, std::ios::binary | std::ios::trunc);
  if (!out) throw cannot_write(errno);
  auto discard = [&] {
    out.close();
    std::error_code ec;
    fs::remove(sys_temp, ec);
  };

  Handle h;
  common_options(h, url, options.user_agent);
  // Each hop is taken here, so that its name is looked up in our own bounded
  // wait and never by libcurl.
  curl_easy_setopt(h.curl, CURLOPT_FOLLOWLOCATION, 0L);
  DownloadState st{&out, &options.progress, options.stall_seconds, nullptr};
  st.curl = h.curl;
  st.max_bytes = options.max_bytes;
  st.refuse_loopback = options.refuse_loopback;
  if (options.refuse_loopback && !options.loopback_origin.empty())
    st.own_origin = host_port_of(options.loopback_origin.c_str());
  curl_easy_setopt(h.curl, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(h.curl, CURLOPT_PREREQDATA, &st);
  // An announced length past the limit stops before the body.
  if (options.max_bytes > 0)
    curl_easy_setopt(h.curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, write_file);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h.curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h.curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h.curl, CURLOPT_XFERINFODATA, &st);
  // No limit on the whole download, only on silence.
  long stall_ms = to_ms(options.stall_seconds);
  if (stall_ms > 0) curl_easy_setopt(h.curl, CURLOPT_CONNECTTIMEOUT_MS, stall_ms);

  constexpr int kMaxRedirects = 20;
  std::string hop_url = url;
  std::vector<std::unique_ptr<CurlList>> resolved;  // alive until the handle is done
  CURLcode code = CURLE_OK;
  std::string failure;  // a failure found before libcurl's
  for (int redirects = 0;; ++redirects) {
    curl_easy_setopt(h.curl, CURLOPT_URL, hop_url.c_str());
    st.hop_addresses.clear();
    std::optional<HostPort> hop = host_port_of(hop_url.c_str());
    if (hop && !is_address_literal(hop->host) && (hop->scheme == "http" || hop->scheme == "https")) {
      std::optional<std::vector<std::string>> found = look_up(hop->host, st);
      if (!found) {
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      st.hop_addresses = std::move(*found);
      // Through a proxy the proxy finds the name; ours serves the loopback check.
      if (!proxy_from_environment(hop->scheme)) {
        if (st.hop_addresses.empty()) {
          failure = "could not resolve host " + unbracketed(hop->host);
          break;
        }
        resolved.push_back(std::make_unique<CurlList>());
        resolved.back()->append(resolve_entry(*hop, st.hop_addresses));
        curl_easy_setopt(h.curl, CURLOPT_RESOLVE, resolved.back()->list);
      }
    }
    st.last_received = -1;
    st.last_change = std::chrono::steady_clock::now();
    code = curl_easy_perform(h.curl);
    if (code != CURLE_OK) break;
    char* next = nullptr;
    curl_easy_getinfo(h.curl, CURLINFO_REDIRECT_URL, &next);
    if (!next || !*next) break;
    if (redirects == kMaxRedirects) {
      failure = "more than " + std::to_string(kMaxRedirects) + " redirects";
      break;
    }
    hop_url = next;
    // What a redirect's own body wrote is no part of the download.
    out.close();
    out.open(sys_temp, std::ios::binary | std::ios::trunc);
    st.written = 0;
    if (!out) {
      discard();
      throw cannot_write(errno);
    }
  }
  if (st.error) {
    discard();
    std::rethrow_exception(st.error);
  }
  if (!failure.empty()) {
    discard();
    throw HttpError("download of " + shown(url) + " failed: " + failure, 0);
  }
  if (code != CURLE_OK) {
    discard();
    long status = 0;
    curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
    if (st.aborted) throw HttpError("download of " + shown(url) + " aborted", 0);
    if (!st.refused_url.empty())
      throw HttpError("download of " + shown(url) + " refused: " + shown(st.refused_url) +
                          " is a loopback address other than the back office",
                      0);
    if (st.too_large || code == CURLE_FILESIZE_EXCEEDED)
      throw HttpError("download of " + shown(url) + " stopped: larger than " + std::to_string(options.max_bytes) +
                          " bytes",
                      0);
    if (code == CURLE_HTTP_RETURNED_ERROR && status >= 400) {
      throw HttpError("GET " + shown(url) + ": HTTP " + std::to_string(status), status);
    }
    if (st.stalled || (code == CURLE_OPERATION_TIMEDOUT && stall_ms > 0)) {
      char secs[32];
      std::snprintf(secs, sizeof secs, "%g", options.stall_seconds);
      throw HttpError("download of " + shown(url) + " stalled: no data for " + secs + " s", 0);
    }
    throw HttpError("download of " + shown(url) + " failed: " + failure_text(h, code), 0);
  }
  out.flush();
  out.close();
  if (!out) {
    std::error_code ec;
    fs::remove(sys_temp, ec);
    throw cannot_write(EIO);
  }
  std::error_code ec;
  fs::rename(sys_temp, platform::system_path(target), ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(sys_temp, ignored);
    throw std::system_error(ec, "cannot replace " + platform::path_to_utf8(target));
  }
}

}  // namespace vantorel::http
