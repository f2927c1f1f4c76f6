/*
 * Runs the external command line tools through runExternalCLI, with fake programs in their place,
 * and checks what each tool receives and what becomes of its output. Fake() sets how the fake
 * behaves, Run or RunWith builds the request, and the fake's records (arguments, standard input,
 * starts) and the reported steps are compared afterwards. Failures arrive as CLIRunError with a
 * message meant for the user. Many tests end by checking that no temporary file is left, on failed
 * runs too. The last two tests call the folder collection and the event line parser directly,
 * without a process.
 */
#include "ai/cli_runs.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/scratch_file.h"
#include "base/json.h"
#include "run_fixture.h"

namespace orvi::ai {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Gives "" for a file that cannot be opened, the same as for an empty one.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fake variables, steps and start records last for a whole test, so tests with tables reset them
// or look at the latest record.
class CLIRunTest : public RunFixture {
 protected:
  // The provider's name picks the fake program. The same name comes back in the expected replies
  // and error messages.
  store::Settings SettingsFor(ProviderID provider) const {
    return {{"cli_bin", orvi::testing::FakeTool(std::string(ProviderName(provider)))}};
  }

  CommandResponse Run(ProviderID provider, const std::string& prompt = "the prompt",
                      const std::vector<store::Mount>& mounts = {},
                      const std::vector<std::string>& extra = {},
                      const std::vector<store::MCPApp>& apps = {},
                      std::chrono::milliseconds limit = 60s) {
    return RunWith(provider, SettingsFor(provider), prompt, mounts, extra, apps, limit);
  }

  // For tests that need settings of their own; Run() fills in the default ones and ends here too.
  // Of the limits only the time limit is set, the others keep their defaults.
  CommandResponse RunWith(ProviderID provider, const store::Settings& settings,
                          const std::string& prompt = "the prompt",
                          const std::vector<store::Mount>& mounts = {},
                          const std::vector<std::string>& extra = {},
                          const std::vector<store::MCPApp>& apps = {},
                          std::chrono::milliseconds limit = 60s) {
    ExternalCLIRequest request;
    request.provider = provider;
    request.prompt = prompt;
    request.settings = settings;
    request.mounts = mounts;
    request.extra_dirs = extra;
    request.apps = apps;
    // The recorder collects the reported steps in steps_, from which StepsOf() picks one kind.
    request.on_step = Recorder();
    request.limits.time_limit = limit;
    return runExternalCLI(request);
  }

  // The message of the run's failure.
  std::string Failure(ProviderID provider, std::chrono::milliseconds limit = 60s) {
    // A run that succeeds yields a marker text that matches no expected message, so the comparison
    // in the test fails and shows why. Exceptions of other types pass through.
    try {
      Run(provider, "the prompt", {}, {}, {}, limit);
    } catch (const CLIRunError& e) {
      return e.what();
    }
    return "<no failure>";
  }

