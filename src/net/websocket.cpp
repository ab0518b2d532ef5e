/*
 * Turns Asio's asynchronous operations into blocking calls with a deadline. The calling thread
 * itself runs the io_context: open, send and receive start an operation, then run handlers until a
 * flag set by its completion handler turns true or time runs out. Opening, sending and receiving
 * are meant for one owner thread, while close() may come from another; it sets an atomic flag and
 * shuts the socket down, which makes the waiting operation complete with an error. Once a send or
 * read has failed, the connection stays unusable.
 */
#include "net/websocket.h"

// Asio's scheduler trips this middle-end warning once inlined here.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <mutex>

#include "util/errors.h"

namespace vantorel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

namespace {

struct WsUrl {
  std::string host, port, target;
};

WsUrl parse_ws_url(const std::string& url) {
  const std::string scheme = "ws://";
  if (url.rfind(scheme, 0) != 0) throw WebSocketError("not a ws:// address: " + url);
  std::string rest = url.substr(scheme.size());
  WsUrl u;
  auto slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) {
    u.host = hostport;
    u.port = "80";
  } else {
    u.host = hostport.substr(0, colon);
    u.port = hostport.substr(colon + 1);
  }
  if (u.host.empty()) throw WebSocketError("no host in address: " + url);
  return u;
}

