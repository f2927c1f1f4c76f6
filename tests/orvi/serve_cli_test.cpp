// The real `orvi serve` as a child process on a free loopback port.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "base/time.h"
#include "base/version.h"
#include "fakes/fake_feishu_server.h"
#include "fakes/fake_ilink_server.h"
#include "fakes/fake_notifications.h"
#include "fakes/fake_slack_server.h"
#include "fakes/fake_telegram_server.h"
#include "orvi/service_helpers.h"
#include "support/fakes.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace orvi::cli {
namespace {

using service_testing::HealthStatus;
using service_testing::ReservedPort;
using service_testing::WaitFor;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Ended {
  base::ExitStatus status;
  std::string out;
  std::string err;
};

// One `orvi serve` child with its output on pipes.
class ServeProcess {
 public:
  explicit ServeProcess(std::vector<std::string> args) {
    base::SpawnOptions options;
    options.argv = {testing::OrviBinary(), "serve"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.out = base::Stdio::Pipe;
    options.err = base::Stdio::Pipe;
    child_ = base::Child::Spawn(options);
  }

  pid_t pid() const { return child_.pid(); }
  bool Running() { return !child_.TryWait().has_value(); }

  // Waits for the end (killing it after 20 s) and collects what it wrote.
  Ended Finish() {
    Ended ended;
    auto status = child_.WaitUntil(base::SteadyClock::now() + std::chrono::seconds(20));
    if (!status) {
      child_.Kill();
      status = child_.Wait();
    }
    ended.status = *status;
    ended.out = readAll(child_.stdout_pipe());
    ended.err = readAll(child_.stderr_pipe());
    return ended;
  }

 private:
  static std::string readAll(base::Fd& fd) {
    base::LineReader reader(std::move(fd));
    std::string text;
    std::string line;
    while (reader.Next(line, base::SteadyClock::now() + std::chrono::seconds(5)) ==
           base::LineReader::Status::Line) {
      text += line + "\n";
    }
    return text;
  }

  base::Child child_;
};

class ServeTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
  // Whatever the service shows (the morning scan of a fresh home may come
  // during a test) goes here, not to a desktop.
  testing::PrivateSessionBus bus_;
  testing::FakeNotificationService notices_{bus_.address()};
  ReservedPort reserved_;
  int port_ = reserved_.port();
};

TEST_F(ServeTest, ServesUntilTerminatedThenEndsWithStatusZero) {
  ServeProcess serve({"--port", std::to_string(port_)});
  ASSERT_TRUE(WaitFor([&] { return HealthStatus(port_) == 200 || !serve.Running(); }));
  ASSERT_EQ(HealthStatus(port_), 200);

  ::kill(serve.pid(), SIGTERM);
  Ended ended = serve.Finish();

  EXPECT_EQ(ended.status.signal, 0);
  EXPECT_EQ(ended.status.code, 0);
  EXPECT_EQ(ended.out, std::string("Orvi ") + kVersion +
                           " running at http://127.0.0.1:" + std::to_string(port_) +
                           " (proactive scheduler + orvi-bridge supervisor active)\n" +
                           "SQLite DB: " + home_.home() + "/data/orvi.db\n");
  EXPECT_EQ(ended.err, "");
  EXPECT_EQ(HealthStatus(port_), 0) << "the port is free again";
}

TEST_F(ServeTest, OpenEventStreamDoesNotHoldTheShutdown) {
  ServeProcess serve({"--port", std::to_string(port_)});
  ASSERT_TRUE(WaitFor([&] { return HealthStatus(port_) == 200 || !serve.Running(); }));
  testing::HttpConnection stream(port_);
  testing::HttpRequest request;
  request.target = "/api/events";
  stream.Send(request);
  ASSERT_EQ(stream.ReadHead().status, 200);

  ::kill(serve.pid(), SIGTERM);
  Ended ended = serve.Finish();

  EXPECT_TRUE(ended.status.Success()) << ended.status.Describe() << "\n" << ended.err;
  EXPECT_TRUE(stream.WaitClosed());
}

TEST_F(ServeTest, InterruptAndHangupEndItToo) {
  for (int signal : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    ServeProcess serve({"-port=" + std::to_string(port_)});
    ASSERT_TRUE(WaitFor([&] { return HealthStatus(port_) == 200 || !serve.Running(); }));

    ::kill(serve.pid(), signal);
    Ended ended = serve.Finish();

    EXPECT_TRUE(ended.status.Success()) << ended.status.Describe() << "\n" << ended.err;
  }
}

TEST_F(ServeTest, AReminderDueInTheNextMinuteFiresWhileItRuns) {
  const std::string at = base::LocalMinute(base::Now() + std::chrono::minutes(1));
  testing::ProgramResult add =
      testing::RunProgram({testing::OrviBinary(), "remind", "add", "--at", at, "交周报"});
  ASSERT_EQ(add.exit_status, 0) << add.err;
  ServeProcess serve({"--port", std::to_string(port_)});

  // Fired by the beat that comes (every 30 s) once its minute has begun.
  const std::vector<testing::ReceivedNotice> shown =
      notices_.WaitForNotices(1, std::chrono::seconds(150));

  EXPECT_EQ(shown[0].app_name, "Orvi");
  EXPECT_EQ(shown[0].summary, "Orvi 提醒");
  EXPECT_EQ(shown[0].body, "交周报 - 交周报");
  EXPECT_TRUE(serve.Running());
  ::kill(serve.pid(), SIGTERM);
  Ended ended = serve.Finish();
  EXPECT_TRUE(ended.status.Success()) << ended.status.Describe() << "\n" << ended.err;
  // The reminder also went to the chat channels, of which a fresh home has
  // none: that failure is logged, and nothing else went wrong.
  std::istringstream err(ended.err);
  for (std::string line; std::getline(err, line);) {
    EXPECT_THAT(line, HasSubstr(" scheduler: channel push: "));
  }
}

TEST_F(ServeTest, SecondServiceOnTheSamePortFailsWithStatusOne) {
  ServeProcess first({"--port", std::to_string(port_)});
  ASSERT_TRUE(WaitFor([&] { return HealthStatus(port_) == 200 || !first.Running(); }));

  testing::ProgramResult second =
      testing::RunProgram({testing::OrviBinary(), "serve", "--port", std::to_string(port_)});

  EXPECT_EQ(second.exit_status, 1);
  EXPECT_THAT(second.err, StartsWith("服务启动失败: "));
  EXPECT_THAT(second.err, HasSubstr(std::to_string(port_)));
  EXPECT_EQ(second.err.find('\n'), second.err.size() - 1) << "one line";
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(HealthStatus(port_), 200);

  ::kill(first.pid(), SIGTERM);
  EXPECT_TRUE(first.Finish().status.Success());
}

TEST_F(ServeTest, ProcessListsShowTheServiceAsTheCommandThatWasStarted) {
  ServeProcess serve({"--port", std::to_string(port_)});
  ASSERT_TRUE(WaitFor([&] { return HealthStatus(port_) == 200 || !serve.Running(); }));

  const std::string proc = "/proc/" + std::to_string(serve.pid());
  std::string comm;
  std::getline(std::ifstream(proc + "/comm"), comm);
  std::ifstream cmdline_file(proc + "/cmdline", std::ios::binary);
  std::vector<std::string> cmdline;
  for (std::string arg; std::getline(cmdline_file, arg, '\0');) cmdline.push_back(arg);

  EXPECT_EQ(comm, "orvi");
  EXPECT_EQ(cmdline, (std::vector<std::string>{testing::OrviBinary(), "serve", "--port",
                                               std::to_string(port_)}));
  ::kill(serve.pid(), SIGTERM);
  EXPECT_TRUE(serve.Finish().status.Success());
}

TEST_F(ServeTest, AutostartWithoutAnInstalledTrayStartsTheCommandLineThatServes) {
  ServeProcess serve({"--port", std::to_string(port_)});
  ASSERT_TRUE(WaitFor([&] { return HealthStatus(port_) == 200 || !serve.Running(); }));

  testing::HttpRequest request;
  request.target = "/api/system/autostart";
  const base::Json answer = base::Parse(testing::Fetch(port_, request).body);

  // Not the service program that `orvi serve` runs in: started alone, that
  // one only shows its usage.
  EXPECT_EQ(answer["autostart"]["target"],
            std::filesystem::canonical(testing::OrviBinary()).string());
  ::kill(serve.pid(), SIGTERM);
  EXPECT_TRUE(serve.Finish().status.Success());
}

TEST_F(ServeTest, WithoutTheServiceProgramBesideItServeFailsWithStatusOne) {
  // The same program under a name of its own in a folder without the other.
  testing::TempDir alone;
  std::filesystem::create_hard_link(testing::OrviBinary(), alone.Sub("orvi"));

  testing::ProgramResult serve =
      testing::RunProgram({alone.Sub("orvi"), "serve", "--port", std::to_string(port_)});

  EXPECT_EQ(serve.exit_status, 1);
  EXPECT_EQ(serve.err, "服务启动失败: cannot start \"" + alone.Sub("orvi-service") +
                           "\": No such file or directory\n");
  EXPECT_EQ(serve.out, "");
}

// The four chat channels of a running service, each against a fake of its
// platform: connected while it runs, disconnected once it was told to end.
class ServeChannelsTest : public ServeTest {
 protected:
  testing::ScopedEnv env_[12] = {{"FEISHU_APP_ID", std::nullopt},
                                 {"FEISHU_APP_SECRET", std::nullopt},
                                 {"FEISHU_DOMAIN", std::nullopt},
                                 {"FEISHU_USER_ID", std::nullopt},
                                 {"FEISHU_ALLOWED_OPEN_IDS", std::nullopt},
                                 {"TELEGRAM_BOT_TOKEN", std::nullopt},
                                 {"TELEGRAM_ALLOWED_USER_IDS", std::nullopt},
                                 {"TELEGRAM_API_BASE", std::nullopt},
                                 {"SLACK_BOT_TOKEN", std::nullopt},
                                 {"SLACK_APP_TOKEN", std::nullopt},
                                 {"SLACK_ALLOWED_USER_IDS", std::nullopt},
                                 {"SLACK_API_BASE", std::nullopt}};
  testing::FakeFeishuServer feishu_;
  testing::ScopedEnv feishu_base_{"FEISHU_BASE_URL", feishu_.Url()};
  testing::FakeILinkServer ilink_;
  testing::FakeTelegramServer telegram_{{"123456:fake-telegram-token", 4242, "Orvi_Bot"}};
  testing::FakeSlackServer slack_{{"xoxb-fake-bot-token", "xapp-fake-app-token"}};

