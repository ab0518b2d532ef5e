// The HTTP client against a local cpp-httplib server.
#include <httplib.h>  // on Windows, Winsock (started by httplib) comes with it
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http.h"

namespace vantorel::http {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Binary mode keeps Windows from translating line ends. A missing file reads as an empty string,
// so a match with non-empty text also shows that the file exists.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own server, on a thread and a port of its own, and an empty directory for
// downloads. The handlers run on the server's threads, not the test's. Since downloads write only
// into that directory, names() shows a leftover partial file as well as a finished one.
class Http : public ::testing::Test {
 protected:
  // 3 MiB is exactly 48 pieces of 64 KiB, so /big-chunked sends the same number of bytes as /big.
  static constexpr size_t kBig = 3 * 1024 * 1024;

  void SetUp() override {
    server_.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    server_.Get("/ua", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.has_header("User-Agent") ? req.get_header_value("User-Agent") : "(none)",
                      "text/plain");
    });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Longer than the 2.5 s the time limit test allows, so a client that waited for this reply
      // would fail it.
      pause(3.0);
      res.set_content("late", "text/plain");
    });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    server_.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/hostname");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      std::string body(kBig, '\0');
      // The alphabet over and over, so a correct download starts with "abcde".
      for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
      res.set_content(body, "application/octet-stream");
    });
    // The same bytes without an announced length.
    server_.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        // `offset` is the number of bytes sent so far: after 48 pieces it equals kBig and the body
        // ends.
        if (offset >= kBig) {
          sink.done();
          return true;
        }
        std::string piece(64 * 1024, 'x');
        sink.write(piece.data(), piece.size());
        return true;
      });
    });
    server_.Get("/to-unanswered", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://unanswered.example/ok");
    });
    server_.Get("/to-other", [this](const httplib::Request&, httplib::Response& res) {
      // Read when the request arrives, so a test has to set other_port_ before it asks for this
      // path.
      res.set_redirect("http://127.0.0.1:" + std::to_string(other_port_) + "/ok");
    });
    // Announces 1000 bytes, sends 10, then drops the connection.
    server_.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The second call comes with offset 10; returning false makes the
                                 // server give up the reply 990 bytes short.
                                 if (offset > 0) return false;
                                 sink.write("0123456789", 10);
                                 return true;
                               });
    });
    // Sends a little, then falls silent for longer than the stall limit.
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("first part", 10);
          return true;
        }
        // Four seconds of silence against a stall limit of 1 s in the test that uses this.
        pause(4.0);
        sink.done();
        return true;
      });
    });
    // Keeps sending small pieces for longer than a test's stall limit.
    server_.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        // Six pieces go out, at offsets 0 to 50, with five pauses of 0.4 s between them: about 2 s
        // in all, yet no gap comes near a 1 s stall limit.
        if (offset >= 60) {
          sink.done();
          return true;
        }
        if (offset > 0) pause(0.4);
        sink.write("0123456789", 10);
        return true;
      });
    });
    // Binding here rather than on the thread makes the port known before the thread starts. The
    // loop below then waits until the server is running, so that neither a request nor stop()
    // comes too early.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::string tmpl = (fs::temp_directory_path() / "vt-http-XXXXXX").string();
    // mkdtemp writes the final name over the X's in `tmpl`, which is why the string must be
    // writable and is copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }

  void TearDown() override {
    // Set before the server stops: a handler still inside pause() would otherwise hold up the join
    // for the rest of its seconds.
    stopping_ = true;
    server_.stop();
    thread_.join();
    fs::remove_all(dir_);
  }

  // A handler's wait that ends early when the test is over.
  void pause(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Sleeps in steps of 10 ms, so a handler notices the end of the test almost at once.
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // The directory gives its entries in no fixed order, so comparisons with a list suit at most one
  // file.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }

  // The error a download raises (a failure to raise one fails the test).
  template <class E = HttpError>
  std::string download_error(const std::string& path, const DownloadOptions& options = {}) {
    // Only E is caught. An exception of another type leaves this function and fails the test, so
    // the caller checks the kind of error along with its text.
    try {
      download(url(path), dir_ / "file.bin", options);
    } catch (const E& e) {
      return e.what();
    }
    ADD_FAILURE() << "no error for " << path;
    return "";
  }

  httplib::Server server_;
  std::thread thread_;
  // Atomic because the test's thread writes it while handlers read it.
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  int other_port_ = 0;  // another local service, when a test starts one
  fs::path dir_;
};

