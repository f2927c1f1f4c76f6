/*
 * Holds the streaming writer JsonText to the text that Dump gives for the same value, byte for
 * byte, with Dump serving as the reference. Strings are compared first, over exhaustive short
 * inputs and at shifting positions in longer ones, together with the sizes QuotedSize predicts.
 * The later tests drive the writer call by call through nested values, take a Mark and rewind to
 * it, and splice shared text. The order of calls matters there, because the writer derives its
 * commas from it.
 */
#include "base/json_text.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace orvi::base {
namespace {

// What JsonText writes for one string, with or without markup escaping.
std::string written(const std::string& s, JsonText::Markup markup = JsonText::Markup::Keep) {
  std::string out;
  // The writer appends to the string it was given, so the text remains after this temporary writer
  // is gone.
  JsonText(out, markup).String(s);
  return out;
}

// Dump's form with "<", ">" and "&" escaped afterwards, as the service's
// replies have always been written.
std::string dumpedWithMarkupEscaped(const Json& value) {
  std::string out;
  // Escaping after the dump is enough: in JSON these three characters occur just inside strings,
  // and the bytes of a multi-byte UTF-8 character are all 0x80 or above.
  for (const char c : Dump(value)) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

// A failed ASSERT leaves this helper but not the calling test, so the loops go on. PrintToString
// makes unprintable bytes readable in the message.
void expectSameAsDump(const std::string& s) {
  ASSERT_EQ(written(s), Dump(Json(s))) << ::testing::PrintToString(s);
  ASSERT_EQ(written(s, JsonText::Markup::Escape), dumpedWithMarkupEscaped(Json(s)))
      << ::testing::PrintToString(s);
}

TEST(JsonTextTest, EveryStringOfOneOrTwoBytesIsWrittenAsDumpWritesIt) {
  // Every control, quote, backslash, markup byte, and every well-formed or
  // broken start of a multi-byte sequence, alone and in pairs.
  for (int a = 0; a < 256; ++a) {
    expectSameAsDump(std::string(1, static_cast<char>(a)));
    // The counters are int because an unsigned char never reaches 256 and the loop would not end.
    // This covers 256 single bytes and 65,536 pairs.
    for (int b = 0; b < 256; ++b) {
      // Braces make a string of these two characters, where parentheses would take the first one
      // as a count.
      expectSameAsDump(std::string{static_cast<char>(a), static_cast<char>(b)});
    }
  }
}

TEST(JsonTextTest, LongerSequencesAreKeptOrReplacedAsDumpDoes) {
  // The bytes where three- and four-byte sequences change from well-formed
  // to broken (overlong forms, surrogates, beyond U+10FFFF, cut short).
  const std::vector<unsigned char> edges = {0x00, 0x22, 0x3C, 0x5C, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                            0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED,
                                            0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  // 26 edge bytes give 17,576 triples, and each is tried alone and with three endings, 70,304
  // strings in all.
  for (unsigned char a : edges) {
    for (unsigned char b : edges) {
      for (unsigned char c : edges) {
        const std::string three{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        expectSameAsDump(three);
        // 0x80 and 0xBF are the lowest and highest continuation bytes, and 0x41 is a plain letter
        // that cuts a sequence short. F4 8F BF BF is thus still valid, while F4 90 80 80 is past
        // the last code point.
        for (unsigned char d : {0x80, 0xBF, 0x41}) {
          expectSameAsDump(three + static_cast<char>(d));
        }
      }
    }
  }
  expectSameAsDump("事项 <v2> & 复盘\n\t\"引用\" \\ 😀 \xE4\xB8");
}

TEST(JsonTextTest, EveryByteIsSeenWhereverItStandsInALongString) {
  // Sizing passes over several bytes at a time: each byte value, and a
  // well-formed and a broken sequence, at every place of a longer string.
  const std::string plain = "abcdefghijklmnopqrstuvwx";
  for (std::size_t at = 0; at < plain.size(); ++at) {
    for (int b = 0; b < 256; ++b) {
      std::string s = plain;
      s[at] = static_cast<char>(b);
      expectSameAsDump(s);
      // A lone byte from 0x80 up makes the string ill-formed, and sizes are compared for
      // well-formed text alone.
      if (b < 0x80) {
        EXPECT_EQ(JsonText::QuotedSize(s), written(s).size());
        EXPECT_EQ(JsonText::QuotedSize(s, JsonText::Markup::Escape),
                  written(s, JsonText::Markup::Escape).size());
      }
    }
    // The second sequence is the first one without its last byte. Both are inserted, not written
    // over a letter, so the text after them shifts.
    for (const std::string& sequence : {std::string("复"), std::string("\xE5\xA4")}) {
      expectSameAsDump(plain.substr(0, at) + sequence + plain.substr(at));
    }
    // An escape right after a multi-byte character must still be counted: 24 letters, 3 bytes, 2
    // for the escaped quote and 2 for the outer quotes make 31.
    const std::string wide = plain.substr(0, at) + "复\"" + plain.substr(at);
    EXPECT_EQ(JsonText::QuotedSize(wide), written(wide).size());
  }
}

TEST(JsonTextTest, QuotedSizeIsWhatAWellFormedStringTakes) {
  std::string controls;
  // Five of these 32 bytes have two-character escapes and 27 take six, so the quoted size is 2 +
  // 10 + 162 = 174.
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  for (const std::string& s : {std::string(), std::string("abc"), controls,
                               std::string("事项 <v2> & 复盘\n\t\"引用\" \\ 😀\x7F")}) {
    SCOPED_TRACE(::testing::PrintToString(s));
    EXPECT_EQ(JsonText::QuotedSize(s), written(s).size());
    EXPECT_EQ(JsonText::QuotedSize(s, JsonText::Markup::Escape),
              written(s, JsonText::Markup::Escape).size());
  }
}

TEST(JsonTextTest, NestedValuesGetTheirCommasAndMatchDump) {
  Json tree = Json::object();
  tree["id"] = 7;
  // The smallest 64-bit number is written as a difference because its digits without the sign do
  // not fit a long long.
  tree["neg"] = -9223372036854775807LL - 1;
  tree["ok"] = true;
  tree["none"] = nullptr;
  // The empty object and array check that closing a container with nothing in it still leads to a
  // comma before the next element.
  tree["list"] = Json::array({Json::object(), Json::array(), "a<b", 0, false});
  // This part goes through Value in one call, so it carries the hard cases: broken UTF-8 and
  // markup in member names, and numbers at the ends of their range.
  tree["map"] = {{"k\xFF", "v"},
                 {"n", {{"deep", Json::array({1, 2})}}},
                 {"<numbers>", Json::array({18446744073709551615ULL, 0.1, -2.5e-300, 1e300})},
                 {"empty", Json::object()}};

  std::string text;
  JsonText out(text, JsonText::Markup::Escape);
  // The calls follow the tree above in the same order. None of them mentions a comma or colon, so
  // those have to come from the writer.
  out.BeginObject();
  out.Key("id");
  out.Int(7);
  out.Key("neg");
  out.Int(-9223372036854775807LL - 1);
  out.Key("ok");
  out.Bool(true);
  out.Key("none");
  out.Null();
  out.Key("list");
  out.BeginArray();
  out.BeginObject();
  out.EndObject();
  out.BeginArray();
  out.EndArray();
  out.String("a<b");
  out.Int(0);
  out.Bool(false);
  out.EndArray();
  out.Key("map");
  out.Value(tree["map"]);
  out.EndObject();

  EXPECT_EQ(text, dumpedWithMarkupEscaped(tree));
}

TEST(JsonTextTest, AValueThatFailedHalfWayIsRewoundWithItsComma) {
  std::string text;
  JsonText out(text);
  out.BeginObject();
  out.Key("a");
  out.Int(1);
  out.Key("list");
  // The mark is taken after the key, so rewinding keeps "list" and its colon and a value is still
  // due.
  const JsonText::Mark mark = out.Here();
  out.BeginArray();
  out.String("half");
  out.Int(2);
  // Cutting the text is not enough: the array must no longer count as open, and the comma state
  // must be as it was at the mark, or null would be written as a third element.
  out.Rewind(mark);
  out.Null();
  out.Key("b");
  out.Bool(false);
  out.EndObject();
  EXPECT_EQ(text, R"({"a":1,"list":null,"b":false})");
}

// The whole text of a writer that spliced: its own text with each splice's
// text put in at its place.
std::string joined(const std::string& text, const std::vector<JsonText::Splice>& splices) {
  std::string whole;
  std::size_t from = 0;
  for (const JsonText::Splice& splice : splices) {
    // The offsets count in the writer's own text and must not fall, since the difference is
    // unsigned. In the test below they are 9, right after "tasks" and its colon, and 32, after
    // "again" and its colon.
    whole.append(text, from, splice.at - from);
    whole += *splice.json;
    from = splice.at;
  }
  // Adds what follows the last splice, or the whole text when there was none.
  whole.append(text, from);
  return whole;
}

TEST(JsonTextTest, ASharedTextIsSplicedWhereACopyWouldStandAndRewoundWithIt) {
  const auto list = std::make_shared<const std::string>(R"([{"id":"t_1"}])");
  // One sequence of calls drives both writers, so a difference in the result can come from
  // splicing alone.
  const auto write = [&](JsonText& out) {
    out.BeginObject();
    out.Key("tasks");
    out.Shared(list);
    out.Key("failed");
    const JsonText::Mark mark = out.Here();
    out.BeginArray();
    out.Shared(list);
    // This has to take back the second splice along with the text, which is why two are left below
    // and not three.
    out.Rewind(mark);
    out.Null();
    out.Key("again");
    out.Shared(list);
    out.EndObject();
  };
  std::string copied;
  // Without SpliceInto, Shared copies the text in place, which gives the reference result.
  JsonText plain(copied);
  write(plain);
  EXPECT_EQ(copied, R"({"tasks":[{"id":"t_1"}],"failed":null,"again":[{"id":"t_1"}]})");

  std::string text;
  std::vector<JsonText::Splice> splices;
  JsonText spliced(text);
  spliced.SpliceInto(splices);
  write(spliced);
  ASSERT_EQ(splices.size(), 2u);
  // Compares the pointers, so the splice must refer to the very same string and not to an equal
  // copy.
  EXPECT_EQ(splices[0].json, list);
  EXPECT_EQ(text.find("t_1"), std::string::npos);
  EXPECT_EQ(joined(text, splices), copied);
}

}  // namespace
}  // namespace orvi::base
