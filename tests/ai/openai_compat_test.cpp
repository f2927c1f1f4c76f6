/*
 * Covers how MCP apps become function tools for an OpenAI-style chat API, and how the chat itself
 * runs. The first group calls buildOpenAIMCPTools() and its helpers on apps made in memory.
 * ChatTest then points callOpenAICompat() at a local fake chat server: a test queues answers, goes
 * through Call() or ErrorOf(), and reads back the requests, the steps and, where tools run, what a
 * fake MCP server received. ConnectionTest does the same for TestOpenAICompat(), which takes
 * address, key and model directly instead of from settings.
 */
#include "ai/openai_compat.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/reply_decode.h"
#include "base/error.h"
#include "base/http_client.h"
#include "fakes/fake_chat_server.h"
#include "fakes/fake_mcp_http_server.h"
#include "support/temp_home.h"

namespace orvi::ai {
namespace {

using Json = base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

store::MCPApp MakeApp(const std::string& id, const std::vector<std::string>& tools,
                      const std::string& permission = "read_only") {
  store::MCPApp app;
  app.ID = id;
  app.Name = "App " + id;
  app.Transport = "http";
  app.URL = "http://127.0.0.1:1/mcp";
  app.AuthType = "none";
  app.Permission = permission;
  app.Enabled = true;
  for (const std::string& t : tools) app.Tools.push_back({t, "does " + t});
  return app;
}

std::vector<std::string> FunctionNames(const OpenAIMCPTools& offered) {
  std::vector<std::string> names;
  for (const Json& f : offered.functions) names.push_back(f["function"]["name"]);
  return names;
}

// The check leans towards writing: get_input_schema and output both contain put and count as
// writing. Capitals and padding make no difference, as SendMail shows.
TEST(OpenAIMCPToolsTest, WritingToolNames) {
  const struct {
    const char* name;
    bool writing;
  } cases[] = {
      {"create_issue", true}, {" SendMail ", true}, {"get_input_schema", true}, {"output", true},
      {"list_issues", false}, {"search", false},    {"read_file", false},       {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isLikelyWriteTool(c.name), c.writing);
  }
}

// A read_only app keeps two of the six; the other four look like writing, get_input_schema among
// them. With read_write the names are not filtered.
TEST(OpenAIMCPToolsTest, PermissionDecidesWhichToolsAreOffered) {
  const std::vector<std::string> tools = {"get_issue", "create_issue",     "send_mail",
                                          "put_file",  "get_input_schema", "search"};
  EXPECT_THAT(FunctionNames(buildOpenAIMCPTools({MakeApp("gh", tools)})),
              ElementsAre("mcp__gh__get_issue", "mcp__gh__search"));
  EXPECT_EQ(buildOpenAIMCPTools({MakeApp("gh", tools, "read_write")}).functions.size(), 6u);
}

TEST(OpenAIMCPToolsTest, FunctionShapeNameAndLabel) {
  store::MCPApp app = MakeApp("github", {"issues.list", "blank"});
  // Blank includes the ideographic space U+3000; such a description is replaced by a sentence made
  // from the app and tool names.
  app.Tools[1].Description = " \u3000 ";
  OpenAIMCPTools offered = buildOpenAIMCPTools({app});

  ASSERT_EQ(offered.functions.size(), 2u);
  EXPECT_EQ(offered.functions[0],
            Json::parse(R"({"type":"function","function":{"name":"mcp__github__issues_list",)"
                        R"("description":"[App github] does issues.list",)"
                        R"("parameters":{"type":"object","additionalProperties":true}}})"));
  EXPECT_EQ(offered.functions[1]["function"]["description"],
            "[App github] Call App github tool blank");
  // The model calls the function by its altered name, so this entry must keep the original
  // issues.list for the MCP server. The label starts with the app's ID in capitals, not with its
  // Name, which is App github.
  const boundMCPTool& bound = offered.tools.at("mcp__github__issues_list");
  EXPECT_EQ(bound.toolName, "issues.list");
  EXPECT_EQ(bound.label, "GITHUB · issues.list");
  EXPECT_EQ(bound.app, app);
}

// Six tools give three functions. A run of characters that a name may not hold becomes one
// underscore, so do it, do..it and do_it collide and the first one stays. The prefix mcp__a__
// takes 8 of the 60 characters, leaving 52 for the x's, so both long names become equal too. 名字
// shrinks to a single underscore.
TEST(OpenAIMCPToolsTest, NamesAreCleanedCutAndNeverRepeated) {
  const std::string long_tool(70, 'x');
  store::MCPApp app =
      MakeApp("a", {"do it", "do..it", "do_it", long_tool, long_tool + "y", "名字"});
  app.Tools[0].Description = std::string(300, 'd');
  OpenAIMCPTools offered = buildOpenAIMCPTools({app});

  EXPECT_THAT(FunctionNames(offered),
              ElementsAre("mcp__a__do_it", ("mcp__a__" + long_tool).substr(0, 60), "mcp__a___"));
  // The 260 characters are counted without the app name in front: 300 are given, 260 stay and the
  // ellipsis marks the cut.
  EXPECT_EQ(offered.functions[0]["function"]["description"],
            "[App a] " + std::string(260, 'd') + "…");
  EXPECT_EQ(offered.tools.at("mcp__a__do_it").toolName, "do it");
}

TEST(OpenAIMCPToolsTest, LimitsPerAppAndInAll) {
  // 30 allowed tools: the 16 offered start with the read-like ones.
  std::vector<std::string> many;
  // The act tools come first in the input, so list0 in first place below shows that the list was
  // reordered before the cut to 16.
  for (int i = 0; i < 25; ++i) many.push_back("act" + std::to_string(i));
  for (int i = 0; i < 5; ++i) many.push_back("list" + std::to_string(i));
  OpenAIMCPTools one = buildOpenAIMCPTools({MakeApp("m", many)});
  ASSERT_EQ(one.functions.size(), 16u);
  EXPECT_EQ(one.functions[0]["function"]["name"], "mcp__m__list0");
  EXPECT_EQ(one.functions[5]["function"]["name"], "mcp__m__act0");

  // Five apps give 60 functions; the sixth is still walked up to 64, the
  // seventh is not.
  std::vector<store::MCPApp> apps;
  for (int a = 0; a < 7; ++a) {
    std::vector<std::string> tools;
    for (int i = 0; i < (a < 5 ? 12 : 16); ++i) tools.push_back("t" + std::to_string(i));
    apps.push_back(MakeApp("app" + std::to_string(a), tools));
  }
  OpenAIMCPTools all = buildOpenAIMCPTools(apps);
  EXPECT_EQ(all.functions.size(), 64u);
  // 60 functions are there before app5, so it adds four, t0 to t3.
  EXPECT_EQ(all.functions.back()["function"]["name"], "mcp__app5__t3");
}

// Transport is compared in exact case, so HTTP is not accepted. An http app needs a URL that is
// not blank, a stdio app needs a Command, and an app without tools has nothing to offer.
TEST(OpenAIMCPToolsTest, AppsThatCannotBeCalledAreSkipped) {
  store::MCPApp disabled = MakeApp("off", {"get"});
  disabled.Enabled = false;
  store::MCPApp odd = MakeApp("odd", {"get"});
  odd.Transport = "HTTP";
  store::MCPApp no_url = MakeApp("nourl", {"get"});
  no_url.URL = "  ";
  store::MCPApp no_cmd = MakeApp("nocmd", {"get"});
  no_cmd.Transport = "stdio";
  store::MCPApp stdio = MakeApp("std", {"get"});
  stdio.Transport = "stdio";
  stdio.Command = "fake-mcp-server";
  EXPECT_THAT(FunctionNames(
                  buildOpenAIMCPTools({disabled, odd, no_url, no_cmd, MakeApp("none", {}), stdio})),
              ElementsAre("mcp__std__get"));
}

// Spaces and trailing slashes are removed first, then the path is added unless it is already
// there, so a user may enter either the base or the full endpoint.
TEST(OpenAICompatURLTest, EndpointOfTheBaseAddress) {
  const struct {
    const char* base;
    const char* url;
  } cases[] = {{"http://h/v1", "http://h/v1/chat/completions"},
               {" http://h/v1/ ", "http://h/v1/chat/completions"},
               {"http://h/v1//", "http://h/v1/chat/completions"},
               {"http://h/v1/chat/completions", "http://h/v1/chat/completions"},
               {"http://h/v1/chat/completions/", "http://h/v1/chat/completions"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(chatCompletionsURL(c.base), c.url);
  }
}

class ChatTest : public ::testing::Test {
 protected:
  orvi::testing::TestHome home_;
  // The three key variables are overridden so that a key on the machine running the tests cannot
  // fill in for a missing one.
  orvi::testing::ScopedEnv deepseek_{"DEEPSEEK_API_KEY", std::nullopt};
  orvi::testing::ScopedEnv dashscope_{"DASHSCOPE_API_KEY", std::nullopt};
  orvi::testing::ScopedEnv openai_{"OPENAI_API_KEY", std::nullopt};
  orvi::testing::FakeChatServer chat_;
  // This initializer calls chat_, so chat_ must be declared above it. The extra slash and the
  // spaces around the key are there to be stripped: requests must still go to /v1/chat/completions
  // with Bearer sk-test.
  store::Settings settings_ = {{"api_base_url", chat_.BaseUrl() + "/"}, {"api_key", " sk-test "}};
  std::vector<store::MCPApp> apps_;
  std::vector<std::pair<std::string, std::string>> steps_;
  OpenAICompatLimits limits_;

  CommandResponse Call() {
    OpenAICompatRequest request;
    request.system_prompt = "SYSTEM";
    request.user_text = "写周报";
    request.apps = apps_;
    request.settings = settings_;
    request.on_step = [this](const std::string& k, const std::string& t) {
      steps_.emplace_back(k, t);
    };
    request.limits = limits_;
    return callOpenAICompat(request);
  }

  std::string ErrorOf() {
    try {
      Call();
    } catch (const orvi::Error& e) {
      return e.what();
    }
    return "<no error>";
  }
};

// Without apps there are no tools to offer, so the first request already demands a JSON object.
// Comparing the whole body also fixes the default model, the temperature and the absence of tools.
TEST_F(ChatTest, APlainAnswerWithoutAppsTakesOneForcedJSONRequest) {
  chat_.AnswerContent(R"({"reply":"好的","actions":[{"type":"create_task","title":"周报"}]})");

  CommandResponse r = Call();

  EXPECT_EQ(r.Reply, "好的");
  ASSERT_EQ(r.Actions.size(), 1u);
  EXPECT_EQ(r.Engine, "");
  EXPECT_FALSE(r.Fallback);
  auto requests = chat_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer sk-test");
  EXPECT_THAT(requests[0].Header("Content-Type"), StartsWith("application/json"));
  EXPECT_EQ(
      chat_.Bodies()[0],
      Json::parse(R"({"model":"qwen-plus","temperature":0.2,"messages":[)"
                  R"({"role":"system","content":"SYSTEM"},{"role":"user","content":"写周报"}],)"
                  R"("response_format":{"type":"json_object"}})"));
  EXPECT_THAT(steps_, IsEmpty());
}

// A blank setting counts as unset and the variables are tried next; with two of them set,
// DEEPSEEK_API_KEY comes before OPENAI_API_KEY.
TEST_F(ChatTest, TheKeyComesFromTheSettingOrTheVariables) {
  settings_["api_key"] = " ";
  settings_["api_model"] = " deepseek-v3 ";
  orvi::testing::ScopedEnv deepseek{"DEEPSEEK_API_KEY", " sk-deep "};
  orvi::testing::ScopedEnv openai{"OPENAI_API_KEY", "sk-openai"};
  Call();
  EXPECT_EQ(chat_.Requests().at(0).Header("Authorization"), "Bearer sk-deep");
  EXPECT_EQ(chat_.Bodies().at(0)["model"], "deepseek-v3");
}

TEST_F(ChatTest, MissingSettingsFailBeforeAnyRequest) {
  settings_["api_key"] = "";
  EXPECT_EQ(ErrorOf(),
            "未配置 API Key（可在设置中填写，或配置 DASHSCOPE_API_KEY / OPENAI_API_KEY）");
  // The key is still empty here, yet the error is about the address, so the address is checked
  // first. A lone slash counts as no address.
  settings_["api_base_url"] = " / ";
  EXPECT_EQ(ErrorOf(), "未配置 API Base URL");
  EXPECT_THAT(chat_.Requests(), IsEmpty());
}

// One answer asks for four calls: a success, a name that was not offered, a tool that fails, and
// arguments that do not parse. None of them stops the run; the model gets a tool message for each
// and then answers in plain text, which becomes the reply.
TEST_F(ChatTest, ToolCallsRunOnTheMCPAppAndTheirResultsGoBack) {
  orvi::testing::FakeMcpHttpServer mcp;
  store::MCPApp app = MakeApp("fake", {"echo", "fail"});
  app.URL = mcp.Url();
  apps_ = {app};
  chat_.AnswerToolCalls(
      Json::parse(R"([{"id":"c1","name":"mcp__fake__echo","arguments":"{\"q\":\"x\"}"},)"
                  R"({"id":"c2","name":"nope","arguments":"{}"},)"
                  R"({"id":"c3","name":"mcp__fake__fail","arguments":"{}"},)"
                  R"({"id":"c4","name":"mcp__fake__echo","arguments":"not json"}])"),
      "let me look");
  chat_.AnswerContent("查到了：x");

  CommandResponse r = Call();

  EXPECT_EQ(r.Reply, "查到了：x");
  EXPECT_THAT(r.Actions, IsEmpty());
  // A label is listed once however many calls used it, and a failed call still counts. The unknown
  // name has neither a label nor a step.
  EXPECT_THAT(r.UsedTools, ElementsAre("FAKE · echo", "FAKE · fail"));
  EXPECT_THAT(
      steps_,
      ElementsAre(
          std::make_pair(std::string("thinking"), std::string("正在调用外部应用：FAKE · echo…")),
          std::make_pair(std::string("thinking"), std::string("正在调用外部应用：FAKE · fail…")),
          std::make_pair(std::string("thinking"), std::string("正在调用外部应用：FAKE · echo…"))));

  auto bodies = chat_.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["tool_choice"], "auto");
  EXPECT_EQ(bodies[0]["tools"].size(), 2u);
  EXPECT_FALSE(bodies[0].contains("response_format"));
  const Json& messages = bodies[1]["messages"];
  // System, user, the assistant's request for tools and four results make seven. The API pairs
  // results with calls by tool_call_id, so the unknown and failed calls need an answer too.
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_EQ(messages[2]["role"], "assistant");
  EXPECT_EQ(messages[2]["content"], "let me look");
  EXPECT_EQ(messages[2]["tool_calls"][3],
            Json::parse(R"({"id":"c4","type":"function",)"
                        R"("function":{"name":"mcp__fake__echo","arguments":"not json"}})"));
  EXPECT_EQ(messages[3],
            Json::parse(R"({"role":"tool","tool_call_id":"c1","content":"{\"q\":\"x\"}"})"));
  EXPECT_EQ(messages[4]["content"], "error: unknown tool nope");
  EXPECT_THAT(messages[5]["content"].get<std::string>(), StartsWith("error: "));
  EXPECT_EQ(messages[6]["tool_call_id"], "c4");

  // The call with arguments that are not an object went without any.
  std::vector<Json> calls;
  for (const Json& m : mcp.Messages()) {
    // An MCP session also carries messages such as initialize, which are not tool runs.
    if (m.value("method", "") == "tools/call") calls.push_back(m["params"]);
  }
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["arguments"], Json::parse(R"({"q":"x"})"));
  EXPECT_EQ(calls[0]["name"], "echo");
  EXPECT_EQ(calls[2]["arguments"], Json::object());
}

// Three rounds may use tools. The fourth request leaves them out and demands JSON, so a model that
// keeps asking for calls cannot prolong the run. Its answer here holds another call as well as an
// envelope: the envelope is used and the call is not run, hence three steps.
TEST_F(ChatTest, TheFourthRequestForcesJSONAndIgnoresToolCalls) {
  orvi::testing::FakeMcpHttpServer mcp;
  store::MCPApp app = MakeApp("fake", {"echo"});
  app.URL = mcp.Url();
  apps_ = {app};
  const Json call = Json::parse(R"([{"id":"c","name":"mcp__fake__echo","arguments":"{}"}])");
  for (int i = 0; i < 3; ++i) chat_.AnswerToolCalls(call);
  chat_.AnswerToolCalls(call, R"({"reply":"最后的答复","usedTools":["notes"]})");

  CommandResponse r = Call();

  EXPECT_EQ(r.Reply, "最后的答复");
  // Tools named by the model come first, then the ones really run, with echo listed once for three
  // rounds.
  EXPECT_THAT(r.UsedTools, ElementsAre("notes", "FAKE · echo"));
  auto bodies = chat_.Bodies();
  ASSERT_EQ(bodies.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(bodies[i].contains("tools"));
    EXPECT_FALSE(bodies[i].contains("response_format"));
  }
  EXPECT_FALSE(bodies[3].contains("tools"));
  EXPECT_FALSE(bodies[3].contains("tool_choice"));
  EXPECT_EQ(bodies[3]["response_format"], Json::parse(R"({"type":"json_object"})"));
  // System and user, then one assistant message and one result for each of three rounds: eight.
  EXPECT_EQ(bodies[3]["messages"].size(), 2u + 3u * 2u);
  EXPECT_EQ(steps_.size(), 3u);
}

// With an error status the body is quoted up to 240 bytes, here the five of "oops " and 235 e's.
// With status 200, a body that does not parse and one without a choice give the same text.
TEST_F(ChatTest, FailuresOfTheAPI) {
  const std::string long_body = "oops " + std::string(300, 'e');
  const struct {
    const char* label;
    orvi::testing::FakeChatServer::Reply reply;
    std::string error;
  } cases[] = {
      {"a server error", {500, long_body}, "API 返回 500: " + long_body.substr(0, 240)},
      {"a refused key", {401, "bad key"}, "API 返回 401: bad key"},
      {"not JSON", {200, "<html>"}, "API 响应格式异常"},
      {"no choices", {200, R"({"choices":[]})"}, "API 响应格式异常"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    chat_.Answer(c.reply);
    EXPECT_EQ(ErrorOf(), c.error);
  }
}

TEST_F(ChatTest, ContentThatIsNoEnvelope) {
  // Text without an envelope is still an answer: it is trimmed and has no actions. Blank text is
  // not, and raises the format error.
  chat_.AnswerContent("  就是一句话  ");
  CommandResponse r = Call();
  EXPECT_EQ(r.Reply, "就是一句话");
  EXPECT_THAT(r.Actions, IsEmpty());

  chat_.AnswerContent(" ");
  EXPECT_THROW(Call(), ReplyFormatError);
}

TEST_F(ChatTest, AnUnreachableAPIGivesTheTransportError) {
  // Nothing listens on port 1; the short limit keeps a dropped packet from
  // stalling the test.
  settings_["api_base_url"] = "http://127.0.0.1:1/v1";
  limits_.request = std::chrono::seconds(3);
  EXPECT_THROW(Call(), base::HttpError);
}

class ConnectionTest : public ::testing::Test {
 protected:
  orvi::testing::FakeChatServer chat_;

  std::string Run(const std::string& base, const std::string& key, const std::string& model) {
    try {
      return TestOpenAICompat(base, key, model);
    } catch (const orvi::Error& e) {
      return std::string("error: ") + e.what();
    }
  }
};

TEST_F(ConnectionTest, SuccessNamesTheModel) {
  // The success text shows the model the server names. When that is empty the requested one is
  // shown, which for a blank field is deepseek-chat, not the qwen-plus that callOpenAICompat()
  // falls back to.
  chat_.AnswerContent("OK", "served-model");
  EXPECT_EQ(Run(" " + chat_.BaseUrl() + "// ", " sk ", " my-model "),
            "连通成功（模型：served-model）");
  chat_.AnswerContent("OK", "");
  EXPECT_EQ(Run(chat_.BaseUrl() + "/chat/completions", "sk", " "),
            "连通成功（模型：deepseek-chat）");

  auto bodies = chat_.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], Json::parse(R"({"model":"my-model","max_tokens":16,)"
                                   R"("messages":[{"role":"user","content":"Reply with OK"}]})"));
  EXPECT_EQ(bodies[1]["model"], "deepseek-chat");
  EXPECT_EQ(chat_.Requests()[0].Header("Authorization"), "Bearer sk");
}

