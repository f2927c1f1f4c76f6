/*
 * Follows model output from raw text to a decoded response. JSON is first located inside prose or
 * a fence, then read as an envelope, opening wrapper objects and JSON held in strings on the way,
 * and tool names and suggestions are cleaned. Failures are compared as text through a helper that
 * turns the exception into its message. The last tests cover streaming, where an unfinished text
 * has to yield the reply so far without a broken character.
 */
#include "ai/reply_decode.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace orvi::ai {
namespace {

using Tools = std::vector<std::string>;

// The message unwrapReply throws for `text`, or "" when it succeeds.
std::string failureOf(const std::string& text) {
  // Just ReplyFormatError is caught; another exception type escapes and gtest fails the test.
  try {
    unwrapReply(text);
  } catch (const ReplyFormatError& e) {
    return e.what();
  }
  return "";
}

// The whole text is tried first, then the first fence, then the span from the first { to the last
// }. For {"a":1} 然后 {"b":2} that span is the whole text, which isn't one JSON value, so nothing is
// found.
TEST(ExtractJSONTest, FindsTheJSONTheWayModelsWriteIt) {
  const struct {
    const char* label;
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"whole text", "  {\"reply\":\"hi\"}\n", "{\"reply\":\"hi\"}"},
      {"whole text of any JSON value", "[1, 2]", "[1, 2]"},
      {"prose around an object", "好的，结果如下：{\"reply\":\"x\"} 希望有帮助",
       "{\"reply\":\"x\"}"},
      {"fenced with json", "说明：\n```json\n{\"reply\": \"x\"}\n```\n以上。",
       "{\"reply\": \"x\"}"},
      {"fenced without a word", "```\n[true]\n```", "[true]"},
      {"fence not JSON, braces are", "```JSON\n{\"a\":1}\n```", "{\"a\":1}"},
      {"only the first fence is tried", "```\nnope\n```\n```json\n[1]\n```", std::nullopt},
      {"two objects with text between", "{\"a\":1} 然后 {\"b\":2}", std::nullopt},
      {"a closing brace before the opening one", "} 再 {", std::nullopt},
      {"blank", " \n\t　", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(extractJSONObject(c.text), c.want);
  }
}

TEST(UnwrapReplyTest, DecodesAnEnvelopeFromProseOrAFence) {
  for (const std::string& text : {
           std::string("我整理好了：\n```json\n{\"reply\": \"已安排\", \"actions\": "
                       "[{\"type\": \"create_task\", \"summary\": \"新增\", \"title\": \"写周报\", "
                       "\"quad\": \"q2\"}], \"usedTools\": [], \"memorySuggestions\": []}\n```\n"),
           std::string("Sure. {\"reply\": \"已安排\", \"actions\": [{\"type\": \"create_task\", "
                       "\"summary\": \"新增\", \"title\": \"写周报\", \"quad\": \"q2\"}]} Done."),
       }) {
    SCOPED_TRACE(text);
    CommandResponse r = unwrapReply(text);
    EXPECT_EQ(r.Reply, "已安排");
    ASSERT_EQ(r.Actions.size(), 1u);
    EXPECT_EQ(r.Actions[0].Type, "create_task");
    EXPECT_EQ(r.Actions[0].Title, "写周报");
    EXPECT_EQ(r.Actions[0].Quad, "q2");
    // The second text has no usedTools at all, so a missing member reads the same as an empty
    // list.
    EXPECT_TRUE(r.UsedTools.empty());
    EXPECT_TRUE(r.Engine.empty());
  }
}

TEST(UnwrapReplyTest, MemberRulesOfTheDecoder) {
  // Names ignore case, the last of several wins, unknown members are ignored,
  // null leaves a field empty; reply and actions pass untouched.
  CommandResponse r = unwrapReply(
      R"({"Reply": "first", "REPLY": "  second  ", "mood": {"x": 1},)"
      R"( "ACTIONS": [{"Type": "update_task", "taskID": "t_1", "Title": null, "done": true,)"
      R"( "doneItems": ["a", "b"], "confidence": 0.9}], "usedTools": null})");
  // Blanks stay here, whereas a plain sentence found under "result" is trimmed before it becomes
  // the reply.
  EXPECT_EQ(r.Reply, "  second  ");
  ASSERT_EQ(r.Actions.size(), 1u);
  EXPECT_EQ(r.Actions[0].Type, "update_task");
  EXPECT_EQ(r.Actions[0].TaskID, "t_1");
  EXPECT_EQ(r.Actions[0].Title, "");
  EXPECT_EQ(r.Actions[0].Summary, "");  // filled later by the action cleaner
  EXPECT_EQ(r.Actions[0].Done, true);
  // The JSON name for DoneList is doneItems, so renaming one doesn't imply renaming the other.
  EXPECT_EQ(r.Actions[0].DoneList, (Tools{"a", "b"}));
}

// The two prefixes tell the stages apart: one means no JSON was located, the other that JSON was
// parsed but isn't an accepted answer. The input follows, trimmed and cut to 180 characters. One
// member of the wrong type rejects the whole envelope, even when the reply is fine.
TEST(UnwrapReplyTest, FailuresNameWhatWasWrong) {
  const std::string long_prose(200, 'x');
  const struct {
    const char* label;
    std::string text;
    std::string want;
  } cases[] = {
      {"no JSON at all", "  抱歉，我无法完成。 ", "模型输出未能解析为 JSON: 抱歉，我无法完成。"},
      {"cut to 180 characters", long_prose, "模型输出未能解析为 JSON: " + std::string(180, 'x')},
      {"two objects side by side", "{\"reply\":\"a\"} and {\"reply\":\"b\"}",
       "模型输出未能解析为 JSON: {\"reply\":\"a\"} and {\"reply\":\"b\"}"},
      {"a list", "[{\"reply\":\"a\"}]", "未识别的 JSON 响应格式: [{\"reply\":\"a\"}]"},
      {"only an empty reply", "{\"reply\":\"\"}", "未识别的 JSON 响应格式: {\"reply\":\"\"}"},
      {"actions of the wrong type", R"({"reply":"hi","actions":"none"})",
       R"(未识别的 JSON 响应格式: {"reply":"hi","actions":"none"})"},
      {"an action member of the wrong type", R"({"reply":"hi","actions":[{"done":"yes"}]})",
       R"(未识别的 JSON 响应格式: {"reply":"hi","actions":[{"done":"yes"}]})"},
      {"a plain sentence under output", R"({"output":"完成了"})",
       R"(未识别的 JSON 响应格式: {"output":"完成了"})"},
      {"a number under result", R"({"result":42})", R"(未识别的 JSON 响应格式: {"result":42})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(failureOf(c.text), c.want);
  }
}

// {"reply":""} alone is refused, so it is the presence of actions, even as an empty list, that
// makes this an answer.
TEST(UnwrapReplyTest, EmptyReplyWithAnEmptyActionListIsAnAnswer) {
  CommandResponse r = unwrapReply(R"({"reply":"","actions":[]})");
  EXPECT_EQ(r.Reply, "");
  EXPECT_TRUE(r.Actions.empty());
}

// A string under a wrapper key is searched for JSON first and can become the reply itself if there
// is none. Not every key allows that: "result" and "text" accept a plain sentence, "output"
// doesn't.
TEST(UnwrapReplyTest, UnwrapsTheAgentToolsResultObjects) {
  const struct {
    const char* label;
    std::string text;
    std::string reply;
    // The wrapper's tools are merged behind the inner ones: "pms · QUERY " repeats "PMS · query",
    // so just "CRM · search" is added. In tool_calls, the empty name and the bare 7 are skipped.
    Tools tools;
  } cases[] = {
      {"a sentence under result is the reply",
       R"({"type":"result","subtype":"success","result":"  今天没有新的待办。 \n"})",
       "今天没有新的待办。",
       {}},
      {"an envelope in a fenced result string",
       "{\"type\":\"result\",\"is_error\":false,\"result\":\"```json\\n{\\\"reply\\\":\\\"已记录"
       "\\\",\\\"actions\\\":[]}\\n```\",\"usage\":{\"input_tokens\":12}}",
       "已记录",
       {}},
      {"structured output first, then the wrapper's tools",
       R"({"structured_output":{"reply":"查到了","actions":[],"usedTools":["PMS · query"]},)"
       R"("tools_used":["CRM · search","pms · QUERY "]})",
       "查到了",
       {"PMS · query", "CRM · search"}},
      {"nested wrappers through strings and objects",
       R"({"response":"{\"result\": {\"content\": \"{\\\"reply\\\": \\\"深处\\\"}\"}}"})",
       "深处",
       {}},
      {"a failed inner object passes to the next key",
       R"({"structured_output":{"reply":""},"text":"纯文本回答"})",
       "纯文本回答",
       {}},
      {"tool calls named by name or tool",
       R"({"tool_calls":[{"name":"mail · list"},{"tool":"@docs"},{"name":""},7],)"
       R"("result":"好的"})",
       "好的",
       {"mail · list", "@docs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CommandResponse r = unwrapReply(c.text);
    EXPECT_EQ(r.Reply, c.reply);
    EXPECT_TRUE(r.Actions.empty());
    EXPECT_EQ(r.UsedTools, c.tools);
  }
}

TEST(UnwrapReplyTest, UnwrappingStopsAtAFixedDepth) {
  // Wraps the envelope from the inside out; two levels give
  // {"result":{"result":{"reply":"底层","actions":[]}}}.
  auto nested = [](int levels) {
    std::string text = R"({"reply":"底层","actions":[]})";
    for (int i = 0; i < levels; ++i) text = "{\"result\":" + text + "}";
    return text;
  };
  EXPECT_EQ(unwrapReply(nested(kMaxUnwrapDepth)).Reply, "底层");
  // One wrapper more is still valid JSON, hence the message about the format. rfind with position
  // 0 is a starts-with test, which leaves out the quoted input.
  EXPECT_EQ(failureOf(nested(kMaxUnwrapDepth + 1)).rfind("未识别的 JSON 响应格式: ", 0), 0u);
  // Far deeper than the JSON reader allows: still a plain failure.
  EXPECT_FALSE(failureOf(nested(5000)).empty());
}

TEST(UnwrapReplyTest, ToolsAndSuggestionsOfAnEnvelopeAreCleaned) {
  std::string tools;
  for (int i = 1; i <= 10; ++i) tools += (i > 1 ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  CommandResponse r = unwrapReply(
      R"({"reply":"ok","usedTools":[)" + tools +
      R"(],"memorySuggestions":[{"category":" Rule ","title":"","content":"周五不开会","saved":true},)"
      R"({"category":"x","title":"a","content":"1"},{"category":"x","title":"b","content":"2"},)"
      R"({"category":"x","title":"c","content":"3"}]})");
  EXPECT_EQ(r.UsedTools, (Tools{"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"}));
  // Four suggestions go in; the one titled "c" is cut by the cap, and the first gets its missing
  // title from its content.
  ASSERT_EQ(r.MemorySuggestions.size(), 3u);
  EXPECT_EQ(r.MemorySuggestions[0].Category, "rule");
  EXPECT_EQ(r.MemorySuggestions[0].Title, "周五不开会");
  EXPECT_FALSE(r.MemorySuggestions[0].Saved);
  EXPECT_EQ(r.MemorySuggestions[2].Title, "b");
}

TEST(PartialReplyTest, DecodesTheReplySoFar) {
  const struct {
    const char* label;
    std::string text;
    // An empty result covers several states: no key, no colon, no value yet, or a value that isn't
    // a string.
    std::string want;
  } cases[] = {
      {"three letters in", R"({"reply": "abc)", "abc"},
      {"complete string", R"({"reply":"done","actions":[)", "done"},
      {"blanks before the quote", "{\"reply\" :\n\t \"x", "x"},
      {"escapes", R"({"reply":"a\"b\/c\\d\ne\rf\tg\bh\fi)", "a\"b/c\\d\ne\rf\tgbhfi"},
      {"unicode escape", R"({"reply":"\u4e2d\u6587)", "中文"},
      {"surrogate halves each replaced", R"({"reply":"\ud83d\ude00)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"unicode escape cut after two digits", R"({"reply":"ok\u4e)", "ok"},
      {"unicode escape with a non-digit", R"({"reply":"ok\u4ez0 more")", "ok"},
      {"backslash at the end", R"({"reply":"ok\)", "ok"},
      {"a number after the key", R"({"reply": 12)", ""},
      {"no colon yet", R"({"reply")", ""},
      {"no key yet", R"({"actions": [])", ""},
      {"nothing after the colon", R"({"reply":   )", ""},
      {"cut inside a three-byte sequence", "{\"reply\":\"你好" + std::string("\xE4\xB8"), "你好"},
      {"cut after one byte of a four-byte sequence", "{\"reply\":\"ok\xF0", "ok"},
      {"a complete four-byte sequence at the end", "{\"reply\":\"ok😀", "ok😀"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(extractPartialReplyJSON(c.text), c.want);
  }
}

TEST(PartialReplyTest, GrowsAsTheStreamArrives) {
  const std::string full = R"({"reply": "会议改到周三\n请确认", "actions": []})";
  std::string last;
  // Cuts at each byte, up to and including the full size, so some prefixes end inside a three-byte
  // character or between the backslash and the n of the escape.
  for (std::size_t n = 0; n <= full.size(); ++n) {
    std::string got = extractPartialReplyJSON(full.substr(0, n));
    // Every partial text is a prefix of the final one, so the live text never
    // shows a broken character or takes anything back.
    EXPECT_EQ(std::string("会议改到周三\n请确认").rfind(got, 0), 0u) << n;
    EXPECT_EQ(base::ToValidUTF8(got), got) << n;
    EXPECT_GE(got.size(), last.size()) << n;
    last = got;
  }
  // Without this, a function that returns "" for each prefix would pass the loop.
  EXPECT_EQ(last, "会议改到周三\n请确认");
}

}  // namespace
}  // namespace orvi::ai