  // Exists is set by hand and not looked up, so callers make the folder first when the run needs
  // it.
  static store::Mount MountAt(const std::string& path, bool enabled = true) {
    store::Mount m;
    m.Alias = "docs";
    m.Path = path;
    m.Enabled = enabled;
    m.Exists = true;
    return m;
  }
};

// Pins the complete command line per tool, in order. Kimi takes the prompt as an argument and must
// get an empty standard input; the others read it from there. DSH gets neither the model nor the
// folders, although the request carries them.
TEST_F(CLIRunTest, EachToolGetsItsArgumentsAndPromptChannel) {
  const std::string mount = Folder("mount");
  const std::string extra = Folder("inbox");
  const struct {
    ProviderID provider;
    std::vector<std::string> argv;  // "<out>" stands for the answer file
    bool prompt_on_stdin;
  } cases[] = {
      {ProviderID::Claude,
       {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
        "--no-session-persistence", "--model", "m1", "--add-dir", mount, "--add-dir", extra},
       true},
      {ProviderID::Codex,
       {"exec", "--json", "--skip-git-repo-check", "--ephemeral", "--sandbox", "read-only", "-m",
        "m1", "--add-dir", mount, "--add-dir", extra, "-o", "<out>", "-"},
       true},
      {ProviderID::Kimi,
       {"-p", "the prompt", "--output-format", "stream-json", "--yolo", "-m", "m1", "--add-dir",
        mount, "--add-dir", extra},
       false},
      {ProviderID::DSH, {"--profile", "headless", "-"}, true},
  };
  for (const auto& c : cases) {
    const std::string id(ProviderName(c.provider));
    SCOPED_TRACE(id);
    store::Settings settings = SettingsFor(c.provider);
    // The blanks around m1 must be trimmed, and the blank dsh_profile below must count as unset,
    // which gives "headless".
    settings["cli_model"] = " m1 ";
    settings["dsh_profile"] = "  ";

    CommandResponse r = RunWith(c.provider, settings, "the prompt", {MountAt(mount)}, {extra});

    EXPECT_EQ(r.Reply, id + " fake reply");
    std::vector<std::string> argv = Argv();
    // The answer file of Codex has a name that varies from run to run. Its place is checked by
    // pattern, then it is swapped for "<out>" so the whole list can be compared exactly.
    for (std::string& a : argv) {
      if (a.find("orvi-codex-out-") != std::string::npos) {
        EXPECT_THAT(a, MatchesRegex(tmp_.path() + "/orvi-codex-out-.*\\.txt"));
        a = "<out>";
      }
    }
    EXPECT_EQ(argv, c.argv);
    EXPECT_EQ(Stdin(), c.prompt_on_stdin ? "the prompt" : "");
    EXPECT_THAT(TmpFiles(), IsEmpty());
  }
}

TEST_F(CLIRunTest, DshTakesItsProfile) {
  store::Settings settings = SettingsFor(ProviderID::DSH);
  // Trimmed like the model: " work " reaches the tool as "work".
  settings["dsh_profile"] = " work ";
  RunWith(ProviderID::DSH, settings);
  EXPECT_THAT(Argv(), ElementsAre("--profile", "work", "-"));
}

TEST_F(CLIRunTest, AStreamedAnswerIsReportedAsWholeTextsAfterTheToolCall) {
  Fake("TOOL_CALL", "search");
  Fake("PIECES", "4");

  CommandResponse r = Run(ProviderID::Claude);

  EXPECT_EQ(r.Reply, "claude fake reply");
  EXPECT_THAT(r.UsedTools, ElementsAre("search"));
  // Guards the two indexed reads below: one thinking step, one tool step and at least one delta.
  ASSERT_GE(steps_.size(), 3u);
  EXPECT_EQ(steps_[0], std::make_pair(std::string("thinking"),
                                      std::string("正在唤醒本机 Claude Code CLI 分析指令…")));
  EXPECT_EQ(steps_[1], std::make_pair(std::string("tool"), std::string("正在调用工具：search…")));
  std::vector<std::string> deltas = StepsOf("delta");
  // The answer is written in four pieces, but the test asks for two reports or more and not for
  // exactly four.
  ASSERT_GE(deltas.size(), 2u);
  // Beyond the thinking and the tool step, each step must be a delta.
  EXPECT_EQ(deltas.size(), steps_.size() - 2);
  // A delta carries the whole text so far, not just the new piece, so each must start with the one
  // before and be longer. A reader can replace the shown text instead of appending to it.
  for (std::size_t i = 1; i < deltas.size(); ++i) {
    EXPECT_THAT(deltas[i], StartsWith(deltas[i - 1]));
    EXPECT_NE(deltas[i], deltas[i - 1]);
  }
  EXPECT_EQ(deltas.back(), "claude fake reply");
}

TEST_F(CLIRunTest, ToolCallsOfEachShapeBecomeUsedTools) {
  const ProviderID providers[] = {ProviderID::Codex, ProviderID::Kimi, ProviderID::DSH};
  for (ProviderID p : providers) {
    SCOPED_TRACE(std::string(ProviderName(p)));
    // StepsOf("tool") below expects exactly one entry, so the steps of the previous provider have
    // to go.
    steps_.clear();
    // The same tool named by the envelope and reported by the tool counts once.
    Fake("REPLY", R"({"reply":"done","actions":[],"usedTools":["Mail · search"]})");
    Fake("TOOL_CALL", "mail · SEARCH");
    CommandResponse r = Run(p);
    EXPECT_EQ(r.Reply, "done");
    // Names are compared without regard to case, and the spelling of the envelope is kept. The
    // step still shows the name as the tool reported it.
    EXPECT_THAT(r.UsedTools, ElementsAre("Mail · search"));
    EXPECT_THAT(StepsOf("tool"), ElementsAre("正在调用工具：mail · SEARCH…"));
    ASSERT_FALSE(StepsOf("delta").empty());
    // The last delta is the reply taken out of the envelope, not the JSON around it.
    EXPECT_EQ(StepsOf("delta").back(), "done");
  }
}

// The wording follows the exit: "执行失败" for a failing one, "返回错误" for an error reported by a run
// that exits cleanly, "未返回有效内容" for a clean exit without output. The detail is the tool's error
// event, its trimmed standard error or, with neither, the exit status. Plain text before a failing
// exit is not taken as an answer, and an error of 300 characters is cut to 240 plus "…".
TEST_F(CLIRunTest, FailuresCarryTheToolsOwnTexts) {
  const struct {
    const char* label;
    ProviderID provider;
    std::vector<std::pair<std::string, std::string>> fake;
    std::string want;
  } cases[] = {
      {"error line, failing exit",
       ProviderID::Kimi,
       {{"ERROR", "quota exceeded"}, {"EXIT", "1"}},
       "kimi 执行失败：quota exceeded"},
      {"error line, clean exit",
       ProviderID::Codex,
       {{"ERROR", "bad key"}},
       "codex 返回错误：bad key"},
      {"claude error result",
       ProviderID::Claude,
       {{"ERROR", "not logged in"}},
       "claude 返回错误：not logged in"},
      {"standard error of a failing exit",
       ProviderID::Claude,
       {{"EXIT_EARLY", "1"}, {"STDERR", "  no login  "}, {"EXIT", "3"}},
       "claude 执行失败：no login"},
      {"nothing at all",
       ProviderID::DSH,
       {{"EXIT_EARLY", "1"}, {"EXIT", "3"}},
       "dsh 执行失败：exit status 3"},
      {"plain text of a failing run is no reply",
       ProviderID::Kimi,
       {{"PLAIN", "1"}, {"REPLY", "Traceback: boom"}, {"EXIT", "1"}},
       "kimi 执行失败：exit status 1"},
      {"an answer, then an error event and a failing exit (not signed in)",
       ProviderID::Claude,
       {{"REPLY", "Not logged in · Please run /login"},
        {"ERROR_AFTER", "Not logged in · Please run /login"},
        {"EXIT", "1"}},
       "claude 执行失败：Not logged in · Please run /login"},
      {"the same from a tool of the chat shape",
       ProviderID::Kimi,
       {{"REPLY", "please sign in"}, {"ERROR_AFTER", "401 unauthorized"}, {"EXIT", "1"}},
       "kimi 执行失败：401 unauthorized"},
      {"clean exit without output",
       ProviderID::Claude,
       {{"EXIT_EARLY", "1"}, {"EXIT", "0"}},
       "claude 未返回有效内容"},
      {"long error cut to 240 characters",
       ProviderID::DSH,
       {{"ERROR", std::string(300, 'e')}, {"EXIT", "1"}},
       "dsh 执行失败：" + std::string(240, 'e') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, variables such as EXIT or STDERR would carry over into the next case.
    env_.clear();
    for (const auto& [name, value] : c.fake) Fake(name, value);
    EXPECT_EQ(Failure(c.provider), c.want);
  }
  EXPECT_THAT(TmpFiles(), IsEmpty());
}

// The counterpart of the failures above. A proper envelope survives a later error event and a
// failing exit, whereas plain words count only if the run exits cleanly. Plain lines are trimmed
// and blank ones dropped, so "line one\n\n  line two  " becomes two lines.
TEST_F(CLIRunTest, AnswersThatStillCount) {
  const struct {
    const char* label;
    ProviderID provider;
    std::vector<std::pair<std::string, std::string>> fake;
    std::string want;
  } cases[] = {
      {"plain text lines of a clean run",
       ProviderID::DSH,
       {{"PLAIN", "1"}, {"REPLY", "line one\n\n  line two  "}},
       "line one\nline two"},
      {"final answer before a failing exit",
       ProviderID::Claude,
       {{"EXIT", "1"}},
       "claude fake reply"},
      {"an envelope before an error event and a failing exit",
       ProviderID::Claude,
       {{"ERROR_AFTER", "session ended"}, {"EXIT", "1"}},
       "claude fake reply"},
      {"an error event of a run that still exits cleanly",
       ProviderID::Codex,
       {{"REPLY", "plain words"}, {"ERROR_AFTER", "minor"}},
       "plain words"},
      {"an answer that is no envelope",
       ProviderID::Kimi,
       {{"REPLY", " just words "}},
       "just words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env_.clear();
    for (const auto& [name, value] : c.fake) Fake(name, value);
    CommandResponse r = Run(c.provider);
    EXPECT_EQ(r.Reply, c.want);
    EXPECT_THAT(r.Actions, IsEmpty());
    // The run itself leaves Engine empty.
    EXPECT_EQ(r.Engine, "");
  }
}

TEST_F(CLIRunTest, AnAnswerBeforeTheTimeLimitIsUsedAndTheChildIsKilled) {
  // The limit leaves a loaded machine time to print the answer.
  Fake("LINGER_MS", "60000");
  // The fake stays for 60 s after its answer, so the 4 s limit ends the run. The answer already
  // read is used instead of reporting a timeout.
  CommandResponse r = Run(ProviderID::Claude, "the prompt", {}, {}, {}, 4s);
  EXPECT_EQ(r.Reply, "claude fake reply");
  ASSERT_EQ(Starts().size(), 1u);
  // The pid comes from the fake's own start record. Being gone within 5 s shows that it was
  // killed, as it would otherwise linger much longer.
  EXPECT_TRUE(orvi::testing::WaitProcessGone(Starts()[0]["pid"].get<int>(), 5s));
}

TEST_F(CLIRunTest, AHelperHoldingTheOutputDoesNotHoldTheRunOnceTheToolHasExited) {
  // The helper and the time limit both outlast any test run: the run can
  // only end through the short read after the tool's own exit.
  Fake("HOLD_OUTPUT_MS", "3600000");
  // Built by hand because Run() has no parameter for output_grace.
  ExternalCLIRequest request;
  request.provider = ProviderID::Claude;
  request.prompt = "the prompt";
  request.settings = SettingsFor(ProviderID::Claude);
  request.limits.time_limit = 1h;
  // Bounds the reading that goes on after the tool has exited. The helper holds the output for
  // 3,600,000 ms, which is as long as the one hour limit, so neither can end the run first.
  request.limits.output_grace = 100ms;

  CommandResponse r = runExternalCLI(request);

  EXPECT_EQ(r.Reply, "claude fake reply");
  EXPECT_TRUE(orvi::testing::ProcessAlive(Helper()));  // only the tool is ended
}

// Each limit is reached by itself: the endless line passes 1 MiB long before 4 MiB, and lines of
// 1000 bytes stay far below the line limit until the total passes 4 MiB, after roughly 4,200 of
// them.
TEST_F(CLIRunTest, AFloodOfOutputEndsTheRunWithItsLimitNamed) {
  const struct {
    const char* label;
    const char* line_bytes;  // "" for one endless line
    const char* error;
  } cases[] = {
      {"one line without end", "", "读取 claude 输出失败：an output line is longer than 1 MiB"},
      {"many short lines", "1000", "读取 claude 输出失败：the output is larger than 4 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Far more than either limit: the fake writes until nobody reads.
    Fake("RAW_BYTES", std::to_string(std::int64_t{1} << 36));
    Fake("RAW_LINE_BYTES", c.line_bytes);
    ExternalCLIRequest request;
    request.provider = ProviderID::Claude;
    request.prompt = "the prompt";
    request.settings = SettingsFor(ProviderID::Claude);
    request.limits.max_line = std::size_t{1} << 20;
    request.limits.max_output = std::size_t{4} << 20;
    try {
      runExternalCLI(request);
      // ADD_FAILURE does not leave the test, so the check on the process and the next case still
      // run.
      ADD_FAILURE() << "the run succeeded";
    } catch (const CLIRunError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    ASSERT_FALSE(Starts().empty());
    // The latest start is the one of this case, since the records of both cases add up. The fake
    // must be gone although it had far more to write.
    EXPECT_TRUE(orvi::testing::WaitProcessGone(Starts().back()["pid"].get<int>(), 20s));
  }
}

TEST_F(CLIRunTest, ATimeLimitWithoutAnswerFails) {
  // 60 s of sleep against a limit of 500 ms: nothing has been printed when the tool is killed, so
  // the message names the signal in place of an exit status.
  Fake("SLEEP_MS", "60000");
  EXPECT_EQ(Failure(ProviderID::Codex, 500ms), "codex 执行失败：signal: killed");
  EXPECT_THAT(TmpFiles(), IsEmpty());
}

// Codex answers twice, in the file named by -o and in its events. The file wins if it holds text;
// one with nothing but white space counts as absent, and the answer from the events is used.
TEST_F(CLIRunTest, CodexAnswerFileWinsOverItsEvents) {
  const struct {
    const char* label;
    std::string file_text;
    std::string want;
  } cases[] = {
      {"file with text", R"({"reply":"from the file","actions":[]})", "from the file"},
      {"blank file", "  \n", "codex fake reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env_.clear();
    Fake("OUT_FILE_TEXT", c.file_text);
    EXPECT_EQ(Run(ProviderID::Codex).Reply, c.want);
    EXPECT_THAT(TmpFiles(), IsEmpty());
  }
}

TEST_F(CLIRunTest, APromptLargerThanAPipeReachesTheTool) {
  // 1 MiB is more than a pipe takes at once (64 KiB by default on Linux), so the prompt has to be
  // written on while the tool reads. The size check below shows that nothing was cut off.
  const std::string prompt(1 << 20, 'x');
  EXPECT_EQ(Run(ProviderID::Claude, prompt).Reply, "claude fake reply");
  EXPECT_EQ(Stdin().size(), prompt.size());
}

TEST_F(CLIRunTest, APromptTooLongForAnArgumentFailsTheStart) {
  try {
    // One byte over the limit, with Kimi because it gets the prompt as an argument.
    Run(ProviderID::Kimi, std::string(kMaxPromptArgBytes + 1, 'x'));
    FAIL() << "no failure";
  } catch (const CLIRunError& e) {
    EXPECT_THAT(e.what(), StartsWith("启动 kimi CLI 失败（"));
  }
  // The refusal comes before a process exists: the fake recorded no start.
  EXPECT_THAT(Starts(), IsEmpty());
}

TEST_F(CLIRunTest, AMissingProgramFailsTheStart) {
  store::Settings settings = {{"cli_bin", home_.root() + "/no-such-tool"}};
  try {
    RunWith(ProviderID::Codex, settings);
    FAIL() << "no failure";
  } catch (const CLIRunError& e) {
    // The message names the program path that was tried, so a wrong cli_bin setting can be
    // recognised. Codex is used here since its runs involve an answer file, which must not stay
    // behind either.
    EXPECT_THAT(e.what(), StartsWith("启动 codex CLI 失败（" + home_.root() + "/no-such-tool）："));
  }
  EXPECT_THAT(TmpFiles(), IsEmpty());
}

// Agy is a valid provider with a fake program of its own, so the failure comes from the choice of
// engine and not from a missing program.
TEST_F(CLIRunTest, OnlyTheFourToolsRun) {
  try {
    Run(ProviderID::Agy);
    FAIL() << "no failure";
  } catch (const CLIRunError& e) {
    EXPECT_STREQ(e.what(), "不支持的本地 CLI 引擎：agy");
  }
}

TEST_F(CLIRunTest, ClaudeGetsTheUsableMCPAppsInAFileRemovedAfterwards) {
  store::MCPApp stdio_app;
  stdio_app.ID = "files";
  stdio_app.Transport = "stdio";
  stdio_app.Command = "npx";
  stdio_app.Args = {"-y", "files-mcp"};
  stdio_app.Env = {{"ROOT", "/data"}};
  stdio_app.Enabled = true;
  store::MCPApp http_app;
  http_app.ID = "crm";
  http_app.Transport = "http";
  http_app.URL = "http://127.0.0.1:9/mcp";
  http_app.AuthType = "bearer";
  http_app.APIKey = "k1";
  http_app.Enabled = true;
  // Copies of the usable apps with a single property spoiled, besides the ID, so that this
  // property alone explains why they are left out.
  store::MCPApp disabled = stdio_app;
  disabled.ID = "off";
  disabled.Enabled = false;
  store::MCPApp blank_url = http_app;
  blank_url.ID = "blank";
  blank_url.URL = "  ";

  Run(ProviderID::Claude, "the prompt", {}, {}, {stdio_app, http_app, disabled, blank_url});

  // The option and its file come last on the command line, after the usual arguments.
  std::vector<std::string> argv = Argv();
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[argv.size() - 2], "--mcp-config");
  EXPECT_THAT(argv.back(), MatchesRegex(tmp_.path() + "/orvi-claude-mcp-.*\\.json"));
  // The file is gone once the run is over, so its text is taken from the start record of the fake.
  // Comparing the exact text also pins the order: apps as they were passed, and the members within
  // each.
  EXPECT_EQ(Starts().back()["mcp_config"].get<std::string>(),
            R"({"mcpServers":{"files":{"command":"npx","args":["-y","files-mcp"],)"
            R"("env":{"ROOT":"/data"}},"crm":{"type":"http","url":"http://127.0.0.1:9/mcp",)"
            R"("headers":{"Authorization":"Bearer k1"}}}})");
  EXPECT_THAT(TmpFiles(), IsEmpty());
}

TEST_F(CLIRunTest, ClaudeWithoutUsableAppsGetsNoMCPConfig) {
  store::MCPApp app;
  app.ID = "x";
  // Enabled and with a URL, yet not usable because of the transport. With no usable app the writer
  // returns "" and creates no file, and the option is left out.
  app.Transport = "sse";
  app.URL = "http://127.0.0.1:9";
  app.Enabled = true;
  Run(ProviderID::Claude, "the prompt", {}, {}, {app});
  for (const std::string& a : Argv()) EXPECT_NE(a, "--mcp-config");
  EXPECT_EQ(writeTempClaudeMCPConfig({app}), "");
  EXPECT_THAT(TmpFiles(), IsEmpty());
}

// Covers how the key and the extra headers merge. A bearer key is trimmed and gets "Bearer "
// unless it already starts with it in any case or goes into a custom header. Header names are
// compared without regard to case, so the key replaces "authorization: old", while "X-Empty" is
// dropped for its blank value.
TEST_F(CLIRunTest, KeyHeaderOfAnHTTPApp) {
  const struct {
    const char* label;
    std::string auth_type;
    std::string auth_header;
    std::string key;
    std::map<std::string, std::string> headers;
    std::string want;  // the "headers" member, or "none"
  } cases[] = {
      {"bearer gets its prefix", "bearer", "", " k1 ", {}, R"({"Authorization":"Bearer k1"})"},
      {"a key with the prefix in any case",
       "bearer",
       "authorization",
       "BEARER k1",
       {},
       R"({"authorization":"BEARER k1"})"},
      {"custom header", "bearer", "X-Api-Key", "k1", {}, R"({"X-Api-Key":"k1"})"},
      {"header auth", "header", "", "k1", {}, R"({"Authorization":"k1"})"},
      {"none writes no key", "none", "", "k1", {}, "none"},
      {"headers trimmed, blank ones dropped, key replaces any spelling",
       "bearer",
       "",
       "k1",
       {{" X-Team ", " core "}, {"X-Empty", " "}, {"authorization", "old"}},
       R"({"Authorization":"Bearer k1","X-Team":"core"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    store::MCPApp app;
    app.ID = "crm";
    app.Transport = "http";
    app.URL = "http://127.0.0.1:9/mcp";
    app.AuthType = c.auth_type;
    app.AuthHeader = c.auth_header;
    app.APIKey = c.key;
    app.Headers = c.headers;
    app.Enabled = true;
    // The writer is called directly here, because after a full run the file would no longer be
    // there to inspect.
    ScratchFile file(writeTempClaudeMCPConfig({app}));
    ASSERT_FALSE(file.path().empty());
    // The file can hold an API key, so only its owner may read and write it.
    EXPECT_EQ(std::filesystem::status(file.path()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    base::Json server = base::Parse(fileText(file.path()))["mcpServers"]["crm"];
    EXPECT_EQ(server.contains("headers") ? base::Dump(server["headers"]) : "none", c.want);
  }
}

// A header with a line break or NUL in its name or value is dropped whole, not cut at that
// character, and its neighbours stay. The same goes for the key: with a line feed in it no
// Authorization header is written, but X-Ok remains.
TEST_F(CLIRunTest, HeadersThatWouldBreakIntoNewLinesNeverReachTheToolsConfiguration) {
  const struct {
    const char* label;
    std::map<std::string, std::string> headers;
    // The NUL case needs the explicit length 4 in its initialiser. Built from the bare literal,
    // the string would end at the NUL and be the harmless "k1".
    std::string key;
    std::string want;  // the "headers" member, or "none"
  } cases[] = {
      {"a header value with CR LF",
       {{"X-Team", "core\r\nX-Injected: 1"}, {"X-Ok", "1"}},
       "",
       R"({"X-Ok":"1"})"},
      {"a header value with LF alone", {{"X-Team", "core\nX-Injected: 1"}}, "", "none"},
      {"a header name with CR", {{"X-Team\rX-Injected", "1"}}, "", "none"},
      {"a key with LF", {{"X-Ok", "1"}}, "k1\nX-Injected: 1", R"({"X-Ok":"1"})"},
      {"a key with NUL", {}, std::string("k1\0X", 4), "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    store::MCPApp app;
    app.ID = "crm";
    app.Transport = "http";
    app.URL = "http://127.0.0.1:9/mcp";
    app.AuthType = "bearer";
    app.APIKey = c.key;
    app.Headers = c.headers;
    app.Enabled = true;

    // Goes through a full run, so what is checked is the configuration the tool really saw.
    Run(ProviderID::Claude, "the prompt", {}, {}, {app});

    base::Json server = base::Parse(Starts().back()["mcp_config"].get<std::string>());
    const base::Json& crm = server["mcpServers"]["crm"];
    EXPECT_EQ(crm.contains("headers") ? base::Dump(crm["headers"]) : "none", c.want);
  }
}

// Mounts come first, then the extra folders, and a path that was already taken is skipped.
TEST(CollectAddDirsTest, ExistingFoldersOnceInOrder) {
  orvi::testing::TempDir dir;
  std::filesystem::create_directories(dir.Sub("a"));
  std::filesystem::create_directories(dir.Sub("b"));
  std::filesystem::create_directories(dir.Sub("off"));
  std::ofstream(dir.Sub("file")) << "x";
  // The link points to b, yet both are expected in the result: folders count as the same by their
  // path, not by their target.
  std::filesystem::create_directory_symlink(dir.Sub("b"), dir.Sub("link"));
  auto mount = [](const std::string& path, bool enabled = true) {
    store::Mount m;
    m.Path = path;
    m.Enabled = enabled;
    return m;
  };

  // Traced: " a " is trimmed and taken; the missing folder, the disabled mount and the plain file
  // are dropped. Of the extra folders, a is a repeat and "" is blank, which leaves the link and b.
  std::vector<std::string> dirs =
      collectAddDirs({mount(" " + dir.Sub("a") + " "), mount(dir.Sub("gone")),
                      mount(dir.Sub("off"), false), mount(dir.Sub("file"))},
                     {dir.Sub("a"), "", dir.Sub("link"), dir.Sub("b")});

  EXPECT_THAT(dirs, ElementsAre(dir.Sub("a"), dir.Sub("link"), dir.Sub("b")));
}

// One line in, one event out. Text blocks of a message are joined ("a" and "b" give "ab"), while
// of two tool calls the later one is kept. is_error counts only as a real boolean, so the string
// "true" leaves "fine" as an answer. An empty tool member falls back to name, and an envelope line
// from DSH is passed on whole.
TEST(ParseExternalCLIEventTest, LinesOfEachTool) {
  const struct {
    ProviderID provider;
    std::string line;
    // The four strings are, in order, the answer text, a streamed piece, the tool name and the
    // error. {} is an event with nothing in it, expected for blank results, for lines that are no
    // JSON and for JSON that is no object.
    CLIEvent want;
  } cases[] = {
      {ProviderID::Claude,
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},)"
       R"({"type":"tool_use","name":"t1"},{"type":"text","text":"b"},{"type":"tool_use","name":"t2"}]}})",
       {"ab", "", "t2", ""}},
      {ProviderID::Claude,
       R"({"type":"stream_event","event":{"delta":{"text":" x"}}})",
       {"", " x", "", ""}},
      {ProviderID::Claude,
       R"({"type":"result","is_error":true,"result":"denied"})",
       {"", "", "", "denied"}},
      {ProviderID::Claude,
       R"({"type":"result","is_error":"true","result":"fine"})",
       {"fine", "", "", ""}},
      {ProviderID::Claude, R"({"type":"result","result":"  "})", {}},
      {ProviderID::Codex, R"({"type":"error","message":"boom"})", {"", "", "", "boom"}},
      {ProviderID::Codex,
       R"({"type":"item.completed","item":{"type":"message","text":"hi"}})",
       {"hi", "", "", ""}},
      {ProviderID::Codex,
       R"({"type":"item.started","item":{"type":"command_execution","tool":"","name":"ls"}})",
       {"", "", "ls", ""}},
      {ProviderID::Kimi, R"({"role":"assistant","content":"answer"})", {"answer", "", "", ""}},
      {ProviderID::Kimi,
       R"({"role":"assistant","content":[{"type":"tool_call","name":"grep"}]})",
       {"", "", "grep", ""}},
      {ProviderID::DSH,
       R"({"reply":"r","actions":[]})",
       {R"({"reply":"r","actions":[]})", "", "", ""}},
      {ProviderID::DSH, R"({"type":"content_block_delta","text":"pi"})", {"", "pi", "", ""}},
      {ProviderID::DSH, R"({"type":"result","result":"end"})", {"end", "", "", ""}},
      {ProviderID::Kimi, R"({"error":"bad"})", {"", "", "", "bad"}},
      {ProviderID::Kimi, R"({"role":"assistant","content":[]})", {}},
      {ProviderID::Claude, "not json", {}},
      {ProviderID::Codex, "[1,2]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parseExternalCLIEvent(c.provider, c.line), c.want);
  }
}

}  // namespace
}  // namespace orvi::ai
