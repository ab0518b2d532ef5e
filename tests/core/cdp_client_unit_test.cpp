// CDPClient against a scripted DevTools peer: messages a real browser never
// sends, which must neither pass for a reply nor bring the process down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/cdp_client.h"
#include "net/fake_devtools.h"
#include "util/errors.h"

namespace vantorel {
namespace {

using ::testing::HasSubstr;
using vantorel::testing::FakeDevTools;

// at() throws if the command has no id, so a malformed command does not pass for one with id 0.
long long id_of(const Json& command) { return command.at("id").get<long long>(); }

// id_text is pasted in as raw JSON and not as a string value. That lets a test send ids of any
// form, such as 1.0, true or a number beyond 64 bits. The marker shows which message was taken as
// the reply.
std::string reply(const std::string& id_text, const std::string& marker) {
  return R"({"id":)" + id_text + R"(,"result":{"from":")" + marker + R"("}})";
}

// 200000 open brackets and as many closing ones: valid JSON, but far beyond the 200 levels the
// parser accepts, and deep enough to threaten the stack of a recursive one.
std::string deep_list() { return std::string(200000, '[') + std::string(200000, ']'); }

class CdpClientUnit : public ::testing::Test {
 protected:
  void connect(CDPClient& cdp) {
    ::testing::internal::CaptureStdout();
    cdp.connect_to_page();
    ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(CdpClientUnit, OnlyTheCommandsOwnIdIsItsReply) {
  // Ids that equal the command's id only once narrowed or rounded, sent
  // before the true reply: each would be taken for it if it counted.
  FakeDevTools peer([](const Json& cmd) {
    const long long id = id_of(cmd);
    const std::string n = std::to_string(id);
    return std::vector<std::string>{
        reply(std::to_string(id + (1LL << 32)), "plus 2^32"),
        reply(std::to_string(id - (1LL << 32)), "minus 2^32"),
        reply(std::to_string(static_cast<unsigned long long>(id) + (1ULL << 63)), "plus 2^63"),
        reply("18446744073709551616" /* 2^64 */, "2^64"),
        reply(n + ".0", "float"),
        reply("\"" + n + "\"", "text"),
        reply("true", "flag"),
        R"({"method":"Page.frameNavigated","params":{}})",
        "[" + reply(n, "list") + "]",
        reply(n, "own"),
    };
  });
  CDPClient cdp(peer.port());
  connect(cdp);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(cdp.call("Browser.getVersion"), Json({{"from", "own"}})) << i;
}

// The ids the peer receives: from 1, one per command, on every connection
// of the client; a command that could not be sent still uses its id, and
// nothing is sent once the client is cancelled.
TEST_F(CdpClientUnit, IdsStartAtOneAndRiseByOneAcrossTabs) {
  std::mutex m;
  std::vector<long long> ids;
  FakeDevTools* self = nullptr;
  FakeDevTools peer([&](const Json& cmd) {
    {
      std::lock_guard<std::mutex> g(m);
      ids.push_back(id_of(cmd));
    }
    const std::string n = std::to_string(id_of(cmd));
    if (cmd.value("method", "") == "Target.createTarget") {
      const std::string p = std::to_string(self->port());
      self->set_target_list(
          Json::array({Json{{"id", "PAGE1"}, {"type", "page"}, {"url", "http://fake.page/"},
                            {"webSocketDebuggerUrl", "ws://127.0.0.1:" + p + "/devtools/page/PAGE1"}},
                       Json{{"id", "TAB2"}, {"type", "page"}, {"url", "http://fake.page/new"},
                            {"webSocketDebuggerUrl", "ws://127.0.0.1:" + p + "/devtools/page/TAB2"}}})
              .dump());
      return std::vector<std::string>{R"({"id":)" + n + R"(,"result":{"targetId":"TAB2"}})"};
    }
    if (cmd.value("method", "") == "Silent.command") return std::vector<std::string>{};
    return std::vector<std::string>{reply(n, "peer")};
  });
  self = &peer;
  auto received = [&] {
    std::lock_guard<std::mutex> g(m);
    return ids;
  };

  CDPClient cdp(peer.port());
  EXPECT_THROW(cdp.call("Runtime.enable"), std::runtime_error);  // no connection yet: its id is used up
  connect(cdp);
  cdp.call("Runtime.enable");
  EXPECT_THROW(cdp.call("Silent.command", Json::object(), 0.2), TimeoutError);
  cdp.call("Runtime.enable");
  EXPECT_EQ(received(), (std::vector<long long>{2, 3, 4}));

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(cdp.open_new_tab("http://fake.page/new"), "TAB2");
  ::testing::internal::GetCapturedStdout();
  cdp.call("Runtime.enable");  // on the new tab's connection
  EXPECT_EQ(received(), (std::vector<long long>{2, 3, 4, 5, 6}));

  cdp.cancel();
  EXPECT_THROW(cdp.call("Runtime.enable"), CDPCancelled);
  EXPECT_THROW(cdp.evaluate("1"), CDPCancelled);
  EXPECT_EQ(received(), (std::vector<long long>{2, 3, 4, 5, 6})) << "nothing sent after the cancel";
}

TEST_F(CdpClientUnit, DeepMessageFailsTheCallAndTheClientGoesOn) {
  // Declared before the peer because its handler keeps a reference to it. The first command gets
  // the deep value, later ones an ordinary number.
  int calls = 0;
  FakeDevTools peer([&calls](const Json& cmd) {
    const std::string n = std::to_string(id_of(cmd));
    if (++calls == 1)
      return std::vector<std::string>{R"({"id":)" + n + R"(,"result":{"result":{"type":"object","value":)" +
                                      deep_list() + "}}}"};
    return std::vector<std::string>{R"({"id":)" + n + R"(,"result":{"result":{"type":"number","value":7}}})"};
  });
  CDPClient cdp(peer.port());
  connect(cdp);
  try {
    cdp.evaluate("deep()");
    ADD_FAILURE() << "no error";
  } catch (const Json::parse_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("nesting deeper than 200 levels"));
  }
  // The refused message must be fully used up and the connection kept, or this call would fail or
  // read stale data.
  EXPECT_EQ(cdp.evaluate("seven()"), 7);
}

TEST_F(CdpClientUnit, DeepTargetListIsAnError) {
  // The handler has no answers to give: attaching must already fail on the target list, before any
  // command is sent.
  FakeDevTools peer([](const Json&) { return std::vector<std::string>{}; });
  peer.set_target_list("[{\"type\":\"page\",\"x\":" + deep_list() + "}]");
  CDPClient cdp(peer.port());
  EXPECT_THROW(cdp.connect_to_page(), Json::parse_error);
  EXPECT_THROW(cdp_client::get_json(peer.port(), "/json", 5), Json::parse_error);
}

}  // namespace
}  // namespace vantorel
