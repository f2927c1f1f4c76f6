#include "channels/config_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "channels/patterns.h"

namespace orvi::channels {
namespace {

using Items = std::vector<std::string>;

TEST(ConfigTextTest, IdListsSplitAtEverySeparatorAndDropRepeats) {
  const struct {
    const char* text;
    Items items;
  } cases[] = {
      {"1, 2;2\n3", {"1", "2", "3"}},
      {"U1\tU2 U1,,;U3", {"U1", "U2", "U3"}},
      {" a\r\n b\r", {"a", "b"}},  // a carriage return is trimmed, not split at
      {"a\rb", {"a\rb"}},
      {"\u3000ou_1\u3000, ou_2", {"ou_1", "ou_2"}},
      {"", {}},
      {" ,;\n\t ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseCSVStrings(c.text), c.items);
  }
}

TEST(ConfigTextTest, TokensShowOnlyTheirEnds) {
  const struct {
    const char* token;
    const char* shown;
  } cases[] = {
      {"12345678901", "123456***8901"},
      {"  xoxb-1234-5678-abcdef  ", "xoxb-1***cdef"},
      {"1234567890", "***"},
      {"a", "***"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(MaskToken(c.token), c.shown);
  }
}

TEST(ConfigTextTest, TheSharedPatternsCompileAndMatchWhatTheyAreFor) {
  const struct {
    const re2::RE2& pattern;
    const char* match;
    const char* miss;
  } cases[] = {
      {FeishuMentionPattern(), "@_user_12", "@_user_"},
      {BulletPattern(), "\n  ● item", "text • mid"},
      {BlankLinesPattern(), "a\n\n\nb", "a\n\nb"},
      {SlackMentionPattern(), "hi <@U0ABC123>", "<@u0abc>"},
      {WeChatUserIDPattern(), "ilvo_2-x", "ilvo 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern.pattern());
    ASSERT_TRUE(c.pattern.ok()) << c.pattern.error();
    EXPECT_TRUE(re2::RE2::PartialMatch(c.match, c.pattern));
    EXPECT_FALSE(re2::RE2::PartialMatch(c.miss, c.pattern));
  }
  EXPECT_FALSE(re2::RE2::PartialMatch(std::string(65, 'a'), WeChatUserIDPattern()));
}

}  // namespace
}  // namespace orvi::channels
