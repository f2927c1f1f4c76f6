#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "base/text.h"
#include "channels/slack/blocks.h"
#include "channels/slack/slack_fixture.h"
#include "fakes/loopback_server.h"

namespace orvi::channels::slack {
namespace {

using testing::Repeat;

FeishuCardSpec cardWithButtons() {
  return testing::CardWithButtons("引擎：agy · <b>Orvi</b>");
}

base::Json section(const std::string& text) {
  return {{"type", "section"}, {"text", {{"type", "mrkdwn"}, {"text", text}}}};
}

TEST(SlackTextTest, EscapingAndCuttingKeepEntitiesWhole) {
  EXPECT_EQ(EscapeSlackText("<!channel> a & b > c"), "&lt;!channel&gt; a &amp; b &gt; c");
  const struct {
    std::string text;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"ab&amp;", 4, "ab"}, {"ab&amp;", 7, "ab&amp;"}, {"ab&lt;cd", 6, "ab&lt;"},
      {"abcdef", 3, "abc"}, {"&gt;", 2, ""},           {"短文", 10, "短文"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.n));
    EXPECT_EQ(CutSlackText(c.text, c.n), c.want);
  }
}

TEST(SlackBlocksTest, TheButtonsAndFooterFollowTheCard) {
  FeishuCardSpec applied = cardWithButtons();
  applied.AppliedCount = 2;
  applied.CanUndo = true;
  applied.MemorySuggestions.clear();
  FeishuCardSpec footer_only;
  footer_only.MessageID = 42;
  footer_only.Footer = "Orvi";
  FeishuCardSpec no_id = cardWithButtons();
  no_id.MessageID = 0;

  const base::Json confirm = {{"type", "button"},
                              {"style", "primary"},
                              {"action_id", "orvi_apply_actions"},
                              {"value", "apply:42"},
                              {"text", {{"type", "plain_text"}, {"text", "Confirm (2)"}}}};
  const base::Json memory = {{"type", "button"},
                             {"action_id", "orvi_save_memory"},
                             {"value", "mem:42:0"},
                             {"text", {{"type", "plain_text"}, {"text", "Save Memory"}}}};
  const base::Json undo = {{"type", "button"},
                           {"style", "danger"},
                           {"action_id", "orvi_undo_actions"},
                           {"value", "undo:42"},
                           {"text", {{"type", "plain_text"}, {"text", "Undo"}}}};
  auto context = [](const std::string& text) {
    return base::Json{{"type", "context"},
                      {"elements", base::Json::array({{{"type", "mrkdwn"}, {"text", text}}})}};
  };
  const struct {
    const char* name;
    std::optional<FeishuCardSpec> card;
    base::Json want;
  } cases[] = {
      {"pending",
       cardWithButtons(),
       {section("t"),
        {{"type", "actions"}, {"elements", {confirm, memory}}},
        context("引擎：agy · &lt;b&gt;Orvi&lt;/b&gt;")}},
      {"applied",
       applied,
       {section("t"),
        {{"type", "actions"}, {"elements", {undo}}},
        context("引擎：agy · &lt;b&gt;Orvi&lt;/b&gt;")}},
      {"footer only", footer_only, {section("t"), context("Orvi")}},
      {"no stored message", no_id, {section("t")}},
      {"no card", std::nullopt, {section("t")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildSlackBlocks("t", c.card), c.want);
  }
}

TEST_F(SlackChannelTest, ADirectMessageIsAnsweredInPlaceOfThePlaceholder) {
  connect("U111");
  answerWith([](const InboundEvent&) {
    return InboundReply{.Reply = " <!channel> 周会 & 早会 ", .Card = cardWithButtons()};
  });
  deliver("events_api", dm("U111", "通知大家", "Ev1"));
  handled_.WaitFor(1);

  const std::vector<Call> posts = slack_.Calls("chat.postMessage");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].token, kBotToken);
  EXPECT_EQ(posts[0].params["text"], "Thinking & processing…");
  EXPECT_FALSE(posts[0].params.contains("thread_ts"))
      << "a direct message stays in the conversation";
  const Call update = slack_.WaitForCalls("chat.update", 1)[0];
  const std::string ts = update.params["ts"];
  const std::optional<Json> answer = slack_.Message("D111", ts);
  ASSERT_TRUE(answer);
  // Escaped: the answer notifies nobody.
  EXPECT_EQ((*answer)["text"], "&lt;!channel&gt; 周会 &amp; 早会");
  EXPECT_EQ((*answer)["blocks"],
            BuildSlackBlocks("&lt;!channel&gt; 周会 &amp; 早会", cardWithButtons()));
}

