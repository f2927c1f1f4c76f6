/*
 * Checks the message layer that does not depend on a transport: building requests, turning them
 * into wire text, decoding replies, and reducing a tool reply or a probe result to what callers
 * see. No server or process takes part; the tests feed in literals and compare the exact output.
 * Replies that cannot be decoded are treated in two ways: the decoders throw, while ToolResultText
 * returns the reply itself as the result.
 */
#include "mcpclient/protocol.h"

#include <gtest/gtest.h>

namespace orvi::mcpclient {
namespace {

using base::Json;

// Initialize uses id 1 and a tool call id 2, while a listing takes its id from the caller because
// paging needs several. The notification has no id since it expects no reply. A cursor is passed
// on with its spaces, as it belongs to the server.
TEST(ProtocolTest, MessagesAreCompactWithMembersInNameOrder) {
  EXPECT_EQ(WireText(InitializeRequest(kStdioClientVersion)),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"orvi","version":"0.9.3"},"protocolVersion":"2025-03-26"}})");
  EXPECT_EQ(WireText(InitializedNotification()),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(WireText(ToolsListRequest(2, std::nullopt)),
            R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(WireText(ToolsListRequest(3, " c1 ")),
            R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":" c1 "}})");
  // The caller's arguments are sorted too, at every depth.
  Json args = Json::parse(R"({"z":1,"a":{"y":[{"b":2,"a":1}],"x":"\u00e9"}})");
  EXPECT_EQ(WireText(ToolsCallRequest("echo", args)),
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"arguments\":"
            "{\"a\":{\"x\":\"\xc3\xa9\",\"y\":[{\"a\":1,\"b\":2}]},\"z\":1},\"name\":\"echo\"}}");
  EXPECT_EQ(WireText(ToolsCallRequest("echo", Json())),
            R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},)"
            R"("name":"echo"}})");
}

// The byte ff cannot occur in UTF-8. It is sent as U+FFFD, the bytes ef bf bd, so one bad byte
// does not lose the call.
TEST(ProtocolTest, InvalidUtf8InArgumentsIsReplacedNotThrown) {
  Json args = {{"text", std::string("a\xff")}};
  EXPECT_NE(WireText(ToolsCallRequest("echo", args)).find("a\xef\xbf\xbd"), std::string::npos);
}

// Both values are trimmed first. The "v" joins two non-empty values, so a version on its own stays
// "1.2" and not "v1.2".
TEST(ProtocolTest, ServerInfoTextUsesWhatIsThere) {
  const struct {
    const char* name;
    const char* version;
    const char* want;
  } cases[] = {
      {"files", "1.2", "files v1.2"},
      {" files ", "", "files"},
      {"", " 1.2 ", "1.2"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    InitializeReply reply;
    reply.server_name = c.name;
    reply.server_version = c.version;
    EXPECT_EQ(ServerInfoText(reply), c.want);
  }
}

// Member names match in any case, a null string reads as empty, and unknown members such as
// inputSchema are passed over. A value of the wrong type throws, even the fractional error code
// 1.5, so no partial list is returned.
TEST(ProtocolTest, RepliesDecodeByTypeAndNameInAnyCase) {
  InitializeReply init = DecodeInitializeReply(Json::parse(
      R"({"id":1,"Result":{"serverinfo":{"name":"n","version":"v"},"instructions":null}})"));
  EXPECT_EQ(init.server_name, "n");
  EXPECT_EQ(init.instructions, "");
  EXPECT_FALSE(init.error);

  ToolsListReply list = DecodeToolsListReply(Json::parse(
      R"({"result":{"tools":[{"name":"a","description":"d","inputSchema":{}},{"name":"b"}],)"
      R"("nextCursor":"n2"}})"));
  ASSERT_EQ(list.tools.size(), 2u);
  EXPECT_EQ(list.tools[0], (store::MCPTool{"a", "d"}));
  EXPECT_EQ(list.tools[1], (store::MCPTool{"b", ""}));
  EXPECT_EQ(list.next_cursor, "n2");

  for (const char* bad : {R"({"result":"x"})", R"({"error":"x"})", R"({"error":{"code":1.5}})",
                          R"({"result":{"tools":[{"name":5}]}})", R"([1])"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(DecodeToolsListReply(Json::parse(bad)), base::JsonError);
  }
}

std::string resultOrError(std::string_view reply) {
  try {
    return "ok: " + ToolResultText(reply);
  } catch (const MCPError& e) {
    return std::string("error: ") + e.what();
  }
}

// A part counts as text when it has a text member, with or without a type; a blank one adds no
// empty line. If no text remains, the whole reply is returned so that a picture is not lost. Both
// isError and an error member become exceptions.
TEST(ProtocolTest, ToolResultTextFollowsTheContent) {
  const std::string picture = R"({"type":"image","data":"AAAA"})";
  const std::string only_picture = R"({"id":2,"result":{"content":[)" + picture + "]}}";
  const std::string wrong_type = R"({"id":2,"result":{"content":"x"}})";
  const struct {
    const char* label;
    std::string reply;
    std::string want;
  } cases[] = {
      {"texts joined, blank and picture parts left out",
       R"({"result":{"content":[)" + picture +
           R"(,{"type":"text","text":"a"},{"type":"text","text":"  "},{"text":"b "}]}})",
       "ok: a\nb"},
      {"no text: the whole reply", only_picture, "ok: " + only_picture},
      {"a tool error carries its text",
       R"({"result":{"isError":true,"content":[{"type":"text","text":" no such file "}]}})",
       "error: no such file"},
      {"an error member", R"({"error":{"code":-32602,"message":"unknown tool"}})",
       "error: MCP 错误 (-32602): unknown tool"},
      {"a reply that does not decode is the result", wrong_type, "ok: " + wrong_type},
      {"not JSON at all", "plain words", "ok: plain words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(resultOrError(c.reply), c.want);
  }
}

// The first character takes byte 0, so the two-byte ones start at odd offsets and one covers bytes
// 15999 and 16000. Keeping 16,000 bytes would split it, so the cut moves back to 15,999. The
// one-byte text below keeps its full 16,000.
TEST(ProtocolTest, LongResultsAreCutAtACharacterBoundary) {
  std::string text = "a";
  while (text.size() < 20000) text += "\xc3\xa9";  // byte 16,000 falls inside a character
  const std::string reply = Json{{"result", {{"content", {{{"text", text}}}}}}}.dump();

  const std::string got = ToolResultText(reply);

  EXPECT_EQ(got, text.substr(0, 15999) + "\n...(truncated)");
  // A reply that does not decode is cut the same way.
  const std::string undecodable(20000, 'x');
  EXPECT_EQ(ToolResultText(undecodable), std::string(16000, 'x') + "\n...(truncated)");
}

// Here members keep a fixed order instead of being sorted. An empty description or error is left
// out, while serverInfo and instructions appear even when empty. Tools that were never set become
// null, which differs from an empty list.
TEST(ProtocolTest, ProbeResultJson) {
  ProbeResult ok{true, "files v1.2", "Use it.", std::vector<store::MCPTool>{{"a", ""}}, ""};
  EXPECT_EQ(base::Dump(ToJson(ok)),
            R"({"ok":true,"serverInfo":"files v1.2","instructions":"Use it.",)"
            R"("tools":[{"name":"a"}]})");
  ProbeResult failed;
  failed.Error = "boom";
  EXPECT_EQ(base::Dump(ToJson(failed)),
            R"({"ok":false,"serverInfo":"","instructions":"","tools":null,"error":"boom"})");
}

}  // namespace
}  // namespace orvi::mcpclient
