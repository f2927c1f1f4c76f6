/*
 * Checks speech to text at two levels: the helpers on their own, and Transcribe from the audio
 * bytes to the text and the engine's name. ASRTest gives each test its own temporary folder and a
 * search path that holds only fake tools, and ASRAPITest adds a fake transcription server and
 * settings that point to it. The fake tools can write their arguments to record files, which show
 * what was run and with which file. Settings, variables and the search path must be in place
 * before Run, which passes settings_ and limits_ on.
 */
#include "asr/asr.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "fakes/fake_chat_server.h"
#include "support/fakes.h"
#include "support/temp_home.h"

namespace orvi::asr {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The hint is trimmed and read without regard to case. A container type comes before its codec:
// "audio/webm;codecs=opus" gives .webm, and only a bare "opus" gives .opus. An empty or unknown
// hint falls back to .webm.
TEST(ASRHelpersTest, ExtensionFromTheTypeHint) {
  const struct {
    const char* hint;
    const char* ext;
  } cases[] = {{"audio/webm;codecs=opus", ".webm"},
               {"audio/ogg;codecs=opus", ".ogg"},
               {"audio/mpeg", ".mp3"},
               {"audio/x-m4a", ".m4a"},
               {"video/mp4", ".m4a"},
               {"audio/amr", ".amr"},
               {" AUDIO/WAV ", ".wav"},
               {"opus", ".opus"},
               {"audio/aac", ".aac"},
               {"flac", ".flac"},
               {"", ".webm"},
               {"text/plain", ".webm"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint);
    EXPECT_EQ(extFromMime(c.hint), c.ext);
  }
}

// Quotes group characters and vanish, and a quoted part joins what touches it, so a"b c"d is the
// one word "ab cd". The other kind of quote inside a quoted part is kept, a backslash is an
// ordinary character, and empty quotes yield no word.
TEST(ASRHelpersTest, TemplateWords) {
  const struct {
    const char* tmpl;
    std::vector<std::string> words;
  } cases[] = {
      {R"(my-asr --lang zh "{file}")", {"my-asr", "--lang", "zh", "/t/a b.webm"}},
      {"my-asr --lang zh '{file}'", {"my-asr", "--lang", "zh", "/t/a b.webm"}},
      {"run\t--in={file}.txt", {"run", "--in=/t/a b.webm.txt"}},
      {R"(a"b c"d 'x"y' C:\bin\asr)", {"ab cd", "x\"y", R"(C:\bin\asr)"}},
      {"{file}{file}", {"/t/a b.webm/t/a b.webm"}},
      {R"("")", {}},
      {"  ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    // The path holds a space on purpose: it must stay within one word even where {file} is
    // unquoted, so the path may not be split again after it is put in.
    EXPECT_EQ(splitArgs(c.tmpl, "/t/a b.webm"), c.words);
  }
}

// A JSON object with a text that is not blank gives that text, trimmed; other JSON is kept as
// plain output. In plain output lines are trimmed, blank ones dropped, and lines starting with ---
// skipped only before the first real line, which is why the closing "--- done" stays.
TEST(ASRHelpersTest, CommandOutputCleaning) {
  const struct {
    const char* out;
    const char* text;
  } cases[] = {
      {R"(  {"text":"  你好  ","lang":"zh"} )", "你好"},
      {R"({"text":"  "})", R"({"text":"  "})"},
      {"--- model loaded\n--- 0.5s\n 第一句 \n\n第二句\n--- done\n", "第一句\n第二句\n--- done"},
      {"  \n ", ""},
      {"[1, 2]", "[1, 2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(CleanCLIOutput(c.out), c.text);
  }
}

TEST(ASRHelpersTest, LongerRecordingsGetTheLongerLimit) {
  Limits limits;
  EXPECT_EQ(cliTimeLimit(0, limits), std::chrono::seconds(75));
  // The limit is inclusive: 2097152 (2 * 1024 * 1024) still gets the short time, and one more gets
  // the long one.
  EXPECT_EQ(cliTimeLimit(2097152, limits), std::chrono::seconds(75));
  EXPECT_EQ(cliTimeLimit(2097153, limits), std::chrono::seconds(240));
}

TEST(ASRHelpersTest, EmptyAudioFailsFirst) {
  try {
    // The settings are empty too, so this also shows that missing audio is reported before missing
    // configuration.
    Transcribe("", "audio/webm", {});
    ADD_FAILURE() << "no error";
  } catch (const ASRError& e) {
    EXPECT_STREQ(e.what(), "音频数据为空");
  }
}

// The order of the members matters: tmp_ comes before the variable and the record paths made from
// it, and members are destroyed in reverse, so the folder outlives them.
class ASRTest : public ::testing::Test {
 protected:
  orvi::testing::TestHome home_;
  orvi::testing::TempDir tmp_;
  orvi::testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
  std::unique_ptr<orvi::testing::ScopedEnv> path_;
  // Unset for every test, so that a key in the developer's own environment cannot make the API
  // look configured.
  orvi::testing::ScopedEnv openai_{"OPENAI_API_KEY", std::nullopt};
  std::vector<std::unique_ptr<orvi::testing::ScopedEnv>> env_;
  const std::string asr_record_ = tmp_.Sub("asr.jsonl");
  const std::string ffmpeg_record_ = tmp_.Sub("ffmpeg.jsonl");
  store::Settings settings_ = {{"asr_mode", "cli"}, {"asr_cli_cmd", "fake-asr --lang zh {file}"}};
  Limits limits_;

  // The search path holds the fake speech command, and the fake ffmpeg
  // only when asked.
  void SetUp() override { UsePath(false); }

  void UsePath(bool with_ffmpeg) {
    // Replaces the whole search path instead of adding to it, so an ffmpeg or speech command
    // installed on the machine is not found.
    std::string path = orvi::testing::FakeBinDir();
    if (with_ffmpeg) path += ":" + orvi::testing::FakeBinDir() + "/../ffmpeg";
    // The old guard has to go first. In a plain assignment the new guard would be made before the
    // old one is destroyed, and the old one would then put its saved value back over the new path.
    path_.reset();
    path_ = std::make_unique<orvi::testing::ScopedEnv>("PATH", path);
  }

  void Env(const std::string& name, const std::string& value) {
    env_.push_back(std::make_unique<orvi::testing::ScopedEnv>(name, value));
  }

  Result Run(const std::string& audio = "hello", const std::string& hint = "audio/webm") {
    return Transcribe(audio, hint, settings_, limits_);
  }

  // The message of the failure, or a marker no expected message equals, so a run that wrongly
  // succeeds shows up as a mismatch. Exceptions not derived from orvi::Error pass through and fail
  // the test.
  std::string ErrorOf(const std::string& hint = "audio/webm") {
    try {
      Run("hello", hint);
    } catch (const orvi::Error& e) {
      return e.what();
    }
    return "<no error>";
  }

  // Each line of a record is one run of the tool, with its arguments but not the program name. A
  // record that was never written gives an empty list, so the size also counts the runs.
  static std::vector<std::vector<std::string>> Argvs(const std::string& record) {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      out.push_back(base::Parse(line)["argv"].get<std::vector<std::string>>());
    }
    return out;
  }

  // What is left in the temporary folder besides the record files.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      const std::string name = e.path().filename().string();
      // The record files are in the same folder because the tests put them there; anything else
      // was left behind by a transcription.
      if (name != "asr.jsonl" && name != "ffmpeg.jsonl") names.push_back(name);
    }
    return names;
  }

  void SetUpRecords() {
    Env("ORVI_FAKE_ASR_RECORD", asr_record_);
    Env("ORVI_FAKE_FFMPEG_RECORD", ffmpeg_record_);
  }
};

TEST_F(ASRTest, TheLocalCommandHearsTheRecordingInAPrivateFolder) {
  SetUpRecords();
  Result r = Run("hello", "audio/webm;codecs=opus");

  EXPECT_EQ(r, (Result{"听到：hello", "asr_cli"}));
  auto argvs = Argvs(asr_record_);
  ASSERT_EQ(argvs.size(), 1u);
  ASSERT_EQ(argvs[0].size(), 3u);
  EXPECT_EQ(argvs[0][0], "--lang");
  EXPECT_EQ(argvs[0][1], "zh");
  // The recording lies in a folder of its own below TMPDIR, and the file takes its extension from
  // the type hint. Both must be gone once Run returns.
  EXPECT_THAT(argvs[0][2], StartsWith(tmp_.path() + "/orvi-asr-"));
  EXPECT_THAT(argvs[0][2], MatchesRegex(".*/orvi-voice-[0-9]+\\.webm"));
  EXPECT_THAT(Leftovers(), IsEmpty());
}

TEST_F(ASRTest, FfmpegConvertsFirstWhenItIsThere) {
  SetUpRecords();
  UsePath(true);

  // The fake converter puts the FAKEWAV16K mark before the bytes, so its presence shows that the
  // command heard the converted file and not the recording.
  EXPECT_EQ(Run("hello", "audio/ogg").Text, "听到：FAKEWAV16K:hello");
  auto converted = Argvs(ffmpeg_record_);
  ASSERT_EQ(converted.size(), 1u);
  // The word after -i. Its full name differs from run to run, so the expected command is built
  // from it: 16000 Hz, one channel, and the output beside the input.
  const std::string input = converted[0][4];
  EXPECT_THAT(input, EndsWith(".ogg"));
  EXPECT_EQ(converted[0], (std::vector<std::string>{"-y", "-loglevel", "error", "-i", input, "-ar",
                                                    "16000", "-ac", "1", input + ".16k.wav"}));
  EXPECT_EQ(Argvs(asr_record_).back().back(), input + ".16k.wav");

  // A WAV recording is used as it is.
  EXPECT_EQ(Run("wave", "audio/wav").Text, "听到：wave");
  // Still one run, so no conversion was tried for the WAV file.
  EXPECT_EQ(Argvs(ffmpeg_record_).size(), 1u);

  // A failed conversion falls back to the recording.
  Env("ORVI_FAKE_FFMPEG_FAIL", "1");
  EXPECT_EQ(Run("raw", "audio/mpeg").Text, "听到：raw");
  // The second run shows that conversion was tried and failed before the .mp3 itself went to the
  // command.
  EXPECT_EQ(Argvs(ffmpeg_record_).size(), 2u);
  EXPECT_THAT(Argvs(asr_record_).back().back(), EndsWith(".mp3"));
  EXPECT_THAT(Leftovers(), IsEmpty());
}

// The message takes stderr if it has text, otherwise stdout, trimmed, and then the reason in
// brackets. When both are blank nothing stands between the colon and the bracket, hence the two
// spaces there. A command that succeeds without usable text, and a template without words, have
// messages of their own.
TEST_F(ASRTest, FailuresOfTheLocalCommand) {
  const struct {
    const char* label;
    std::string tmpl;
    std::vector<std::pair<std::string, std::string>> env;
    ::testing::Matcher<std::string> error;
    // Only the command that hangs runs under a short limit: the others
    // must be able to end however slowly a loaded machine starts them.
    bool hangs = false;
  } cases[] = {
      {"not installed",
       "no-such-asr {file}",
       {},
       AllOf(StartsWith("本地 ASR CLI 执行失败:  ("), HasSubstr("no-such-asr"))},
      {"stderr wins",
       "fake-asr {file}",
       {{"ORVI_FAKE_ASR_STDERR", " boom "},
        {"ORVI_FAKE_ASR_OUT", "out"},
        {"ORVI_FAKE_ASR_EXIT", "2"}},
       "本地 ASR CLI 执行失败: boom (exit status 2)"},
      {"stdout when stderr is blank",
       "fake-asr {file}",
       {{"ORVI_FAKE_ASR_OUT", "partial out\n"}, {"ORVI_FAKE_ASR_EXIT", "1"}},
       "本地 ASR CLI 执行失败: partial out (exit status 1)"},
      {"killed at the limit",
       "fake-asr {file}",
       {{"ORVI_FAKE_ASR_SLEEP_MS", "20000"}},
       "本地 ASR CLI 执行失败:  (signal: killed)",
       true},
      {"no text",
       "fake-asr {file}",
       {{"ORVI_FAKE_ASR_OUT", " \n--- x\n"}},
       "本地 ASR CLI 未输出任何文字"},
      {"empty template", R"( "" '' )", {}, "ASR CLI 模板为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // limits_ is kept from case to case, so the default has to be put back. The hanging command
    // sleeps 20000 ms and is killed after 300 ms.
    limits_.cli_short = c.hangs ? std::chrono::milliseconds(300) : Limits().cli_short;
    env_.clear();
    for (const auto& [name, value] : c.env) Env(name, value);
    settings_["asr_cli_cmd"] = c.tmpl;
    EXPECT_THAT(ErrorOf(), c.error);
    // The private folder must be removed after a failure as well, even when the command was
    // killed.
    EXPECT_THAT(Leftovers(), IsEmpty());
  }
}

TEST_F(ASRTest, ABlankTemplateMeansTheDefaultCommand) {
  // A blank setting counts as no setting. The default command is not on the search path, so the
  // failure reveals its name.
  settings_["asr_cli_cmd"] = " ";
  EXPECT_THAT(ErrorOf(), HasSubstr("whisper-zh"));
}

class ASRAPITest : public ASRTest {
 protected:
  orvi::testing::FakeTranscriptionServer api_;

  void SetUp() override {
    // The base sets the search path, which is needed here too, since a missing API key can lead to
    // the command. The settings are replaced as a whole, so no command is set, and the spaces
    // around address and key check that both are trimmed.
    ASRTest::SetUp();
    settings_ = {
        {"asr_mode", "api"}, {"asr_api_url", " " + api_.Url() + " "}, {"asr_api_key", " k-asr "}};
  }
};

TEST_F(ASRAPITest, TheRecordingIsPostedAsAForm) {
  EXPECT_EQ(Run("OggS-bytes", "audio/ogg;codecs=opus"), (Result{"fake transcript", "asr_api"}));

  auto requests = api_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& seen = requests[0];
  EXPECT_EQ(seen.Header("Authorization"), "Bearer k-asr");
  EXPECT_THAT(seen.Header("Content-Type"), StartsWith("multipart/form-data; boundary="));
  // With an Expect header a client may wait for the server's consent before it sends the body, so
  // none may be sent.
  EXPECT_EQ(seen.HeaderCount("Expect"), 0u);
  ASSERT_EQ(seen.files.count("file"), 1u);
  const auto& file = seen.files.find("file")->second;
  // The name is fixed but for the extension, which follows the hint. The content type stays the
  // general one even for a known audio type.
  EXPECT_EQ(file.filename, "voice.ogg");
  EXPECT_EQ(file.content_type, "application/octet-stream");
  EXPECT_EQ(file.content, "OggS-bytes");
  EXPECT_EQ(seen.files.find("model")->second.content, "whisper-1");
  EXPECT_EQ(seen.files.find("language")->second.content, "zh");
}

// With no key of its own, the transcription uses the chat key if both addresses are on the same
// server, then OPENAI_API_KEY, and otherwise counts as not configured. The first case sets both
// keys to show which goes first.
TEST_F(ASRAPITest, TheChatKeyIsSentOnlyToTheChatAPIsOwnServer) {
  const std::string url = api_.Url();  // http://127.0.0.1:<port>/v1/audio/transcriptions
  // Cuts the address before "/v1/" and adds "/v1", which gives another path on the same host and
  // port.
  const std::string same_server = url.substr(0, url.find("/v1/")) + "/v1";
  const struct {
    const char* label;
    std::string api_base_url;
    std::string env_key;  // OPENAI_API_KEY, "" for none
    std::string want;     // the Authorization header, or the failure
  } cases[] = {
      {"the chat API's own server", same_server, "k-env", "Bearer k-chat"},
      {"another company's host: the variable", "https://api.deepseek.com/v1", "k-env",
       "Bearer k-env"},
      {"another company's host and no variable", "https://api.deepseek.com/v1", "",
       "not configured"},
      {"the same host on another port", "http://127.0.0.1:1/v1", "", "not configured"},
      {"no chat API address", "", "", "not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env_.clear();
    if (!c.env_key.empty()) Env("OPENAI_API_KEY", c.env_key);
    // A key of spaces counts as no key, which opens the way to the other two.
    settings_["asr_api_key"] = " ";
    settings_["api_key"] = " k-chat ";
    settings_["api_base_url"] = c.api_base_url;
    const std::size_t before = api_.Requests().size();

    std::string got;
    try {
      Run();
      // The server keeps the requests of earlier cases, so this case's request is the one at the
      // old count. If none arrived, at() throws and the test fails.
      got = api_.Requests().at(before).Header("Authorization");
    } catch (const ASRError& e) {
      got = std::string(e.what()).starts_with("后端录音转写未配置") ? "not configured" : e.what();
    }

    EXPECT_EQ(got, c.want);
    // The status must come to the same decision as the real run, without sending anything.
    EXPECT_EQ(CheckStatus(settings_).APIConfigured, c.want != "not configured");
  }
}

TEST_F(ASRAPITest, TheOwnKeyAndTheModelAreSentWhereverTheAPIIs) {
  settings_["api_key"] = "k-chat";
  settings_["api_base_url"] = "https://api.deepseek.com/v1";
  settings_["asr_model"] = "small";
  Run();
  auto requests = api_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer k-asr");
  EXPECT_EQ(requests[0].files.find("model")->second.content, "small");
}

// Host names are compared without regard to case and a default port equals the one written out,
// but another scheme or port is another server. A name that only starts the same, or stands before
// an @, is not the host. An address without a scheme matches nothing, not even itself.
TEST(ASRHelpersTest, SameHostReadsTheAddressesAsURLs) {
  const struct {
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {"https://api.openai.com/v1", "https://api.openai.com/v1/audio/transcriptions", true},
      {"https://API.OpenAI.com/v1", "https://api.openai.com:443/v1/audio/transcriptions", true},
      {"https://api.deepseek.com/v1", "https://api.openai.com/v1/audio/transcriptions", false},
      {"https://api.openai.com.example.net/v1", "https://api.openai.com/v1", false},
      {"https://api.openai.com@example.net/v1", "https://api.openai.com/v1", false},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:9090/asr", false},
      {"http://localhost/v1", "https://localhost/v1", false},
      {"", "https://api.openai.com/v1", false},
      {"api.openai.com/v1", "api.openai.com/v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(sameHost(c.a, c.b), c.same);
    EXPECT_EQ(sameHost(c.b, c.a), c.same);
  }
}

TEST_F(ASRAPITest, FailuresOfTheAPI) {
  // 300 characters in two halves, so the cut is visible: the error keeps the first 200, which are
  // 150 of a and 50 of b.
  const std::string long_body = std::string(150, 'a') + std::string(150, 'b');
  const struct {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {401, long_body, "ASR API 返回 401: " + long_body.substr(0, 200)},
      {200, R"({"text":"  "})", "ASR 返回转写结果为空"},
      {200, "not json", "ASR 返回转写结果为空"},
      {200, R"({"text":5})", "ASR 返回转写结果为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    api_.Answer(c.status, c.body);
    EXPECT_EQ(ErrorOf(), c.error);
  }
}

// Only "api" in small letters puts the API first; any other mode shown here tries the command
// first. Either way the other back end steps in when the first is not usable, and the error comes
// only when neither is.
TEST_F(ASRAPITest, TheModeChoosesTheBackEnd) {
  const std::string not_configured =
      "后端录音转写未配置：请在「设置」中选择本地 CLI（如本机已装的 whisper-zh "
      "{file}）或填写 Whisper 兼容 API。";
  const struct {
    const char* label;
    store::Settings settings;
    std::string outcome;
  } cases[] = {
      {"api without a key, command found",
       {{"asr_mode", "api"}, {"asr_api_url", api_.Url()}, {"asr_cli_cmd", "fake-asr {file}"}},
       "asr_cli"},
      {"api without a key, no command",
       {{"asr_mode", "api"}, {"asr_api_url", api_.Url()}, {"asr_cli_cmd", "no-such-asr {file}"}},
       not_configured},
      {"API in capitals prefers the command",
       {{"asr_mode", "API"},
        {"asr_api_url", api_.Url()},
        {"asr_api_key", "k"},
        {"asr_cli_cmd", "fake-asr {file}"}},
       "asr_cli"},
      {"browser without the command uses the API",
       {{"asr_mode", "browser"}, {"asr_api_url", api_.Url()}, {"asr_api_key", "k"}},
       "asr_api"},
      {"nothing configured", {{"asr_cli_cmd", "no-such-asr"}}, not_configured},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    settings_ = c.settings;
    std::string outcome;
    try {
      // The outcome is the engine's name or the error text, so one column of the table covers
      // both.
      outcome = Run().Engine;
    } catch (const ASRError& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST_F(ASRAPITest, StatusReportsWhatIsUsable) {
  // A blank mode is reported as "browser". The quotes around the command are removed before it is
  // looked up, and the status gives its full path.
  settings_ = {{"asr_mode", " "}, {"asr_cli_cmd", "'fake-asr' {file}"}};
  Status found = CheckStatus(settings_);
  EXPECT_EQ(found, (Status{"browser", true, orvi::testing::FakeBinDir() + "/fake-asr", false}));

  settings_ = {{"asr_mode", "CLI"},
               {"asr_cli_cmd", "no-such-asr"},
               {"asr_api_url", api_.Url()},
               {"asr_api_key", "k"}};
  Status missing = CheckStatus(settings_);
  EXPECT_EQ(missing.Mode, "CLI");
  EXPECT_FALSE(missing.LocalCLIReady);
  EXPECT_TRUE(missing.APIConfigured);
  // The mode keeps its capitals, and the command's path is left out of the JSON when no command
  // was found.
  EXPECT_EQ(base::Dump(ToJson(missing)),
            R"({"mode":"CLI","localCliReady":false,"apiConfigured":true})");
}

}  // namespace
}  // namespace orvi::asr