TEST_F(SlackChannelTest, AMentionIsAnsweredInAThreadUnderIt) {
  connect("U111");
  deliver("events_api", mention("U111", "<@UORVIBOT> 今天有什么", "Ev1"));
  handled_.WaitFor(1);

  const Call placeholder = slack_.Calls("chat.postMessage").at(0);
  EXPECT_EQ(placeholder.params["channel"], "C500");
  EXPECT_EQ(placeholder.params["thread_ts"], "1700000000.000200");
  EXPECT_EQ(inbox_.Events().at(0).Text, "今天有什么");
}

TEST_F(SlackChannelTest, WhatTheAnswerSaysInEveryCase) {
  connect("U111");
  const std::string long_text = Repeat("&", 1000) + Repeat("x", 5000);
  const struct {
    const char* name;
    std::function<InboundReply(const InboundEvent&)> answer;
    std::string text;
    std::string block;
  } cases[] = {
      {"failure", [](const InboundEvent&) -> InboundReply { throw orvi::Error("engine <down>"); },
       "Error: engine &lt;down&gt;", ""},
      {"blank", [](const InboundEvent&) { return InboundReply{.Reply = "\t"}; }, "Done.", "Done."},
      {"long", [&](const InboundEvent&) { return InboundReply{.Reply = long_text}; },
       Repeat("&amp;", 760), Repeat("&amp;", 580)},
  };
  std::size_t n = 0;
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answerWith(c.answer);
    deliver("events_api", dm("U111", c.name, "Ev" + std::to_string(++id)));
    handled_.WaitFor(++n);
    const Call update = slack_.Calls("chat.update").back();
    EXPECT_EQ(update.params["text"], c.text);
    if (c.block.empty()) {
      EXPECT_FALSE(update.params.contains("blocks"));
    } else {
      EXPECT_EQ(update.params["blocks"], Json::array({section(c.block)}));
    }
  }
}

