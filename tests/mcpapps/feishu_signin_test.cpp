/*
 * Runs the browser sign-in against a fake lark-mcp and watches it through the state that
 * FeishuSignIn reports. Start launches the login process; its output yields the address to open,
 * and its end turns the state into authorized or error. The fake can be held on a file that a test
 * creates to finish the sign-in, which leaves time to cancel, replace or sign out in between.
 * Tests set the fake's environment before Start, because the child process takes it over at
 * launch. The remaining tests cover the error texts, the logout command and the status record
 * built from store, channel and state.
 */
#include "mcpapps/feishu_signin.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "mcpapps/feishu_status.h"
#include "mcpapps_fixture.h"
#include "store/mcp_apps.h"
#include "store/settings.h"

namespace orvi::mcpapps {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// An address counts only with https, a known host and a sign-in path: the document page on a known
// host is refused. It ends before a space, a quote or the like, so the closing marks around it are
// not taken in.
TEST(SignInOutputTest, TheSignInAddressIsFoundOnTheKnownHostsOnly) {
  const struct {
    std::string line;
    std::optional<std::string> want;
  } cases[] = {
      {"Open https://open.feishu.cn/open-apis/authen/v1/authorize?app_id=cli&x=1 now",
       "https://open.feishu.cn/open-apis/authen/v1/authorize?app_id=cli&x=1"},
      {"url: 'https://accounts.larksuite.com/oauth/v1/authorize?a=b'",
       "https://accounts.larksuite.com/oauth/v1/authorize?a=b"},
      {R"(<a href="https://accounts.feishu.cn/authen/x">)", "https://accounts.feishu.cn/authen/x"},
      {"https://open.feishu.cn/document/server-docs", std::nullopt},
      {"https://evil.example/open-apis/authen/v1", std::nullopt},
      {"http://open.feishu.cn/open-apis/authen/v1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(FindSignInURL(c.line), c.want);
  }
}

// The first case holds both a time-out and EADDRINUSE, so it fails if the port rule is tried
// first. What the child printed comes before ChildError, which serves only when there is no
// output.
TEST(SignInOutputTest, TheErrorTextFollowsTheFirstRuleThatHolds) {
  // These are 303 bytes, so the last 260 are all x and the leading character is gone.
  const std::string long_output = "起" + std::string(300, 'x');  // 3 bytes, then ASCII
  const struct {
    const char* label;
    SignInFailure failure;
    std::string want;
  } cases[] = {
      {"time-out wins",
       {.TimedOut = true, .Output = "EADDRINUSE", .Port = 3005},
       "等待浏览器授权超时（3 分钟），请重新点击「在浏览器中授权登录飞书」"},
      {"port in use",
       {.Output = "a | Error: listen EADDRINUSE :::3005", .Port = 3005},
       "本地回调端口 3005 已被占用，请修改端口（如 3001）并将 http://localhost:3001/callback "
       "添加到飞书开放平台安全设置"},
      {"a damaged npm cache",
       {.Output = "npm ERR! EEXIST: file already exists"},
       "npm 临时缓存冲突，Orvi 已自动清理隔离缓存（~/.orvi/cache/npm），请再点一次「在浏览器中授"
       "权登录飞书」即可"},
      {"the output's last 260 bytes",
       {.Output = long_output},
       "飞书授权失败：" + std::string(260, 'x')},
      {"nothing printed", {.ChildError = "exit status 1"}, "飞书授权未完成：exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SignInFailureText(c.failure), c.want);
  }
  // A cut never splits a character.
  const std::string cut = SignInFailureText({.Output = std::string(300, 'x') + "起"});
  // Again 303 bytes: the first 43 are cut, and 257 x with the 3 bytes of the last character make
  // 260.
  EXPECT_EQ(cut, "飞书授权失败：" + std::string(257, 'x') + "起");
}

class FeishuSignInTest : public MCPAppsTest {
 protected:
  // The fake's wait ends once this file exists. Tests that need a sign-in to stay open name it in
  // ORVI_FAKE_LARK_WAIT_FILE and call signIn() when it may finish.
  const std::string signed_in_ = home_.root() + "/signed-in";
  // Counts the success callbacks. It is atomic because the callback runs on another thread while
  // the test polls it.
  std::atomic<int> authorized_{0};

  // Waits until the process has gone; kills it when it has not, so that no
  // stray outlives the test.
  static bool gone(int pid) {
    if (testing::WaitProcessGone(pid)) return true;
    ::kill(pid, SIGKILL);
    return false;
  }

  SignInRequest request(int port = 3123) const {
    return {.Command = ResolveFeishuMCPCommand(),
            .Creds = {"cli_a1b2c3d", "the-app-secret", "feishu"},
            .Permission = "read_only",
            .Port = port};
  }
  // The callback holds `this` and Start is given the store, so the sign-in must not outlive the
  // fixture. Each test keeps it as a local, which is destroyed before the fixture's members.
  void start(FeishuSignIn& signin, int port = 3123) {
    signin.Start(*store_, request(port), [this] { ++authorized_; });
  }
  // Waits until the state satisfies `pred`; the last state seen.
  static SignInState waitFor(const FeishuSignIn& signin,
                             const std::function<bool(const SignInState&)>& pred) {
    // The limit is generous because the poll returns as soon as the state fits; only a failing
    // test waits the full 30 seconds.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    SignInState s = signin.State();
    while (!pred(s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      s = signin.State();
    }
    // The last state is checked once more, so running out of time is reported with its status and
    // error. The test then goes on with that state.
    EXPECT_TRUE(pred(s)) << "status " << s.Status << ", error " << s.LastError;
    return s;
  }
  // An idle state counts as ended too, so this is of use only after Start, which has set Running
  // by the time it returns.
  static bool ended(const SignInState& s) { return !s.Running; }
  // The temporary stream closes at the end of the statement, so the file exists when this returns.
  void signIn() const { std::ofstream(signed_in_) << "yes"; }
  // Waiting for the record proves that the child is really running, so its pid can be used. The
  // check on the first argument leaves out starts of other subcommands.
  nlohmann::ordered_json loginStart() const {
    return testing::WaitForFakeRecord(lark_record_, [](const nlohmann::ordered_json& r) {
      return r["event"] == "start" && r["argv"][0] == "login";
    });
  }
};

TEST_F(FeishuSignInTest, ASignInShowsItsAddressAndRecordsItsSuccess) {
  ScopedEnv wait("ORVI_FAKE_LARK_WAIT_FILE", signed_in_);
  FeishuSignIn signin;
  start(signin);
  EXPECT_EQ(signin.State().Status, "starting");
  EXPECT_TRUE(signin.State().Running);
  // The callback port 3123 of the request has to show up inside the percent-encoded redirect
  // address.
  const SignInState waiting =
      waitFor(signin, [](const SignInState& s) { return !s.AuthURL.empty(); });
  EXPECT_EQ(waiting.Status, "waiting_browser");
  EXPECT_EQ(waiting.AuthURL,
            "https://open.feishu.cn/open-apis/authen/v1/"
            "authorize?app_id=cli_a1b2c3d&redirect_uri=http%3A%2F%2Flocalhost%3A3123%2Fcallback");
  EXPECT_EQ(loginStart()["argv"], (std::vector<std::string>{"login", "-a", "cli_a1b2c3d", "-s",
                                                            "the-app-secret", "-p", "3123"}));

  signIn();
  const SignInState done =
      waitFor(signin, [](const SignInState& s) { return s.Status == "authorized"; });
  EXPECT_FALSE(done.Running);
  EXPECT_EQ(done.LastError, "");
  // The rest of the success runs after the state changed.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (authorized_ == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(authorized_, 1);
  const store::Settings settings = store::GetSettings(*store_);
  EXPECT_FALSE(store::Setting(settings, "feishu_mcp_oauth_at").empty());
  // Settings keep the id only in its masked form, first six and last four characters.
  EXPECT_EQ(store::Setting(settings, "feishu_mcp_oauth_app_id"), "cli_a1***2c3d");
  EXPECT_EQ(store::Setting(settings, "feishu_mcp_oauth_port"), "3123");
  // The test stored no app beforehand, so this record comes from the sign-in itself.
  const std::optional<store::MCPApp> app = store::GetMCPApp(*store_, kFeishuAppID);
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->Args.back(), "--oauth");
  EXPECT_EQ(app->LastStatus, "ok");
  EXPECT_TRUE(app->Enabled);
}

TEST_F(FeishuSignInTest, AFailedSignInKeepsItsMaskedOutput) {
  const struct {
    const char* label;
    std::string lines;
    std::string want;
  } cases[] = {
      {"port in use", "Error: listen EADDRINUSE: address already in use :::3123",
       "本地回调端口 3123 已被占用，请修改端口（如 3001）并将 http://localhost:3001/callback "
       "添加到飞书开放平台安全设置"},
      {"the secret in a complaint", "invalid app_secret the-app-secret",
       "飞书授权失败：invalid app_secret *** | Open"},
  };
  ScopedEnv exit_code("ORVI_FAKE_LARK_EXIT", "1");
  ScopedEnv no_hint("ORVI_FAKE_LARK_NO_HINT", "1");
  // Each case has its own ScopedEnv and FeishuSignIn, so neither the output lines nor the state of
  // one reaches the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv lines("ORVI_FAKE_LARK_LINES", c.lines);
    FeishuSignIn signin;
    start(signin);
    const SignInState s = waitFor(signin, ended);
    EXPECT_EQ(s.Status, "error");
    // Only the start is compared, because the output goes on after it. Lines are joined with a
    // bar, which is why the masked complaint is followed by the next line's Open.
    EXPECT_TRUE(s.LastError.starts_with(c.want)) << s.LastError;
    EXPECT_EQ(s.LastError.find("the-app-secret"), std::string::npos);
  }
  EXPECT_EQ(authorized_, 0);
}

TEST_F(FeishuSignInTest, ALineOverTheLimitIsDroppedAndReadingGoesOn) {
  ScopedEnv wait("ORVI_FAKE_LARK_WAIT_FILE", signed_in_);
  // Ten bytes over the limit are enough to have the line dropped. The address must still be found,
  // so the reader has to skip that line and not stop at it.
  ScopedEnv long_line("ORVI_FAKE_LARK_LONG_LINE", std::to_string(kMaxSignInLine + 10));
  FeishuSignIn signin;
  start(signin);
  const SignInState s = waitFor(signin, [](const SignInState& st) { return !st.AuthURL.empty(); });
  EXPECT_EQ(s.Status, "waiting_browser");
  signIn();
  waitFor(signin, ended);
}

TEST_F(FeishuSignInTest, TheTimeLimitEndsTheSignIn) {
  ScopedEnv wait("ORVI_FAKE_LARK_WAIT_FILE", signed_in_);
  // The file is never created here, so only the 500 ms limit can end the sign-in. The error text
  // is fixed and names 3 minutes whatever the limit is.
  FeishuSignIn signin({.total = 500ms});
  start(signin);
  const SignInState s = waitFor(signin, ended);
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.LastError, "等待浏览器授权超时（3 分钟），请重新点击「在浏览器中授权登录飞书」");
}

TEST_F(FeishuSignInTest, ACancelEndsTheWholeProcessGroup) {
  ScopedEnv wait("ORVI_FAKE_LARK_WAIT_FILE", signed_in_);
  ScopedEnv grandchild("ORVI_FAKE_LARK_GRANDCHILD", "1");
  FeishuSignIn signin;
  start(signin);
  // Both pids are read before the cancel. Otherwise it could come before the grandchild exists,
  // and the test would prove nothing about the group.
  const int login = loginStart()["pid"].get<int>();
  const int held =
      testing::WaitForFakeRecord(lark_record_,
                                 [](const auto& r) { return r["event"] == "grandchild"; })["pid"]
          .get<int>();

  signin.Cancel();
  // The state is read without waiting, so Cancel must have reset it before returning.
  const SignInState s = signin.State();
  EXPECT_EQ(s.Status, "idle");
  EXPECT_FALSE(s.Running);
  EXPECT_TRUE(gone(login));
  EXPECT_TRUE(gone(held)) << "the callback port would stay held";
  // Nothing of the cancelled sign-in is recorded later.
  signIn();
  EXPECT_EQ(signin.State().Status, "idle");
}

TEST_F(FeishuSignInTest, ANewSignInEndsTheOneBefore) {
  ScopedEnv wait("ORVI_FAKE_LARK_WAIT_FILE", signed_in_);
  FeishuSignIn signin;
  start(signin, 3001);
  // The first pid has to be known before the second start, since both logins write to the same
  // record file.
  const int first = loginStart()["pid"].get<int>();
  start(signin, 3002);
  EXPECT_TRUE(gone(first));
  // The first one's end (killed: a failure) is never recorded.
  const SignInState running = signin.State();
  EXPECT_TRUE(running.Running);
  EXPECT_EQ(running.Port, 3002);
  EXPECT_EQ(running.LastError, "");
  // Both sign-ins wait on the same file, but the first process is gone, so this success can only
  // be the second's.
  signIn();
  EXPECT_EQ(waitFor(signin, ended).Status, "authorized");
}

TEST_F(FeishuSignInTest, ASignOutDuringASignInLetsItRecordItsEnd) {
  ScopedEnv wait("ORVI_FAKE_LARK_WAIT_FILE", signed_in_);
  FeishuSignIn signin;
  start(signin);
  waitFor(signin, [](const SignInState& s) { return s.Status == "waiting_browser"; });
  // Unlike Cancel, this resets the shown state and leaves the login process running, so a browser
  // sign-in finished later still counts.
  signin.SignedOut();
  EXPECT_EQ(signin.State().Status, "idle");
  EXPECT_FALSE(signin.State().Running);
  signIn();
  // Waiting for `ended` would return at once, as Running is already false; only the status shows
  // that the success was recorded.
  waitFor(signin, [](const SignInState& s) { return s.Status == "authorized"; });
}

TEST_F(FeishuSignInTest, AProgramThatCannotStartIsAnError) {
  FeishuSignIn signin;
  SignInRequest r = request();
  // A failed launch is reported through the state, as an error the caller polls for, and not
  // thrown by Start.
  r.Command = {home_.root() + "/no-such-program", {}, true};
  signin.Start(*store_, r, nullptr);
  const SignInState s = waitFor(signin, ended);
  EXPECT_EQ(s.Status, "error");
  EXPECT_TRUE(s.LastError.starts_with("启动飞书 OAuth 授权进程失败：")) << s.LastError;
}

TEST_F(FeishuSignInTest, TheSignOutNamesTheChannelsAppOnlyWhenItIsComplete) {
  const ServerCommand command = ResolveFeishuMCPCommand();
  RunFeishuLogout(command, FeishuAppCredentials{"cli_c", "sec", "feishu"});
  RunFeishuLogout(command, FeishuAppCredentials{"cli_c", "", "feishu"});
  RunFeishuLogout(command, std::nullopt);
  // The records are read without waiting, so each logout must have run its program before
  // returning.
  const auto starts = records(lark_record_, "start");
  ASSERT_EQ(starts.size(), 3u);
  // The secret decides whether the app is named, yet it is not passed on: the second call has an
  // id but no secret and runs a bare logout.
  EXPECT_EQ(starts[0]["argv"], (std::vector<std::string>{"logout", "-a", "cli_c"}));
  EXPECT_EQ(starts[1]["argv"], (std::vector<std::string>{"logout"}));
  EXPECT_EQ(starts[2]["argv"], (std::vector<std::string>{"logout"}));
}

TEST_F(FeishuSignInTest, TheStatusRecordBeforeAnySignIn) {
  const base::Json none = FeishuSignInStatus(*store_, std::nullopt, {});
  EXPECT_EQ(none.size(), 20u);
  EXPECT_EQ(none.at("channelDomain"), "");
  EXPECT_EQ(none.at("hasChannelCreds"), false);
  EXPECT_EQ(none.at("oauthStatus"), "idle");
  EXPECT_EQ(none.at("mcpDomain"), "feishu");
  EXPECT_EQ(none.at("mcpPermission"), "read_only");
  EXPECT_EQ(none.at("port"), 3000);
  EXPECT_EQ(none.at("callbackUrl"), "http://localhost:3000/callback");
  // The keys must come in strictly rising order; the empty start value sorts below any real key.
  std::string previous;
  for (const auto& [key, value] : none.items()) {
    EXPECT_LT(previous, key);
    previous = key;
  }

  // The stored time alone makes the status authorized, although the state passed in is a fresh
  // one. The stored port 80 is not accepted, and the status falls back to 3000.
  store::UpdateSettings(
      *store_, {{"feishu_mcp_oauth_at", "2026-01-02 03:04:05"}, {"feishu_mcp_oauth_port", "80"}});
  FeishuAppSetup setup;
  setup.Creds = {"cli_channel_1", "sec", "lark"};
  setup.Probe = ProbeAfterSave::No;
  store::UpsertMCPApp(*store_, BuildFeishuMCPApp(ResolveFeishuMCPCommand(), setup));
  const base::Json stored =
      FeishuSignInStatus(*store_, FeishuAppCredentials{"cli_channel_1", "sec", "lark"}, {});
  EXPECT_EQ(stored.at("oauthStatus"), "authorized");
  EXPECT_EQ(stored.at("port"), 3000);
  EXPECT_EQ(stored.at("hasChannelCreds"), true);
  EXPECT_EQ(stored.at("channelAppIdMasked"), "cli_ch***el_1");
  EXPECT_EQ(stored.at("mcpUsesChannel"), true);
  EXPECT_EQ(stored.at("mcpUseOAuth"), true);
  EXPECT_EQ(stored.at("mcpDomain"), "lark");
  // With its quotes the search matches a whole value and not the same letters inside a longer
  // word.
  EXPECT_EQ(stored.dump().find("\"sec\""), std::string::npos);
}

}  // namespace
}  // namespace orvi::mcpapps