TEST_F(Http, GetReturnsStatusAndBodyAndFollowsRedirects) {
  Response r = get(url("/ok"), 5);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  r = get(url("/redirect"), 5);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(get(url("/big"), 0).body.size(), kBig);  // 0: no time limit
}

TEST_F(Http, GetSendsTheUserAgentOnlyWhenGiven) {
  EXPECT_EQ(get(url("/ua"), 5, "vantorel-app").body, "vantorel-app");
  EXPECT_EQ(get(url("/ua"), 5).body, "(none)");
}

// The path has to stay in the message, so that the failure can be placed, while the value after
// the question mark must not appear.
TEST_F(Http, AnErrorStatusIsAFailureThatKeepsTheQueryOutOfItsText) {
  try {
    get(url("/missing?token=SECRET"), 5);
    FAIL() << "expected an error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status, 404);
    EXPECT_THAT(e.what(), HasSubstr("HTTP 404"));
    EXPECT_THAT(e.what(), HasSubstr("/missing"));
    EXPECT_THAT(e.what(), Not(HasSubstr("SECRET")));
  }
}

TEST_F(Http, TheTimeLimitBoundsTheWholeRequest) {
  auto start = std::chrono::steady_clock::now();
  try {
    get(url("/slow"), 0.5);
    FAIL() << "expected a time-out";
  } catch (const HttpError& e) {
    // No HTTP status was received, and 0 is how the error tells this from a reply such as 404.
    EXPECT_EQ(e.status, 0);
  }
  // The limit is 0.5 s and the reply would take 3 s; 2.5 s leaves room for a slow machine and
  // still shows that the reply was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST_F(Http, ARefusedConnectionAndOtherSchemesFail) {
  // A port that was free a moment ago: nothing listens there.
#ifdef _WIN32
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
#else
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
#endif
  // Zeroed, so the port is 0 and bind() picks a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // Overwrites addr with the port actually bound, in network byte order, hence the ntohs() below.
  // The socket is closed without ever listening, so a connection to that port is refused.
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/json/version", 2), HttpError);
  // Well below the 2 s limit passed to get(), so a refusal that was only noticed at the time-out
  // would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));  // refused at once
  EXPECT_THROW(get("file:///etc/hostname", 2), HttpError);
  EXPECT_THROW(get(url("/to-file"), 2), HttpError);  // not after a redirect either
}

TEST_F(Http, DownloadReplacesTheTargetAndReportsProgress) {
  fs::path target = dir_ / "export.xlsx";
  // The temporary stream closes at the end of this statement, so "old" is on disk before the
  // download begins.
  std::ofstream(target) << "old";
  std::uint64_t last = 0, total = 0;
  int calls = 0;
  DownloadOptions options;
  options.progress = [&](std::uint64_t received, std::uint64_t announced) {
    // The count may repeat between calls but must not go back.
    EXPECT_GE(received, last);
    last = received;
    total = announced;
    ++calls;
    return true;
  };
  download(url("/big"), target, options);
  EXPECT_EQ(fs::file_size(target), kBig);
  EXPECT_EQ(read_text(target).substr(0, 5), "abcde");
  EXPECT_GT(calls, 0);
  EXPECT_EQ(last, kBig);
  EXPECT_EQ(total, kBig);
  // The target is the only entry, so no temporary file was left beside it.
  EXPECT_THAT(names(), ::testing::ElementsAre("export.xlsx"));
  // A 5-byte body over a 3 MiB file: the comparison fails if the old content were only overwritten
  // at its start.
  download(url("/redirect"), target);
  EXPECT_EQ(read_text(target), "hello");
}

