/*
 * Checks how Telegram settings and push state are normalised, read from disk and written back.
 * Each test has its own scratch folder and starts with the three Telegram environment variables
 * unset, so a value from the developer's shell cannot leak in. A test then sets variables or
 * writes raw text, calls the loader and compares fields. Encoded output is compared as exact text,
 * so the order of the keys counts too.
 */
#include "channels/telegram/telegram_config.h"

#include <fstream>

#include <gtest/gtest.h>

#include "channels/channel_files.h"
#include "support/temp_home.h"

namespace orvi::channels::telegram {
namespace {

using orvi::testing::ScopedEnv;
using orvi::testing::TempDir;

class TelegramConfigTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Built from dir_, so dir_ has to stay declared above it.
  std::string path_ = dir_.Sub("config.json");
  ScopedEnv token_{"TELEGRAM_BOT_TOKEN", std::nullopt};
  ScopedEnv allowed_{"TELEGRAM_ALLOWED_USER_IDS", std::nullopt};
  ScopedEnv base_{"TELEGRAM_API_BASE", std::nullopt};

  // Replaces earlier contents; the temporary stream closes with the statement, so the text is on
  // disk before the next load.
  void write(const std::string& text) { std::ofstream(path_) << text; }
};

TEST_F(TelegramConfigTest, BasesLoseBlanksAndTrailingSlashes) {
  const struct {
    const char* given;
    std::string want;
  } cases[] = {
      {"http://127.0.0.1:8081 ", "http://127.0.0.1:8081"},
      {"http://127.0.0.1:8081///", "http://127.0.0.1:8081"},
      {"  ", std::string(kPublicAPIBase)},
      {"", std::string(kPublicAPIBase)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(NormalizeTelegramAPIBase(c.given), c.want);
  }
}

TEST_F(TelegramConfigTest, WithoutAFileTheEnvironmentConfiguresAndEnables) {
  ScopedEnv token("TELEGRAM_BOT_TOKEN", "  123:abc  ");
  // Comma, semicolon and line break all separate ids, and the repeated 2 is kept once, giving 1,
  // 2, 3.
  ScopedEnv allowed("TELEGRAM_ALLOWED_USER_IDS", "1, 2;2\n3");
  ScopedEnv base("TELEGRAM_API_BASE", "http://127.0.0.1:9/");

  const TelegramConfig config = LoadConfig(path_);

  EXPECT_EQ(config.bot_token, "123:abc");
  EXPECT_EQ(config.allowed_user_ids, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(config.api_base, "http://127.0.0.1:9");
  EXPECT_TRUE(config.enabled);
}

TEST_F(TelegramConfigTest, AStoredFileWinsOverTheEnvironment) {
  ScopedEnv token("TELEGRAM_BOT_TOKEN", "from-env");
  write(R"({"bot_token":"stored","enabled":false})");

  const TelegramConfig config = LoadConfig(path_);

  EXPECT_EQ(config.bot_token, "stored");
  EXPECT_FALSE(config.enabled);
  EXPECT_EQ(config.api_base, kPublicAPIBase);
}

TEST_F(TelegramConfigTest, ABrokenFileFallsBackToTheEnvironment) {
  ScopedEnv token("TELEGRAM_BOT_TOKEN", "from-env");
  // Bad syntax, a wrong value type and a top level that is no object.
  for (const char* broken : {"{not json", R"({"bot_token":7})", R"(["a"])"}) {
    SCOPED_TRACE(broken);
    write(broken);
    EXPECT_EQ(LoadConfig(path_).bot_token, "from-env");
  }
}

TEST_F(TelegramConfigTest, FilesLeaveOutEmptyOptionalKeys) {
  EXPECT_EQ(EncodeConfig({.bot_token = "t"}).dump(), R"({"bot_token":"t","enabled":false})");
  EXPECT_EQ(EncodeConfig({"t", "http://b", {"1"}, "orvi_bot", 42, true}).dump(),
            R"({"bot_token":"t","api_base":"http://b","allowed_user_ids":["1"],)"
            R"("bot_username":"orvi_bot","bot_id":42,"enabled":true})");
  // Unlike the config, push state writes its zero and empty values.
  EXPECT_EQ(EncodePushState({}).dump(),
            R"({"last_chat_id":0,"last_user_id":"","last_offset":0,"updated_at":""})");
}

TEST_F(TelegramConfigTest, PushStateRoundTripsAndABrokenOneIsEmpty) {
  const TelegramPushState state{-100, "7", 12, "2026-01-02T03:04:05Z"};
  WriteChannelFile(dir_.Sub("state.json"), EncodePushState(state));
  EXPECT_EQ(LoadPushState(dir_.Sub("state.json")), state);

  // One field of the wrong type voids the whole state.
  std::ofstream(dir_.Sub("state.json")) << R"({"last_chat_id":"x"})";
  EXPECT_EQ(LoadPushState(dir_.Sub("state.json")), TelegramPushState{});
}

}  // namespace
}  // namespace orvi::channels::telegram
