/*
 * A single thread serves one connection at a time with blocking calls. run() accepts a socket and
 * passes it to serve(), which either answers one HTTP request of whatever path with the target
 * list, or turns an upgrade request into a command loop that ends when a read or write throws.
 * While a WebSocket is open, other clients wait in the listen queue. The mutex guards what the
 * test's thread shares with that thread: the list, the delay and the socket in use. The destructor
 * sets `stopping`, then unblocks each place where the thread can wait, and joins it.
 */
#include "net/fake_devtools.h"

// Asio's scheduler trips this middle-end warning once inlined here.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <thread>

namespace vantorel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct FakeDevTools::Impl {
  // Runs on the serving thread, so state it shares with the test needs its own locking.
  Answer answer;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int port = 0;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::string targets;      // guarded by mutex
  double http_delay = 0;    // guarded by mutex
  std::condition_variable stopped;
  tcp::socket* current = nullptr;  // guarded by mutex: the connection being served
  std::thread thread;

  // Returns a copy, so no lock is held while the reply is written.
  std::string target_list() {
    std::lock_guard<std::mutex> g(mutex);
    return targets;
  }

  void serve(tcp::socket& sock) {
    beast::flat_buffer buf;
    beast::http::request<beast::http::string_body> req;
    beast::http::read(sock, buf, req);
    if (beast::websocket::is_upgrade(req)) {
      beast::websocket::stream<tcp::socket&> ws(sock);
      ws.read_message_max(64 * 1024 * 1024);
      // The upgrade request has already been read from the socket, so it is handed over here.
      ws.accept(req);
      for (;;) {
        beast::flat_buffer in;
        ws.read(in);
        Json command = Json::parse(beast::buffers_to_string(in.data()));
        // The texts go out unparsed, so they may be malformed JSON; an empty vector sends nothing.
        for (const std::string& text : answer(command)) {
          ws.text(true);
          ws.write(asio::buffer(text));
        }
      }
    }
    {
      std::unique_lock<std::mutex> g(mutex);
      // The wait releases the mutex, so the setters and the destructor can run meanwhile.
      stopped.wait_for(g, std::chrono::duration<double>(http_delay), [this] { return stopping.load(); });
      if (stopping) return;
    }
    beast::http::response<beast::http::string_body> res{beast::http::status::ok, req.version()};
    res.set(beast::http::field::content_type, "application/json");
    // Read after the delay: a list set during the wait is the one sent.
    res.body() = target_list();
    res.keep_alive(false);
    res.prepare_payload();
    beast::http::write(sock, res);
  }

  void run() {
    while (!stopping) {
      tcp::socket sock(ioc);
      beast::error_code ec;
      acceptor.accept(sock, ec);
      // The destructor's own connection ends up here too, with `stopping` already set.
      if (ec || stopping) break;
      {
        std::lock_guard<std::mutex> g(mutex);
        current = &sock;
      }
      try {
        serve(sock);
      } catch (const std::exception&) {
        // The client went away: wait for the next one.
      }
      std::lock_guard<std::mutex> g(mutex);
      // Cleared under the lock before the socket closes, so the destructor cannot shut down a
      // socket that is gone.
      current = nullptr;
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
  }
};

FakeDevTools::FakeDevTools(Answer answer) : impl_(std::make_unique<Impl>()) {
  impl_->answer = std::move(answer);
  // Port 0 lets the system choose; the real port is read back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  const std::string p = std::to_string(impl_->port);
  set_target_list(Json::array({Json{{"id", "PAGE1"},
                                    {"type", "page"},
                                    {"url", "http://fake.page/"},
                                    {"webSocketDebuggerUrl", "ws://127.0.0.1:" + p + "/devtools/page/PAGE1"}}})
                      .dump());
  // Started last, once the answer function, the port and the list are in place.
  impl_->thread = std::thread([this] { impl_->run(); });
}

FakeDevTools::~FakeDevTools() {
  impl_->stopping = true;
  {
    // Wakes a blocked read of the connection being served.
    std::lock_guard<std::mutex> g(impl_->mutex);
    impl_->stopped.notify_all();
    beast::error_code ec;
    if (impl_->current) impl_->current->shutdown(tcp::socket::shutdown_both, ec);
  }
  // Wakes the blocked accept.
  try {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(impl_->port)));
  } catch (const std::exception&) {
  }
  impl_->thread.join();
}

int FakeDevTools::port() const { return impl_->port; }

void FakeDevTools::set_http_delay(double seconds) {
  std::lock_guard<std::mutex> g(impl_->mutex);
  impl_->http_delay = seconds;
}

void FakeDevTools::set_target_list(std::string body) {
  std::lock_guard<std::mutex> g(impl_->mutex);
  impl_->targets = std::move(body);
}

}  // namespace vantorel::testing