// Covers three ways to fail: an error status, a body that breaks off and a redirect to a forbidden
// scheme. Each is tried with no file at the target first; the broken body is then repeated over an
// existing file.
TEST_F(Http, AFailedDownloadNeverLeavesAFileUnderTheFinalName) {
  fs::path target = dir_ / "file.bin";
  EXPECT_THAT(download_error("/missing"), HasSubstr("HTTP 404"));
  EXPECT_THAT(download_error("/short"), HasSubstr("/short"));  // shorter than announced
  EXPECT_THAT(download_error("/to-file"), HasSubstr("/to-file"));
  // Checks the whole directory, so a partial file under some other name fails the test too.
  EXPECT_TRUE(names().empty());

  // A file already there stays as it was.
  std::ofstream(target) << "previous";
  EXPECT_THAT(download_error("/short"), HasSubstr("failed"));
  EXPECT_EQ(read_text(target), "previous");
  EXPECT_THAT(names(), ::testing::ElementsAre("file.bin"));
}

TEST_F(Http, ADownloadThatFallsSilentIsAbortedAfterTheStallLimit) {
  DownloadOptions options;
  options.stall_seconds = 1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(download_error("/stall", options), HasSubstr("stalled"));
  // The server stays silent for 4 s, so ending within 3.5 s shows that the limit of 1 s ended the
  // download, not the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
  EXPECT_TRUE(names().empty());
}

TEST_F(Http, ADownloadThatKeepsComingHasNoOverallTimeLimit) {
  DownloadOptions options;
  options.stall_seconds = 1;  // the whole transfer takes about twice as long
  download(url("/trickle"), dir_ / "file.bin", options);
  // The content matters as much as the absence of an error: a transfer cut at the stall limit
  // would be shorter than these 60 bytes.
  std::string want;
  for (int i = 0; i < 6; ++i) want += "0123456789";
  EXPECT_EQ(read_text(dir_ / "file.bin"), want);
}

TEST_F(Http, TheProgressHookCanAbortADownload) {
  DownloadOptions options;
  // Calls made before data arrives report 0 bytes and let the download go on; the first call with
  // data stops it.
  options.progress = [](std::uint64_t received, std::uint64_t) { return received == 0; };
  EXPECT_THAT(download_error("/big", options), HasSubstr("aborted"));
  EXPECT_TRUE(names().empty());

  // An error thrown by the hook reaches the caller as it was.
  options.progress = [](std::uint64_t received, std::uint64_t) -> bool {
    if (received > 0) throw std::logic_error("cancelled by the hook");
    return true;
  };
  // Compares the whole text, so a prefix added on the way out would fail.
  EXPECT_EQ(download_error<std::logic_error>("/big", options), "cancelled by the hook");
  EXPECT_TRUE(names().empty());
}

TEST_F(Http, ADownloadStopsPastTheSizeLimit) {
  // /big announces its length, so it can be refused from the header; /big-chunked does not, so the
  // limit has to be applied to the bytes as they arrive.
  for (const char* path : {"/big", "/big-chunked"}) {
    DownloadOptions options;
    options.max_bytes = kBig - 1;
    EXPECT_THAT(download_error(path, options),
                HasSubstr("download of " + url(path) + " stopped: larger than " + std::to_string(kBig - 1) + " bytes"));
    EXPECT_TRUE(names().empty()) << path;
    options.max_bytes = kBig;  // exactly the limit is fine
    download(url(path), dir_ / "file.bin", options);
    EXPECT_EQ(fs::file_size(dir_ / "file.bin"), kBig) << path;
    // Removed so that the check for an empty directory holds for the next path.
    fs::remove(dir_ / "file.bin");
  }
}