// A negative limit counts as 0. With 0, run_until fails without running a handler unless the
// result is already there.
steady::duration to_duration(double seconds) {
  if (seconds < 0) seconds = 0;
  return std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

struct WebSocket::Impl {
  // Declared before `ws`, which is built on it and so must be destroyed first.
  asio::io_context ioc;
  beast::websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buf;
  double timeout = 120;

  // The one read kept pending across receives, so a time-out loses nothing.
  bool read_pending = false;
  bool read_done = false;
  beast::error_code read_ec;

  std::mutex close_mutex;
  std::atomic<bool> closed{false};
  bool dead = false;  // the stream failed; only the owner thread touches this

  // Runs the io_context until `done` or the deadline; false on time-out.
  template <class Done>
  bool run_until(Done done, steady::time_point deadline) {
    // `done` is tested before the clock, so a result already in hand wins over a passed deadline.
    // restart() is needed because an io_context that ran out of work stays stopped, and
    // run_one_for would then return at once.
    while (!done()) {
      auto now = steady::now();
      if (now >= deadline) return false;
      ioc.restart();
      ioc.run_one_for(deadline - now);
    }
    return true;
  }

  // Ends a pending operation by closing the socket, then lets its handler run.
  template <class Done>
  void abort_and_drain(Done done) {
    shutdown_socket();
    run_until(done, steady::now() + std::chrono::seconds(2));
  }

  // Shuts down without closing, so a pending operation ends while the socket object stays valid
  // for the owner thread. The mutex keeps this apart from the destructor's close.
  void shutdown_socket() {
    std::lock_guard<std::mutex> g(close_mutex);
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws).socket();
    if (sock.is_open()) sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  void check_usable() const {
    if (closed.load()) throw WebSocketError("WebSocket closed");
    if (dead) throw WebSocketError("WebSocket connection lost");
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A read left pending by a timed-out receive has a handler that writes into Impl, so it gets up to
// one second to finish before Impl goes.
WebSocket::~WebSocket() {
  close();
  if (impl_->read_pending && !impl_->read_done) {
    impl_->run_until([this] { return impl_->read_done; }, steady::now() + std::chrono::seconds(1));
  }
  beast::error_code ec;
  std::lock_guard<std::mutex> g(impl_->close_mutex);
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

std::string WebSocket::origin_of(const std::string& url) {
  WsUrl u = parse_ws_url(url);
  return "http://" + u.host + ":" + u.port;
}

std::shared_ptr<WebSocket> WebSocket::open(const std::string& url, double timeout,
                                           const Headers& headers) {
  WsUrl u = parse_ws_url(url);
  auto impl = std::make_unique<Impl>();
  impl->timeout = timeout;
  Impl& m = *impl;
  // One deadline covers all steps: with a limit of 10 seconds, a look-up that takes 4 leaves 6 for
  // connect and handshake together.
  const auto deadline = steady::now() + to_duration(timeout);

  bool done = false;
  beast::error_code ec;
  tcp::resolver resolver(m.ioc);
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(u.host, u.port, [&](beast::error_code e, tcp::resolver::results_type r) {
    ec = e;
    endpoints = std::move(r);
    done = true;
  });
  if (!m.run_until([&] { return done; }, deadline)) {
    // The handler refers to locals of this function, so it is given time to run before the
    // exception unwinds them.
    resolver.cancel();
    m.run_until([&] { return done; }, steady::now() + std::chrono::seconds(2));
    throw TimeoutError("WebSocket open timed out: " + url);
  }
  if (ec) throw WebSocketError("WebSocket resolve failed: " + ec.message());

  // Waits for the step just started; one that outlives the deadline is
  // aborted and drained before the time-out is raised.
  auto finish_step = [&](const char* what) {
    if (!m.run_until([&] { return done; }, deadline)) {
      m.abort_and_drain([&] { return done; });
      throw TimeoutError("WebSocket open timed out: " + url);
    }
    if (ec) throw WebSocketError(std::string("WebSocket ") + what + " failed: " + ec.message());
  };

  done = false;
  beast::get_lowest_layer(m.ws).async_connect(
      endpoints, [&](beast::error_code e, const tcp::endpoint&) {
        ec = e;
        done = true;
      });
  finish_step("connect");

  // Must be set before the handshake, whose request it fills in. set() replaces a field of the
  // same name.
  m.ws.set_option(beast::websocket::stream_base::decorator(
      [headers](beast::websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.set(k, v);
      }));
  // 256 MiB; a larger incoming message makes the read fail.
  m.ws.read_message_max(256u * 1024u * 1024u);
  m.ws.text(true);
  done = false;
  m.ws.async_handshake(u.host + ":" + u.port, u.target, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  finish_step("handshake");
  return std::shared_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

void WebSocket::set_timeout(double seconds) { impl_->timeout = seconds; }
double WebSocket::timeout() const { return impl_->timeout; }

void WebSocket::send(const std::string& text, std::optional<double> timeout) {
  Impl& m = *impl_;
  m.check_usable();
  const auto deadline = steady::now() + to_duration(timeout.value_or(m.timeout));
  bool done = false;
  beast::error_code ec;
  m.ws.async_write(asio::buffer(text), [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  if (!m.run_until([&] { return done; }, deadline)) {
    // Part of the frame may already be on the wire, so nothing further can be sent on this stream.
    m.dead = true;
    m.abort_and_drain([&] { return done; });
    throw TimeoutError("WebSocket send timed out");
  }
  if (ec) {
    m.dead = true;
    if (m.closed.load()) throw WebSocketError("WebSocket closed");
    throw WebSocketError("WebSocket send failed: " + ec.message());
  }
}

std::string WebSocket::receive(std::optional<double> timeout) {
  Impl& m = *impl_;
  m.check_usable();
  // After a time-out the earlier read is still running, and a second one must not be started
  // beside it. Its handler captures Impl, not locals, because it can outlive this call; a send in
  // between may even run it, and the next receive then returns at once.
  if (!m.read_pending) {
    m.read_pending = true;
    m.read_done = false;
    m.ws.async_read(m.buf, [&m](beast::error_code e, std::size_t) {
      m.read_ec = e;
      m.read_done = true;
    });
  }
  const auto deadline = steady::now() + to_duration(timeout.value_or(m.timeout));
  if (!m.run_until([&] { return m.read_done; }, deadline)) {
    if (m.closed.load()) throw WebSocketError("WebSocket closed");
    throw TimeoutError("WebSocket receive timed out");
  }
  m.read_pending = false;
  m.read_done = false;
  if (m.read_ec) {
    m.dead = true;
    if (m.closed.load()) throw WebSocketError("WebSocket closed");
    throw WebSocketError("WebSocket receive failed: " + m.read_ec.message());
  }
  std::string msg = beast::buffers_to_string(m.buf.data());
  // async_read appends to the buffer, so without this the next message would come back with this
  // one in front.
  m.buf.consume(m.buf.size());
  return msg;
}

void WebSocket::close() {
  // The flag is set before the shutdown, so the operation it wakes reports "WebSocket closed" and
  // not a transfer error. Later calls return here.
  if (impl_->closed.exchange(true)) return;
  impl_->shutdown_socket();
}

// A connection dropped by the peer still counts as open until a send or receive runs into the
// failure.
bool WebSocket::is_open() const { return !impl_->closed.load() && !impl_->dead; }

}  // namespace vantorel::net
