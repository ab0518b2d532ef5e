// CDPClient against a scripted DevTools peer: messages a real browser never
// sends, which must neither pass for a reply nor bring the process down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/cdp_client.h"
#include "net/fake_devtools.h"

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
    // For id 1 the first decoy is 4294967297 and the second -4294967295; cut to 32 bits, both
    // become 1. The float, text and flag forms would match under a loose conversion, and the list
    // hides a true reply one level too deep. The real reply comes last, so the client has to pass
    // over all the others to reach it.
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
  // Each round builds its decoys from its own id, so they are tried against ids 1, 2 and 3 on one
  // connection.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(cdp.call("Browser.getVersion"), Json({{"from", "own"}})) << i;
    EXPECT_EQ(cdp.msg_id(), i);
  }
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