TEST_F(Http, LoopbackHostsAreKnownInEveryForm) {
  for (const char* host : {"127.0.0.1", "127.1.2.3", "0.0.0.0", "localhost", "LocalHost.", "a.b.localhost", "::1",
                           "[::1]", "[0:0:0:0:0:0:0:1]", "::", "::ffff:127.0.0.1", "[::ffff:7f00:1]", "fe80::1%lo"})
    EXPECT_EQ(is_loopback_host(host), std::string(host) != "fe80::1%lo") << host;
  for (const char* host : {"", "fxg.jinritemai.com", "128.0.0.1", "10.0.0.1", "localhost.example", "::2",
                           "::ffff:10.0.0.1", "2001:db8::1"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST_F(Http, LoopbackAddressesAreRefusedUnlessTheyAreTheOwnOrigin) {
  httplib::Server other;
  other.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("other", "text/plain"); });
  // Stored in the fixture because the /to-other handler builds its redirect from it.
  other_port_ = other.bind_to_any_port("127.0.0.1");
  std::thread other_thread([&other] { other.listen_after_bind(); });
  while (!other.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string port = std::to_string(port_);
  const std::string other_url = "http://127.0.0.1:" + std::to_string(other_port_) + "/ok";

  // One download from the fixture's server under a given origin. An origin matches with or without
  // a closing slash, but a different scheme, host name or port is a mismatch even when it leads to
  // the same machine.
  struct Case {
    std::string origin;  // the back office's
    std::string path;
    bool allowed;
  } cases[] = {
      {"https://fxg.jinritemai.com", "/ok", false},
      {"", "/ok", false},
      {"http://127.0.0.1:" + port, "/ok", true},
      {"http://127.0.0.1:" + port + "/", "/ok", true},
      {"http://127.0.0.1:" + port, "/redirect", true},
      // The origin is scheme, host and port, not the port alone.
      {"http://fxg.vt.localhost:" + port, "/ok", false},
      {"https://127.0.0.1:" + port, "/ok", false},
      {"http://127.0.0.1:" + std::to_string(other_port_), "/ok", false},
      // A redirect cannot lead elsewhere on the loopback either.
      {"http://127.0.0.1:" + port, "/to-other", false},
  };
  for (const auto& c : cases) {
    DownloadOptions options;
    options.refuse_loopback = true;
    options.loopback_origin = c.origin;
    if (c.allowed) {
      download(url(c.path), dir_ / "file.bin", options);
      EXPECT_EQ(read_text(dir_ / "file.bin"), "hello") << c.origin << c.path;
      fs::remove(dir_ / "file.bin");
    } else {
      // The message names the hop that was refused. For /to-other the first address is the allowed
      // origin itself, so the refused one is the redirect's target.
      const std::string refused = c.path == "/to-other" ? other_url : url(c.path);
      EXPECT_THAT(download_error(c.path, options),
                  HasSubstr("refused: " + refused + " is a loopback address other than the back office"))
          << c.origin << c.path;
    }
    // Holds in both branches: the allowed one has removed its file, the refused one must not have
    // made any.
    EXPECT_TRUE(names().empty()) << c.origin << c.path;
  }
  // Without the rule (the browser's own endpoints) loopback is fine.
  download(other_url, dir_ / "file.bin");
  EXPECT_EQ(read_text(dir_ / "file.bin"), "other");

  // The thread uses `other` by reference and has to be joined before either goes out of scope;
  // stop() is what makes listen_after_bind() return.
  other.stop();
  other_thread.join();
}

// Sets an environment variable for one scope (unset before and after).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
};

// A forward proxy on the loopback, as the environment can name one: it
// answers every request itself ("/moved" with a redirect to `moved_to`) and
// notes the addresses it was asked for. Like any proxy, it would reach this
// machine's loopback for a name that leads there.
class LocalProxy {
 public:
  explicit LocalProxy(std::string moved_to) {
    // The pattern matches every target, whichever host it names. `moved_to` is captured by value
    // because the handler is called long after the constructor's argument is gone.
    server_.Get(".*", [this, moved_to](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(m_);
        asked_.push_back(req.target);
      }
      if (req.target.ends_with("/moved")) {
        res.set_redirect(moved_to);
      } else {
        res.set_content("via proxy", "text/plain");
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~LocalProxy() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "http://127.0.0.1:" + port(); }
  std::string port() const { return std::to_string(port_); }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> lock(m_);
    return asked_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> asked_;
  int port_ = 0;
};

// Adds control over name look-ups, so that made-up host names can lead to the fixture's server or
// elsewhere without real DNS.
class HttpNames : public Http {
 protected:
  void TearDown() override {
    // Inside this namespace, testing:: is the HTTP client's own set of test hooks; GoogleTest is
    // written ::testing. The table is not part of the fixture, so it is emptied here to keep it
    // from reaching the next test.
    testing::set_hosts({});
    Http::TearDown();
  }
  // The error of a download of `address` (empty when it succeeded, the body
  // then in `body`).
  std::string outcome(const std::string& address, std::string* body = nullptr) {
    DownloadOptions options;
    options.refuse_loopback = true;
    // An origin that is not on the loopback, so no loopback address passes as the back office's
    // own.
    options.loopback_origin = "https://fxg.jinritemai.com";
    try {
      download(address, dir_ / "file.bin", options);
    } catch (const HttpError& e) {
      return e.what();
    }
    if (body) *body = read_text(dir_ / "file.bin");
    // Removed after a success, so that an empty directory is the expected state after either
    // outcome.
    fs::remove(dir_ / "file.bin");
    return "";
  }
};

TEST_F(HttpNames, ANameThatLeadsToTheLoopbackIsRefused) {
  // Only the name is new: the connection goes to this machine's own server.
  testing::set_hosts({{"files.example", "127.0.0.1"}});
  // The table replaces only the host; the port still has to be that of the fixture's server.
  const std::string address = "http://files.example:" + std::to_string(port_) + "/ok";
  EXPECT_THAT(outcome(address), HasSubstr("refused: " + address + " is a loopback address other than the back office"));
  EXPECT_TRUE(names().empty());
  // Unchecked, the same name reaches that server.
  download(address, dir_ / "file.bin");
  EXPECT_EQ(read_text(dir_ / "file.bin"), "hello");
  // A name under localhost is this machine without any look-up.
  testing::set_hosts({});
  // Reports a failure if it is called at all, which is how the test sees that no look-up took
  // place.
  testing::set_resolver([](const std::string& host) -> std::vector<std::string> {
    ADD_FAILURE() << "looked up " << host;
    return {};
  });
  // The redirect is relative, so the second hop goes to files.localhost again and must also do
  // without a look-up.
  download("http://files.localhost:" + std::to_string(port_) + "/redirect", dir_ / "file.bin");
  testing::set_resolver({});
  EXPECT_EQ(read_text(dir_ / "file.bin"), "hello");
}

// With a proxy, the client's connection goes to the proxy's address, which says nothing about
// where the name leads. The check therefore has to resolve each hop's name itself, before the
// request is handed to the proxy.
TEST_F(HttpNames, ThroughAProxyTheNameIsLookedUpHere) {
  const std::string port = std::to_string(port_);
  LocalProxy proxy("http://files.example:" + port + "/ok");
  // Set after the proxy is listening and, being declared later, unset before the proxy is
  // destroyed.
  ScopedEnv env("http_proxy", proxy.address());
  testing::set_hosts({{"files.example", "127.0.0.1"},
                      {"cdn.example", "203.0.113.7"},
                      {"unknown.example", ""},
                      {"moved.example", "203.0.113.8"}});
  struct Case {
    std::string address;
    std::string refused;  // the hop refused, or empty: fetched through the proxy
  };
  const std::vector<Case> cases = {
      {"http://files.example:" + port + "/ok", "http://files.example:" + port + "/ok"},
      {"http://cdn.example/ok", ""},
      {"http://unknown.example/ok", ""},  // the proxy's to find
      {"http://moved.example/moved", "http://files.example:" + port + "/ok"},
      // The proxy listens on the port the address names: only the
      // environment tells that the connection went to a proxy.
      {"http://cdn.example:" + proxy.port() + "/ok", ""},
  };
  for (const Case& c : cases) {
    std::string body;
    const std::string error = outcome(c.address, &body);
    if (c.refused.empty()) {
      EXPECT_EQ(error, "") << c.address;
      // This body comes from the proxy alone; the fixture's server would have answered "hello".
      EXPECT_EQ(body, "via proxy") << c.address;
    } else {
      EXPECT_THAT(error, HasSubstr("refused: " + c.refused + " is a loopback address other than the back office"))
          << c.address;
    }
    EXPECT_TRUE(names().empty()) << c.address;
  }
  // A refused hop never reached the proxy.
  EXPECT_EQ(proxy.asked(), (std::vector<std::string>{"http://cdn.example/ok", "http://unknown.example/ok",
                                                     "http://moved.example/moved",
                                                     "http://cdn.example:" + proxy.port() + "/ok"}));
}

// A resolver that never answers (a broken router that holds its connection)
// until the test is over.
class UnansweredLookUps {
 public:
  UnansweredLookUps() {
    // The lambda holds its own shared_ptr to the state. A look-up still blocked when the object is
    // destroyed therefore keeps the mutex and the condition variable alive until it has woken and
    // returned.
    testing::set_resolver([state = state_](const std::string& host) {
      std::unique_lock<std::mutex> lock(state->m);
      state->asked.push_back(host);
      // Waiting releases the mutex, so asked() and further look-ups are not blocked by this one.
      state->cv.wait(lock, [&] { return state->released; });
      return std::vector<std::string>{"127.0.0.1"};
    });
  }
  ~UnansweredLookUps() {
    // Taken out first, so that new look-ups do not come here; those already waiting are then
    // released.
    testing::set_resolver({});
    std::lock_guard<std::mutex> lock(state_->m);
    state_->released = true;
    state_->cv.notify_all();
  }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->asked;
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::vector<std::string> asked;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(HttpNames, ALookUpThatNeverAnswersEndsAtTheStallLimitOrTheCancel) {
  UnansweredLookUps lookups;
  // files.example gets its answer from this table, so the third case passes its first hop and gets
  // stuck only on unanswered.example.
  testing::set_hosts({{"files.example", "127.0.0.1"}});
  const std::string port = std::to_string(port_);
  auto seconds_since = [](std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  struct Case {
    std::string address;
    bool cancel;  // else the stall limit ends it
  };
  for (const Case& c : {Case{"http://never.example/ok", false}, Case{"http://never.example/ok", true},
                        // the look-up of a redirect's next hop is bounded too
                        Case{"http://files.example:" + port + "/to-unanswered", false}}) {
    std::atomic<bool> cancelled{false};
    DownloadOptions options;
    // With 600 s the stall limit cannot be what ends a cancelled case, so the two causes stay
    // apart.
    options.stall_seconds = c.cancel ? 600 : 0.5;
    // No data arrives in the first two cases, so the cancel is noticed only if the hook is also
    // called during the look-up.
    options.progress = [&](std::uint64_t, std::uint64_t) { return !cancelled.load(); };
    std::thread canceller;
    if (c.cancel) canceller = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancelled = true;
      });
    const auto t0 = std::chrono::steady_clock::now();
    std::string error;
    try {
      download(c.address, dir_ / "file.bin", options);
    } catch (const HttpError& e) {
      error = e.what();
    }
    // Measured before the join, so the canceller's own running time is not counted.
    const double took = seconds_since(t0);
    // The canceller writes to `cancelled` by reference and must finish before this round's
    // variables go away.
    if (canceller.joinable()) canceller.join();
    // The message names the address the caller asked for, even in the third case, where the
    // look-up of the redirect's target is what stalled.
    EXPECT_THAT(error, HasSubstr(c.cancel ? "download of " + c.address + " aborted"
                                          : "download of " + c.address + " stalled: no data for 0.5 s"))
        << c.address;
    // The cancel comes after 0.2 s and the stall limit after 0.5 s, so each bound leaves most of a
    // second or more for a slow machine.
    EXPECT_LT(took, c.cancel ? 1.0 : 1.5) << c.address;
    EXPECT_TRUE(names().empty()) << c.address;
  }
  // One look-up per case, in order. files.example is absent, so the host table has to answer
  // before the resolver is asked.
  EXPECT_EQ(lookups.asked(), (std::vector<std::string>{"never.example", "never.example", "unanswered.example"}));
}

}  // namespace
}  // namespace vantorel::http
