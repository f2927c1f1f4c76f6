#include "orvi/flags.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvi::cli {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// One flag of each kind, bound to the fixture's variables, messages captured.
class FlagSetTest : public ::testing::Test {
 protected:
  std::ostringstream err_;
  FlagSet flags_{"web", err_};
  std::string host_;
  int port_ = 0;
  bool all_ = false;
  std::string note_;

  void SetUp() override {
    flags_.Text("host", &host_, "127.0.0.1", "监听地址");
    flags_.Int("port", &port_, 3789, "监听端口");
    flags_.Switch("all", &all_, "包含已完成事项");
    flags_.Text("n", &note_, "", "备注");
  }
};

TEST_F(FlagSetTest, UsageListsFlagsInNameOrderWithTypesAndNonEmptyDefaults) {
  EXPECT_EQ(flags_.Usage(),
            "Usage of web:\n"
            "  -all\n    \t包含已完成事项\n"
            "  -host string\n    \t监听地址 (default \"127.0.0.1\")\n"
            "  -n string\n    \t备注\n"
            "  -port int\n    \t监听端口 (default 3789)\n");
}

TEST_F(FlagSetTest, OneLetterSwitchKeepsItsTextOnTheFlagLine) {
  bool yes = false;
  FlagSet flags("do", err_);
  flags.Switch("y", &yes, "直接写入");
  EXPECT_EQ(flags.Usage(), "Usage of do:\n  -y\t直接写入\n");
}

TEST_F(FlagSetTest, AcceptedFormsSetValuesAndLeaveTheRest) {
  const struct {
    const char* label;
    std::vector<std::string> args;
    std::string host;
    int port;
    bool all;
    std::vector<std::string> rest;
  } cases[] = {
      {"nothing keeps defaults", {}, "127.0.0.1", 3789, false, {}},
      {"one dash, value next", {"-host", "0.0.0.0"}, "0.0.0.0", 3789, false, {}},
      {"two dashes, value next", {"--port", "3790"}, "127.0.0.1", 3790, false, {}},
      {"one dash with =", {"-port=3791"}, "127.0.0.1", 3791, false, {}},
      {"two dashes with =", {"--host=a=b"}, "a=b", 3789, false, {}},
      {"= with nothing gives empty text", {"-host="}, "", 3789, false, {}},
      {"value that looks like a flag is taken", {"-host", "-x"}, "-x", 3789, false, {}},
      {"later value wins", {"-port", "1", "-port", "2"}, "127.0.0.1", 2, false, {}},
      {"hex", {"-port", "0x10"}, "127.0.0.1", 16, false, {}},
      {"0o octal", {"-port=0o17"}, "127.0.0.1", 15, false, {}},
      {"binary", {"-port=0b101"}, "127.0.0.1", 5, false, {}},
      {"leading zero is octal", {"-port=017"}, "127.0.0.1", 15, false, {}},
      {"underscore between digits", {"-port=3_790"}, "127.0.0.1", 3790, false, {}},
      {"negative", {"-port=-5"}, "127.0.0.1", -5, false, {}},
      {"switch alone", {"-all"}, "127.0.0.1", 3789, true, {}},
      {"switch takes no next word", {"--all", "false"}, "127.0.0.1", 3789, true, {"false"}},
      {"switch =false", {"-all=false"}, "127.0.0.1", 3789, false, {}},
      {"switch =T", {"-all=T"}, "127.0.0.1", 3789, true, {}},
      {"stops at first non-flag",
       {"-all", "买牛奶", "-port", "1"},
       "127.0.0.1",
       3789,
       true,
       {"买牛奶", "-port", "1"}},
      {"flag after the title stays in the words",
       {"标题", "-q", "q1"},
       "127.0.0.1",
       3789,
       false,
       {"标题", "-q", "q1"}},
      {"-- ends flags and is dropped", {"--", "-all"}, "127.0.0.1", 3789, false, {"-all"}},
      {"only the first -- is dropped", {"--", "--"}, "127.0.0.1", 3789, false, {"--"}},
      {"lone dash is a word", {"-", "-all"}, "127.0.0.1", 3789, false, {"-", "-all"}},
      {"empty word is a word", {"", "-all"}, "127.0.0.1", 3789, false, {"", "-all"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::ostringstream err;
    std::string host;
    int port = 0;
    bool all = false;
    FlagSet flags("web", err);
    flags.Text("host", &host, "127.0.0.1", "监听地址");
    flags.Int("port", &port, 3789, "监听端口");
    flags.Switch("all", &all, "包含已完成事项");

    FlagParse parsed = flags.Parse(c.args);

    ASSERT_TRUE(parsed.ok()) << err.str();
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(all, c.all);
    EXPECT_THAT(parsed.args, ElementsAreArray(c.rest));
    EXPECT_THAT(err.str(), IsEmpty());
  }
}

TEST_F(FlagSetTest, RefusedFormsPrintTheMessageAndUsageWithStatusTwo) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port=1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
      {{"-port=0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port=1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port=99999999999"}, "invalid value \"99999999999\" for flag -port: value out of range"},
      {{"-host"}, "flag needs an argument: -host"},
      {{"-all", "--port"}, "flag needs an argument: -port"},
      {{"-all=maybe"}, "invalid boolean value \"maybe\" for -all: parse error"},
      {{"---all"}, "bad flag syntax: ---all"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    err_.str("");

    FlagParse parsed = flags_.Parse(c.args);

    EXPECT_EQ(parsed.exit_status, 2);
    EXPECT_EQ(err_.str(), c.message + "\n" + flags_.Usage());
  }
}

TEST_F(FlagSetTest, HelpRequestPrintsOnlyTheUsageWithStatusZero) {
  for (const char* word : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(word);
    err_.str("");

    FlagParse parsed = flags_.Parse({"-all", word, "-nope"});

    EXPECT_EQ(parsed.exit_status, 0);
    EXPECT_EQ(err_.str(), flags_.Usage());
  }
}

TEST_F(FlagSetTest, HelpAfterTheFirstWordIsPartOfTheWords) {
  FlagParse parsed = flags_.Parse({"hello", "-h"});

  ASSERT_TRUE(parsed.ok());
  EXPECT_THAT(parsed.args, ElementsAreArray({"hello", "-h"}));
  EXPECT_THAT(err_.str(), IsEmpty());
}

TEST_F(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  bool help = false;
  flags_.Switch("help", &help, "帮助");

  FlagParse parsed = flags_.Parse({"-help"});

  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(help);
  EXPECT_THAT(err_.str(), IsEmpty());
}

}  // namespace
}  // namespace orvi::cli