TEST_F(SlackChannelTest, FilesAreFetchedWithTheTokenOnlyFromSlack) {
  connect("U111");
  // A file address that leads elsewhere must not get the token, nor a
  // request from this machine.
  orvi::testing::LoopbackServer elsewhere;
  elsewhere.Route("GET", "/.*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("stolen", "text/plain");
  });
  Json message = dm("U111", "", "Ev1");
  message["event"]["subtype"] = "file_share";
  message["event"]["files"] = Json::array({
      {{"name", "note.m4a"},
       {"mimetype", "audio/mp4"},
       {"url_private_download", slack_.AddFile("note.m4a", "VOICE")}},
      {{"name", "second.mp3"},
       {"mimetype", "audio/mpeg"},
       {"url_private", slack_.AddFile("second.mp3", "MP3")}},
      {{"name", "shot.PNG"},
       {"mimetype", "IMAGE/PNG"},
       {"url_private_download", slack_.AddFile("shot.PNG", "PNGDATA")}},
      {{"name", "empty.txt"},
       {"mimetype", "text/plain"},
       {"url_private_download", slack_.AddFile("empty.txt", "")}},
      {{"name", "big.bin"},
       {"mimetype", "application/octet-stream"},
       {"url_private_download",
        slack_.AddFile("big.bin", std::string(kMaxAttachmentBytes + 1, 'b'))}},
      {{"name", "away.txt"},
       {"mimetype", "text/plain"},
       {"url_private_download", elsewhere.Url("/files-pri/away.txt")}},
      {{"name", "no address"}, {"mimetype", "text/plain"}},
  });
  deliver("events_api", message);

  const InboundEvent event = inbox_.WaitEvents(1)[0];
  EXPECT_EQ(event.InputMode, "file");
  EXPECT_EQ(event.AudioData, "VOICE");
  EXPECT_EQ(event.AudioMime, "audio/mp4");
  ASSERT_EQ(event.Attachments.size(), 2u);
  EXPECT_EQ(event.Attachments[0].Kind, "file");
  EXPECT_EQ(event.Attachments[0].Filename, "second.mp3");
  EXPECT_EQ(event.Attachments[0].Data, "MP3");
  EXPECT_EQ(event.Attachments[1].Kind, "image");
  EXPECT_EQ(event.Attachments[1].Mime, "IMAGE/PNG");
  EXPECT_EQ(event.Attachments[1].Data, "PNGDATA");
  for (const std::string& auth : slack_.FileRequests()) {
    EXPECT_EQ(auth, std::string("Bearer ") + kBotToken);
  }
  EXPECT_EQ(slack_.FileRequests().size(), 5u);
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(SlackChannelTest, EnvelopesAreAcknowledgedWhileACommandRuns) {
  connect("U111");
  std::mutex mu;
  std::condition_variable released;
  bool go = false;
  answerWith([&](const InboundEvent&) {
    std::unique_lock lock(mu);
    released.wait(lock, [&] { return go; });
    return InboundReply{.Reply = "done"};
  });
  deliver("events_api", dm("U111", "慢慢来", "Ev1"));
  inbox_.WaitEvents(1);
  // The command is still running: the next envelopes are acknowledged all
  // the same (deliver waits for each acknowledgement).
  deliver("events_api", dm("U111", "再来", "Ev2"));
  deliver("noop", Json::object());
  inbox_.WaitEvents(2);
  EXPECT_TRUE(slack_.Calls("chat.update").empty());
  {
    std::lock_guard lock(mu);
    go = true;
  }
  released.notify_all();
  handled_.WaitFor(2);
  EXPECT_EQ(slack_.Calls("chat.update").size(), 2u);
}

TEST_F(SlackChannelTest, APressUpdatesTheMessageAndTheButtonsGo) {
  connect("U111");
  answerWith(
      [](const InboundEvent&) { return InboundReply{.Reply = "答复", .Card = cardWithButtons()}; });
  deliver("events_api", dm("U111", "记一下", "Ev1"));
  handled_.WaitFor(1);
  const std::string ts = slack_.Calls("chat.update").at(0).params["ts"];

  Json pressed = press("U111", "apply:42", ts);
  pressed["message"]["text"] = "答复 &amp; more";
  deliver("interactive", pressed);
  deliver("interactive", pressed);  // pressed twice
  handled_.WaitFor(3);

  EXPECT_EQ(inbox_.Presses().size(), 1u);
  const std::string text = "答复 &amp; more\n\n_[Applied 1 action(s)]_";
  EXPECT_EQ(slack_.Message("D111", ts), Json({{"text", text}, {"blocks", {section(text)}}}));

  // A failure says so, escaped, and the buttons go all the same.
  channel_->SetHandlers(inbox_.Handler(),
                        [](const CallContext&, const std::string&, std::int64_t, int) -> int {
                          throw orvi::Error("已执行 <x>");
                        });
  deliver("interactive", press("U111", "undo:42", ts));
  handled_.WaitFor(4);
  EXPECT_EQ((*slack_.Message("D111", ts))["text"], "reply\n\n_[Action failed: 已执行 &lt;x&gt;]_");
}

}  // namespace
}  // namespace orvi::channels::slack