TEST_F(ConnectionTest, Failures) {
  // Set to show that the variable is not consulted here: a blank key argument fails even though a
  // key is available.
  orvi::testing::ScopedEnv key{"OPENAI_API_KEY", "sk-env"};
  EXPECT_EQ(Run(" ", "sk", ""), "error: 请填写 API Base URL");
  EXPECT_EQ(Run(chat_.BaseUrl(), " ", ""), "error: 请填写 API Key");

  // Of 250 z's 200 stay, without an ellipsis. The spaces in front are removed before the cut, or
  // they would take two of the 200 places.
  const std::string long_body = std::string(250, 'z') + "  ";
  const struct {
    const char* label;
    orvi::testing::FakeChatServer::Reply reply;
    std::string result;
  } cases[] = {
      {"401", {401, "no"}, "error: 鉴权失败（HTTP 401），请检查 API Key 是否正确"},
      {"403", {403, "no"}, "error: 鉴权失败（HTTP 403），请检查 API Key 是否正确"},
      {"500", {500, "  " + long_body}, "error: API 返回 HTTP 500: " + std::string(200, 'z')},
      {"empty choices", {200, R"({"model":"m","choices":[]})"}, "error: API 响应格式异常"},
      {"not JSON", {200, "nope"}, "error: API 响应格式异常"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    chat_.Answer(c.reply);
    EXPECT_EQ(Run(chat_.BaseUrl(), "sk", ""), c.result);
  }

  OpenAICompatLimits limits;
  // The connection test has its own limit, apart from request, which ChatTest shortens for chat
  // calls.
  limits.test = std::chrono::seconds(3);
  try {
    TestOpenAICompat("http://127.0.0.1:1", "sk", "", limits);
    ADD_FAILURE() << "no error";
  } catch (const orvi::Error& e) {
    EXPECT_THAT(e.what(), StartsWith("连接失败: "));
  }
}

}  // namespace
}  // namespace orvi::ai
