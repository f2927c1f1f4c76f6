#include "base/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace orvi::base {
namespace {

// U+FFFD as a string literal, so that tables join literals instead of strings.
#define U_FFFD "\xEF\xBF\xBD"

// ---- IsSpace / TrimSpace ------------------------------------------------------

TEST(IsSpaceTest, MatchesTheUnicodeWhiteSpaceProperty) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(IsSpace(static_cast<char32_t>(c)), u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0)
        << "U+" << std::hex << c;
  }
  EXPECT_FALSE(IsSpace(0x110000));
}

TEST(IsSpaceTest, KnownCodePoints) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                     0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(IsSpace(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Zero-width space, byte order mark, "a", NUL, U+180E (no longer white space).
  for (char32_t c : {0x200B, 0xFEFF, 0x61, 0x00, 0x180E, 0x200C}) {
    EXPECT_FALSE(IsSpace(c)) << std::hex << static_cast<unsigned>(c);
  }
}

struct TrimCase {
  std::string in;
  std::string want;
};

TEST(TrimSpaceTest, Table) {
  const std::vector<TrimCase> cases = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {"  abc  ", "abc"},
      {"\t\n\v\f\r abc \r\n", "abc"},
      {"\u3000hello\u3000", "hello"},                  // ideographic space
      {"\u00A0a b\u00A0", "a b"},                      // no-break space, inner blank kept
      {"\u2028x\u2029", "x"},                          // line and paragraph separators
      {"\u3000\u00A0 \u2028", ""},                     // only white space
      {" a \u3000 b ", "a \u3000 b"},                  // inner white space kept
      {"\u2003\u202F\u205F\u1680中文\u3000", "中文"},  // more Unicode blanks
      {"\xC2\x85x\xC2\x85", "x"},                      // U+0085 next line
      {"\x85x", "\x85x"},                              // a stray byte 0x85 is not U+0085
      {"\u200Bx\u200B", "\u200Bx\u200B"},              // zero-width space is not white space
      {"\uFEFFx", "\uFEFFx"},                          // nor is the byte order mark
      {" \xFF ", "\xFF"},                              // invalid bytes are kept
      {"\xE3\x80 x", "\xE3\x80 x"},                    // a cut U+3000 is not white space
      {" 你好，世界 ", "你好，世界"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << "input: " << c.in;
    EXPECT_EQ(IsBlank(c.in), c.want.empty()) << "input: " << c.in;
  }
}

// ---- Case mapping ---------------------------------------------------------------

struct CaseCase {
  std::string in;
  std::string want;
};

TEST(ToLowerTest, Table) {
  const std::vector<CaseCase> cases = {
      {"", ""},
      {"HELLO World 123", "hello world 123"},
      {"ÀÉÎÕÜÇÑ", "àéîõüçñ"},
      {"ΑΒΓΔ ΣΊΣΥΦΟΣ", "αβγδ σίσυφοσ"},  // simple mapping: no final sigma
      {"ПРИВЕТ Мир", "привет мир"},
      {"你好世界", "你好世界"},  // CJK has no case
      {"日本語のテキスト", "日本語のテキスト"},
      {"ＡＢＣ", "ａｂｃ"},          // full-width Latin
      {"ẞ", "ß"},                    // capital sharp s
      {"İ", "i"},                    // simple mapping of U+0130
      {"\U00010400", "\U00010428"},  // Deseret: a four-byte sequence
      {"😀 OK", "😀 ok"},
      {"A\xFF"
       "B",
       "a\xFF"
       "b"},  // invalid bytes are kept
      {"\xE4\xB8"
       "A",
       "\xE4\xB8"
       "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.want) << "input: " << c.in;
  }
}

TEST(ToUpperTest, Table) {
  const std::vector<CaseCase> cases = {
      {"hello World", "HELLO WORLD"},
      {"straße", "STRAßE"},  // simple mapping: ß stays
      {"αβγ σίσυφος", "ΑΒΓ ΣΊΣΥΦΟΣ"},
      {"привет", "ПРИВЕТ"},
      {"你好", "你好"},
      {"a\xFF"
       "b",
       "A\xFF"
       "B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUpper(c.in), c.want) << "input: " << c.in;
  }
}

struct FoldCase {
  std::string a;
  std::string b;
  bool want;
};

TEST(EqualFoldTest, Table) {
  const std::vector<FoldCase> cases = {
      {"", "", true},
      {"Hello", "hELLO", true},
      {"Hello", "Hello!", false},
      {"abc", "abd", false},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ", true},
      {"ПРИВЕТ", "привет", true},
      {"中文", "中文", true},
      {"中文", "中午", false},
      {"ＡＢＣ", "ａｂｃ", true},
      {"ＡＢＣ", "abc", false},
      {"a\xFF", "A\xFF", true},
      {"a\xFF", "a\xFE", false},
      {"a\xFF", "a" U_FFFD, false},  // a stray byte is not the replacement character
      {"straße", "STRASSE", false},  // no full case folding
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
    EXPECT_EQ(EqualFold(c.a, c.b), ToLower(c.a) == ToLower(c.b)) << c.a << " vs " << c.b;
  }
}

TEST(AsciiTest, LowerAndFold) {
  EXPECT_EQ(AsciiLower("Content-TYPE: ÄB"), "content-type: Äb");
  EXPECT_EQ(AsciiLower(""), "");
  EXPECT_TRUE(EqualFoldAscii("Content-Type", "content-type"));
  EXPECT_TRUE(EqualFoldAscii("", ""));
  EXPECT_FALSE(EqualFoldAscii("Ä", "ä"));
  EXPECT_FALSE(EqualFoldAscii("abc", "abcd"));
  EXPECT_FALSE(EqualFoldAscii("[", "{"));  // 0x5B and 0x7B differ by 0x20 but are not letters
}

TEST(AffixTest, StartsAndEndsWith) {
  EXPECT_TRUE(StartsWith("orvi-task", "orvi"));
  EXPECT_TRUE(StartsWith("orvi", ""));
  EXPECT_FALSE(StartsWith("or", "orvi"));
  EXPECT_TRUE(EndsWith("notes.txt", ".txt"));
  EXPECT_TRUE(EndsWith("中文", "文"));
  EXPECT_FALSE(EndsWith("txt", "notes.txt"));
}

// ---- Counting and cutting -----------------------------------------------------------

struct CountCase {
  std::string in;
  std::size_t want;
};

TEST(RuneCountTest, Table) {
  const std::vector<CountCase> cases = {
      {"", 0},
      {"abc", 3},
      {"中文字", 3},
      {"héllo", 5},
      {"😀", 1},
      {"你好，世界！", 6},
      {"\xFF", 1},
      {"\xE4\xB8\xAD\xE6\x96", 3},  // 中 and a sequence cut after two bytes
      {"\xE6\x96\x87\xE5", 2},      // 文 and a lone lead byte
      {"\xC0\xAF", 2},              // overlong '/'
      {"\xE0\x80\xAF", 3},          // overlong in three bytes
      {"\xED\xA0\x80", 3},          // a surrogate
      {"\xF4\x90\x80\x80", 4},      // above U+10FFFF
      {"\x80\x80", 2},              // stray continuation bytes
      {"\xEF\xBF\xBD", 1},          // a real U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuneCount(c.in), c.want) << "input: " << c.in;
  }
}

struct CutCase {
  std::string in;
  std::size_t n;
  std::string want;
};

TEST(TruncateRunesTest, Table) {
  const std::vector<CutCase> cases = {
      {"中文字符", 2, "中文"},
      {"中文字符", 4, "中文字符"},
      {"中文", 5, "中文"},
      {"abc", 0, ""},
      {"", 3, ""},
      {"a中b文", 3, "a中b"},
      {"😀x", 1, "😀"},
      {"a\xFF中", 2, "a\xFF"},
      {"\xE4\xB8\xAD\xE6\x96\xE6\x96\x87", 2, "\xE4\xB8\xAD\xE6"},  // 中, cut 文, 文
      {"\xE4\xB8\xAD\xE6\x96\xE6\x96\x87", 4, "\xE4\xB8\xAD\xE6\x96\xE6\x96\x87"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateRunes(c.in, c.n), c.want) << "input: " << c.in << " n=" << c.n;
    EXPECT_LE(RuneCount(TruncateRunes(c.in, c.n)), c.n);
  }
}

TEST(TruncateBytesTest, Table) {
  const std::vector<CutCase> cases = {
      {"中文", 6, "中文"},
      {"中文", 5, "中"},
      {"中文", 4, "中"},
      {"中文", 3, "中"},
      {"中文", 2, ""},
      {"中文", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 10, "abc"},
      {"a😀", 4, "a"},
      {"a😀", 5, "a😀"},
      {"a\xFF\xFE", 2, "a\xFF"},
      {"\xE4\xB8\xAD\xE6\x96", 4, "\xE4\xB8\xAD\xE6"},  // a broken sequence is bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateBytes(c.in, c.n), c.want) << "input: " << c.in << " n=" << c.n;
  }
}

TEST(TruncateTest, ChineseTextAtEveryLength) {
  const std::string text = "今天下午三点开会，记得带上笔记本。";
  const std::size_t runes = RuneCount(text);
  ASSERT_EQ(runes, 17u);
  for (std::size_t n = 0; n <= runes + 1; ++n) {
    const std::string cut = TruncateRunes(text, n);
    EXPECT_EQ(RuneCount(cut), std::min(n, runes));
    EXPECT_EQ(ToValidUTF8(cut), cut) << n;
    EXPECT_TRUE(text.starts_with(cut));
  }
  for (std::size_t b = 0; b <= text.size(); ++b) {
    const std::string cut = TruncateBytes(text, b);
    EXPECT_EQ(cut.size(), b / 3 * 3) << b;
    EXPECT_EQ(ToValidUTF8(cut), cut) << b;
  }
}

// ---- Validity --------------------------------------------------------------------------

TEST(ToValidUTF8Test, Table) {
  const std::vector<CaseCase> cases = {
      {"", ""},
      {"abc", "abc"},
      {"中文 😀", "中文 😀"},
      {U_FFFD, U_FFFD},
      {"\xFF", U_FFFD},
      {"\x80", U_FFFD},
      {"a\xFF"
       "b",
       "a" U_FFFD "b"},
      {"\xC0\xAF", U_FFFD U_FFFD},  // overlong, two bytes
      {"\xC1\xBF", U_FFFD U_FFFD},
      {"\xE0\x80\xAF", U_FFFD U_FFFD U_FFFD},             // overlong, three bytes
      {"\xF0\x80\x80\xAF", U_FFFD U_FFFD U_FFFD U_FFFD},  // overlong, four bytes
      {"\xED\xA0\x80", U_FFFD U_FFFD U_FFFD},             // surrogate U+D800
      {"\xED\xBF\xBF", U_FFFD U_FFFD U_FFFD},             // surrogate U+DFFF
      {"\xF4\x90\x80\x80", U_FFFD U_FFFD U_FFFD U_FFFD},  // U+110000
      {"\xF5\x80\x80\x80", U_FFFD U_FFFD U_FFFD U_FFFD},
      {"\xF8\x88\x80\x80\x80", U_FFFD U_FFFD U_FFFD U_FFFD U_FFFD},  // old five-byte form
      {"\xE4\xB8\xAD\xE6\x96", "中" U_FFFD U_FFFD},                  // cut at the end
      {"a\xE6\x96"
       "b",
       "a" U_FFFD U_FFFD "b"},                   // cut in the middle
      {"\xF0\x9F\x98", U_FFFD U_FFFD U_FFFD},    // cut emoji
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},          // U+D7FF is fine
      {"\xEE\x80\x80", "\xEE\x80\x80"},          // U+E000 is fine
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF is fine
      {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},  // U+10000 is fine
  };
  for (const auto& c : cases) {
    const std::string got = ToValidUTF8(c.in);
    EXPECT_EQ(got, c.want) << "input: " << c.in;
    EXPECT_EQ(ToValidUTF8(got), got);            // the result is valid
    EXPECT_EQ(RuneCount(got), RuneCount(c.in));  // one U+FFFD per invalid byte
  }
}

// True when ICU's decoder finds `s` well-formed, and the number of code points.
bool IcuValid(const std::string& s, std::size_t& count) {
  count = 0;
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < len) {
    UChar32 c = 0;
    U8_NEXT(p, i, len, c);
    if (c < 0) return false;
    ++count;
  }
  return true;
}

void CheckAgainstIcu(const std::string& s) {
  std::size_t count = 0;
  const bool valid = IcuValid(s, count);
  const bool ours = ToValidUTF8(s) == s;
  ASSERT_EQ(ours, valid) << "bytes: " << ::testing::PrintToString(s);
  if (valid) {
    ASSERT_EQ(RuneCount(s), count) << ::testing::PrintToString(s);
  }
}

TEST(ToValidUTF8Test, AgreesWithIcuOnTwoAndThreeByteTexts) {
  std::string s(2, '\0');
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      s[0] = static_cast<char>(a);
      s[1] = static_cast<char>(b);
      CheckAgainstIcu(s);
    }
  }
  // Every lead and second byte; the third at the edges of the byte classes.
  const int thirds[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                        0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xFF};
  s.assign(3, '\0');
  for (int a = 0; a < 0x100; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c : thirds) {
        s[0] = static_cast<char>(a);
        s[1] = static_cast<char>(b);
        s[2] = static_cast<char>(c);
        CheckAgainstIcu(s);
      }
    }
  }
}

