/*
 * Tests three text steps of the search one at a time on fixed inputs: ExtractRuneSnippet cuts out
 * the part shown around a match, CleanTextForSearch decides whether bytes count as text and folds
 * their white space, and UnescapeHTML decodes character references. In the first two, std::nullopt
 * means there is no result, which is not the same as an empty string.
 */
#include "mounts/search_text.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "mounts/html_unescape.h"

namespace orvi::mounts {
namespace {

// A text of `n` characters, "0123456789" repeated.
std::string filler(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

TEST(ExtractRuneSnippetTest, CutsAroundTheFirstMatchInCharacters) {
  // With the match at character 40, the cut keeps 28 characters before it and 56 after it, from 12
  // to 98 of 142, so both ends get "…". With the match at 10 nothing is cut off. In the trimmed
  // case the blank sits at 12, exactly where the cut starts.
  const struct {
    const char* label;
    std::string text;
    std::string query;
    std::optional<std::string> want;
  } cases[] = {
      {"a match at character 10 starts at the beginning", filler(10) + "目标" + filler(20), "目标",
       filler(10) + "目标" + filler(20)},
      {"a match at character 40 starts at character 12", filler(40) + "目标" + filler(100), "目标",
       "…" + filler(40).substr(12) + "目标" + filler(56) + "…"},
      {"text in its own case, matched without it", "Hello WORLD", "world", "Hello WORLD"},
      {"the cut is trimmed", filler(12) + " " + filler(27) + "x", "x", "…" + filler(27) + "x"},
      {"no match", "abc", "abd", std::nullopt},
      {"a query longer than the text", "ab", "abc", std::nullopt},
      {"empty query", "abc", "", std::nullopt},
      {"the first of two matches", "x1 x2", "x", "x1 x2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ExtractRuneSnippet(c.text, c.query), c.want);
  }
}

TEST(CleanTextForSearchTest, RefusesWhatIsNoTextAndFoldsWhiteSpace) {
  EXPECT_EQ(CleanTextForSearch(".md", ""), std::nullopt);
  EXPECT_EQ(CleanTextForSearch(".md", std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(CleanTextForSearch(".md", "caf\xe9"), std::nullopt);
  EXPECT_EQ(CleanTextForSearch(".md", "  a \t\n\r b  "), "a b");
  EXPECT_EQ(CleanTextForSearch(".md", " \n "), "") << "empty text is accepted";
  EXPECT_EQ(CleanTextForSearch(".md", "<b>&amp;</b>"), "<b>&amp;</b>") << "HTML rules are for HTML";
  EXPECT_EQ(CleanTextForSearch(".htm", "<b>a&amp;b</b>\n<i>c</i>"), "a&b c");
}

TEST(UnescapeHTMLTest, DecodesCharacterReferencesAsHtml5Does) {
  // "&hellip" is no legacy name and so needs its ";". &#x80; follows the windows-1252 mapping that
  // HTML5 prescribes. 1114112 is one past the last code point, U+10FFFF, and the very long number
  // must not wrap round to a valid one.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"&amp; &lt;b&gt; &quot;", "& <b> \""},
      {"&AMP &amp", "& &"},  // legacy names need no ";"
      {"&copy2026", "©2026"},
      {"&notit;", "¬it;"},  // the longest legacy name at the start counts
      {"&hellip; &hellip", "… &hellip"},
      {"&NotEqualTilde;", "\u2242\u0338"},  // two code points
      {"&#20013;&#x6587;&#X41;", "中文A"},
      {"&#65", "A"},
      {"&#x80; &#x9F;", "€ Ÿ"},
      {"&#0; &#xD800; &#1114112; &#99999999999999999999;", "\uFFFD \uFFFD \uFFFD \uFFFD"},
      {"&#; &#x; &# &", "&#; &#x; &# &"},
      {"&nosuch; a&b", "&nosuch; a&b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UnescapeHTML(c.in), c.want);
  }
}

}  // namespace
}  // namespace orvi::mounts