  // A WeChat account bound before: its registry entry and its store.
  void bindWechatAccount() {
    ilink_.SetToken("tok-1");
    const std::string dir = home_.home() + "/bridge-data/wechat";
    std::filesystem::create_directories(dir + "/ilvo");
    std::ofstream(dir + "/accounts.json") << R"(["ilvo"])";
    std::ofstream(dir + "/ilvo/store.json")
        << base::Json{{"botToken", "tok-1"}, {"baseUrl", ilink_.Url()}}.dump();
  }

  int post(const std::string& target, const base::Json& body) {
    testing::HttpRequest request;
    request.method = "POST";
    request.target = target;
    request.body = body.dump();
    request.headers.push_back({"Content-Type", "application/json"});
    return testing::Fetch(port_, request).status;
  }

  base::Json health() {
    testing::HttpRequest request;
    request.target = "/api/health";
    return base::Parse(testing::Fetch(port_, request).body);
  }
};

TEST_F(ServeChannelsTest, HealthShowsEveryChannelConnectedAndStoppingClosesThem) {
  bindWechatAccount();
  ServeProcess serve({"--port", std::to_string(port_)});
  ASSERT_TRUE(WaitFor([&] { return HealthStatus(port_) == 200 || !serve.Running(); }));
  ASSERT_EQ(post("/api/bridge/telegram/config",
                 {{"bot_token", "123456:fake-telegram-token"}, {"api_base", telegram_.Url()}}),
            200);
  ASSERT_EQ(post("/api/bridge/slack/config", {{"bot_token", "xoxb-fake-bot-token"},
                                              {"app_token", "xapp-fake-app-token"},
                                              {"api_base", slack_.ApiBase()}}),
            200);
  ASSERT_EQ(post("/api/bridge/feishu/config",
                 {{"app_id", "cli_a1b2c3d4e5f60718"}, {"app_secret", "fake-app-secret"}}),
            200);

  base::Json bridge;
  EXPECT_TRUE(WaitFor([&] {
    bridge = health()["bridge"];
    return bridge["connectedCount"] == 4;
  })) << bridge.dump();
  EXPECT_EQ(bridge["managedRunning"], true);
  EXPECT_EQ(bridge["watchdogActive"], true);
  for (const base::Json& channel : bridge["channels"]) {
    SCOPED_TRACE(channel["id"].get<std::string>());
    EXPECT_EQ(channel["connectedCount"], 1);
  }

  ::kill(serve.pid(), SIGTERM);
  EXPECT_TRUE(slack_.WaitAllClosed());
  EXPECT_TRUE(feishu_.WaitAllClosed());
  Ended ended = serve.Finish();
  EXPECT_TRUE(ended.status.Success()) << ended.status.Describe() << "\n" << ended.err;
}

// A chat message through the whole service: the Telegram channel the
// service runs hands it to an assistant turn (the fake agent tool), the
// answer replaces the placeholder with its buttons, a button acts once, and
// a stranger's press is refused.
TEST_F(ServeChannelsTest, ATelegramMessageIsAnsweredByATurnAndItsButtonsActOnce) {
  const char* path = std::getenv("PATH");
  testing::ScopedEnv search_path("PATH",
                                 testing::FakeBinDir() + ":" + (path ? path : "/usr/bin:/bin"));
  testing::ScopedEnv reply(
      "ORVI_FAKE_REPLY",
      R"({"reply":"好的","actions":[],)"
      R"("memorySuggestions":[{"category":"rule","title":"早会","content":"九点开早会"}]})");
  ServeProcess serve({"--port", std::to_string(port_)});
  ASSERT_TRUE(WaitFor([&] { return HealthStatus(port_) == 200 || !serve.Running(); }));
  ASSERT_EQ(post("/api/bridge/telegram/config",
                 {{"bot_token", "123456:fake-telegram-token"}, {"api_base", telegram_.Url()}}),
            200);
  ASSERT_TRUE(WaitFor([&] { return health()["bridge"]["connectedCount"] == 1; }));

  constexpr std::int64_t kOwner = 111;
  telegram_.PushText(kOwner, kOwner, "早会的规矩记一下");
  const auto edits = telegram_.WaitForCalls("editMessageText", 1);
  const std::int64_t message_id = edits[0].params["message_id"];
  // The call is seen as it arrives; the message reads as edited once the
  // fake has answered it.
  std::optional<base::Json> answer;
  ASSERT_TRUE(WaitFor([&] {
    answer = telegram_.Message(kOwner, message_id);
    return answer && answer->contains("reply_markup");
  })) << (answer ? answer->dump() : "no message");
  EXPECT_THAT((*answer)["text"].get<std::string>(), StartsWith("好的"));
  ASSERT_TRUE(answer->contains("reply_markup")) << answer->dump();
  const std::string data = (*answer)["reply_markup"]["inline_keyboard"][0][0]["callback_data"];
  EXPECT_THAT(data, StartsWith("mem:"));

  telegram_.PushCallback(kOwner, kOwner, message_id, data, "first", (*answer)["text"]);
  telegram_.PushCallback(kOwner, kOwner, message_id, data, "first", (*answer)["text"]);
  telegram_.PushCallback(222, 222, message_id, data, "stranger", (*answer)["text"]);
  const auto answered = telegram_.WaitForCalls("answerCallbackQuery", 2);
  std::vector<std::string> texts;
  for (const auto& call : answered) {
    texts.push_back(call.params["callback_query_id"].get<std::string>() + " " +
                    call.params.value("text", ""));
  }
  EXPECT_THAT(texts,
              ::testing::UnorderedElementsAre("first 已存入长期记忆", "stranger 未授权的操作者"));

  testing::HttpRequest request;
  request.target = "/api/memories";
  const std::string memories = testing::Fetch(port_, request).body;
  EXPECT_THAT(memories, HasSubstr("九点开早会"));

  ::kill(serve.pid(), SIGTERM);
  Ended ended = serve.Finish();
  EXPECT_TRUE(ended.status.Success()) << ended.status.Describe() << "\n" << ended.err;
}

}  // namespace
}  // namespace orvi::cli