TEST(ToValidUTF8Test, AgreesWithIcuOnFourByteLeads) {
  std::string s(4, '\0');
  const int tails[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0xBF, 0xC0, 0xF0};
  for (int a = 0xE0; a < 0x100; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c : tails) {
        for (int d : tails) {
          s[0] = static_cast<char>(a);
          s[1] = static_cast<char>(b);
          s[2] = static_cast<char>(c);
          s[3] = static_cast<char>(d);
          CheckAgainstIcu(s);
        }
      }
    }
  }
}

// ---- Decoding and encoding ----------------------------------------------------------------

TEST(RuneTest, EveryCodePointRoundTrips) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    AppendRune(s, c);
    std::size_t pos = 0;
    ASSERT_EQ(DecodeRune(s, pos), c);
    ASSERT_EQ(pos, s.size());
    ASSERT_EQ(s.size(), c < 0x80 ? 1u : c < 0x800 ? 2u : c < 0x10000 ? 3u : 4u);
  }
}

TEST(RuneTest, AppendRuneReplacesWhatIsNoCodePoint) {
  for (char32_t c :
       {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string s = "x";
    AppendRune(s, c);
    EXPECT_EQ(s, "x" U_FFFD);
  }
}

TEST(RuneTest, DecodeWalksTextAndInvalidBytes) {
  const std::string s = "a中\xFF😀\xE6\x96";
  std::size_t pos = 0;
  EXPECT_EQ(DecodeRune(s, pos), U'a');
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(DecodeRune(s, pos), U'中');
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(DecodeRune(s, pos), char32_t{0xFFFD});
  EXPECT_EQ(pos, 5u);
  EXPECT_EQ(DecodeRune(s, pos), U'😀');
  EXPECT_EQ(pos, 9u);
  EXPECT_EQ(DecodeRune(s, pos), char32_t{0xFFFD});
  EXPECT_EQ(pos, 10u);
  EXPECT_EQ(DecodeRune(s, pos), char32_t{0xFFFD});
  EXPECT_EQ(pos, 11u);
  EXPECT_EQ(pos, s.size());
  // At the end there is nothing to take.
  EXPECT_EQ(DecodeRune(s, pos), char32_t{0xFFFD});
  EXPECT_EQ(pos, s.size());
}

}  // namespace
}  // namespace orvi::base
