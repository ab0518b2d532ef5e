/*
 * Exercises the WebSocket client against a real Chromium's DevTools socket and, for failures a
 * browser does not show, against an unused port and a mute TCP listener. One browser serves the
 * whole suite; each test that talks to it opens its own connection and sends the browser's own
 * address as Origin, because a foreign one is refused. The timing checks run on a steady clock,
 * with upper bounds chosen to tell a prompt end from one that waited out a longer limit.
 */
#include "net/websocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/chromium_fixture.h"
#include "util/errors.h"
#include "util/json.h"

namespace vantorel::net {
namespace {

using testing_clock = std::chrono::steady_clock;

double seconds_since(testing_clock::time_point t) {
  return std::chrono::duration<double>(testing_clock::now() - t).count();
}

class WebSocketTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the browser's start is paid for once and the pointer has to be
  // static.
  static void SetUpTestSuite() { browser_ = new vantorel::testing::Chromium(); }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
  }
  static std::string browser_url() {
    return "ws://127.0.0.1:" + std::to_string(browser_->port()) + browser_->browser_ws_path();
  }
  static std::string own_origin() { return "http://127.0.0.1:" + std::to_string(browser_->port()); }

  static vantorel::testing::Chromium* browser_;
};
vantorel::testing::Chromium* WebSocketTest::browser_ = nullptr;

TEST_F(WebSocketTest, OriginOfAddressIsItsHttpOrigin) {
  EXPECT_EQ(WebSocket::origin_of("ws://127.0.0.1:9222/devtools/page/AB"), "http://127.0.0.1:9222");
  EXPECT_EQ(WebSocket::origin_of("ws://localhost:1/x?y=1"), "http://localhost:1");
  EXPECT_THROW(WebSocket::origin_of("http://127.0.0.1:9222/x"), WebSocketError);
}

TEST_F(WebSocketTest, ExchangesTextWithOwnOriginAndRefusesForeignOrigin) {
  auto ws = WebSocket::open(browser_url(), 10, {{"Origin", own_origin()}});
  ws->send(R"({"id":7,"method":"Browser.getVersion","params":{}})");
  Json reply = Json::parse(ws->receive());
  EXPECT_EQ(reply["id"], 7);
  EXPECT_TRUE(reply["result"].contains("product"));
  ws->close();

  EXPECT_THROW(WebSocket::open(browser_url(), 10, {{"Origin", "http://evil.example"}}), WebSocketError);
}

TEST_F(WebSocketTest, ReceiveTimeOutKeepsConnectionAndLateMessage) {
  auto ws = WebSocket::open(browser_url(), 10, {{"Origin", own_origin()}});
  auto t0 = testing_clock::now();
  EXPECT_THROW(ws->receive(0.3), TimeoutError);
  // Slightly under 0.3 s to allow for timer rounding; the upper bound shows that the call's own
  // limit applied, not the 10 s given to open().
  EXPECT_GE(seconds_since(t0), 0.25);
  EXPECT_LT(seconds_since(t0), 2.0);
  EXPECT_TRUE(ws->is_open());
  ws->send(R"({"id":1,"method":"Browser.getVersion"})");
  // The time-out must leave the stream usable: the reply to id 1 still arrives whole.
  EXPECT_EQ(Json::parse(ws->receive(5))["id"], 1);
}

TEST_F(WebSocketTest, CloseFromAnotherThreadEndsWaitingReceiveAtOnce) {
  auto ws = WebSocket::open(browser_url(), 60, {{"Origin", own_origin()}});
  // The thread holds its own copy of ws. The delay gives the main thread time to be waiting inside
  // receive() when close() comes.
  std::thread closer([ws] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ws->close();
  });
  auto t0 = testing_clock::now();
  EXPECT_THROW(ws->receive(), WebSocketError);  // the 60 s limit does not apply
  EXPECT_LT(seconds_since(t0), 3.0);
  closer.join();
  EXPECT_FALSE(ws->is_open());
  EXPECT_THROW(ws->send("{}"), WebSocketError);
  ws->close();  // again: harmless
}

TEST_F(WebSocketTest, OpenFailsFastWhenNothingListensAndTimesOutOnSilentPeer) {
  int port = vantorel::testing::free_port();
  EXPECT_THROW(WebSocket::open("ws://127.0.0.1:" + std::to_string(port) + "/", 5), WebSocketError);

  // A peer that accepts the TCP connection but never answers the handshake.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections to a listening socket without accept(), so the client
  // connects and then waits for a handshake reply that never comes.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto t0 = testing_clock::now();
  EXPECT_THROW(WebSocket::open("ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", 0.5),
               TimeoutError);
  EXPECT_LT(seconds_since(t0), 3.0);
  ::close(fd);
}

}  // namespace
}  // namespace vantorel::net
