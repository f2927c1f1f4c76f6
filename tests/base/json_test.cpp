/*
 * Checks the JSON helpers against literal text, mostly by exact comparison of what comes back. The
 * Dump tests build values in code, and most of the others get theirs from Parse, so a break in
 * Parse shows up far beyond its own tests. TryParse has to agree with Parse on what is refused,
 * FindMember and PresenceOf share one rule for matching names, and StringList is all or nothing.
 * The tests share no state and can run in any order.
 */
#include "base/json.h"

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace orvi::base {
namespace {

// Checked at compile time, so losing the base class breaks the build instead of a test run.
static_assert(std::is_base_of_v<orvi::Error, JsonError>);

// U+FFFD as a string literal, so that tables join literals instead of strings.
#define U_FFFD "\xEF\xBF\xBD"

// ---- Dump -----------------------------------------------------------------------

TEST(DumpTest, CompactAndOrdered) {
  Json j;
  j["zeta"] = 1;
  j["alpha"] = "x";
  j["list"] = Json::array({1, true, nullptr});
  EXPECT_EQ(Dump(j), R"({"zeta":1,"alpha":"x","list":[1,true,null]})");
  EXPECT_EQ(Dump(Json::object()), "{}");
  EXPECT_EQ(Dump(Json()), "null");
}

TEST(DumpTest, Indented) {
  // In nlohmann's library, braces whose elements are all pairs starting with a string make an
  // object. Json::array keeps the one-element list an array.
  Json j = {{"a", 1}, {"b", Json::array({2})}};
  EXPECT_EQ(Dump(j, 2), "{\n  \"a\": 1,\n  \"b\": [\n    2\n  ]\n}");
  // An indent of 0 is not the compact form: the line breaks and the space after the colon stay,
  // and just the leading spaces go.
  EXPECT_EQ(Dump(j, 0), "{\n\"a\": 1,\n\"b\": [\n2\n]\n}");
}

TEST(DumpTest, KeepsNonAsciiAsUTF8) {
  EXPECT_EQ(Dump(Json("中文 Ελληνικά 😀")), "\"中文 Ελληνικά 😀\"");
  EXPECT_EQ(Dump(Json({{"名字", "小明"}})), R"({"名字":"小明"})");
  // Tab and quote have two-character escapes. The byte 0x01 has none, so it takes the
  // six-character form.
  EXPECT_EQ(Dump(Json("tab\tquote\"\x01")), "\"tab\\tquote\\\"\\u0001\"");
}

// One string to dump and the exact text expected, surrounding quotes included.
struct DumpCase {
  std::string in;
  std::string want;
};

// Some literals are split because a hex escape swallows all hex digits after it, and the b would
// become part of it. The number of U+FFFD follows the maximal parts: E6 96 is a proper start of a
// character and gives one, while ED cannot be followed by A0, so ED A0 80 gives three.
TEST(DumpTest, InvalidUTF8BecomesReplacementCharacter) {
  // nlohmann's replace handler puts one U+FFFD for each maximal invalid part.
  const std::vector<DumpCase> cases = {
      {"a\xFF"
       "b",
       "\"a" U_FFFD "b\""},
      {"\xFF\xFE", "\"" U_FFFD U_FFFD "\""},
      {"\xE4\xB8\xAD\xE6\x96", "\"中" U_FFFD "\""},  // cut at the end
      {"a\xE6\x96"
       "b",
       "\"a" U_FFFD "b\""},                              // cut in the middle
      {"\xC0\xAF", "\"" U_FFFD U_FFFD "\""},             // overlong
      {"\xED\xA0\x80", "\"" U_FFFD U_FFFD U_FFFD "\""},  // surrogate
  };
  for (const auto& c : cases) {
    std::string got;
    // The library's default handler throws on invalid UTF-8. If that came back, got would stay
    // empty and the loop would still go on to the next case.
    EXPECT_NO_THROW(got = Dump(Json(c.in)));
    EXPECT_EQ(got, c.want);
  }
  // In member names as well.
  Json j;
  j["k\xFF"] = "v\xFF";
  EXPECT_EQ(Dump(j), "{\"k" U_FFFD "\":\"v" U_FFFD "\"}");
  // And what Dump writes is JSON again.
  EXPECT_EQ(Parse(Dump(j))["k" U_FFFD], "v" U_FFFD);
}

// ---- Parse and TryParse -----------------------------------------------------------

TEST(ParseTest, ReadsJsonInOrder) {
  const Json j = Parse(R"({"b":1,"a":[true,null,"中文"],"c":{"d":1.5}})");
  ASSERT_TRUE(j.is_object());
  // Comparing the text checks the order too, since a sorting map would put "a" before "b".
  EXPECT_EQ(Dump(j), R"({"b":1,"a":[true,null,"中文"],"c":{"d":1.5}})");
  EXPECT_EQ(j["a"][2], "中文");
  EXPECT_EQ(Parse("  42 "), 42);
  EXPECT_EQ(Parse("\"\\u4e2d\""), "中");
}

TEST(ParseTest, RefusesWhatIsNotJson) {
  const std::vector<std::string> cases = {
      "",
      "   ",
      "{",
      R"({"a":})",
      R"({"a":1,})",
      "[1,2",
      "1 2",
      "nul",
      "{'a':1}",
      "\"a\xFF\"",  // invalid UTF-8 inside a string
      "// comment\n1",
      "\"\\ud800\"",  // a lone surrogate escape
  };
  // Both functions must refuse the same inputs, one with an exception and the other with an empty
  // optional.
  for (const auto& text : cases) {
    EXPECT_THROW(Parse(text), JsonError) << text;
    EXPECT_FALSE(TryParse(text).has_value()) << text;
  }
}

TEST(ParseTest, ErrorNamesTheInput) {
  try {
    Parse("{\"task\": oops}");
    // FAIL returns from the test, so the long input below is not tried if this one is accepted.
    FAIL() << "no exception";
  } catch (const JsonError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("{\"task\": oops}"), std::string::npos) << what;
    EXPECT_NE(what.find("JSON"), std::string::npos) << what;
  }
  // A long input is shortened, invalid UTF-8 in it is made valid.
  try {
    // The input is 501 bytes, so a message under 300 bytes cannot hold all of it.
    Parse(std::string(500, 'x') + "\xFF");
    FAIL() << "no exception";
  } catch (const JsonError& e) {
    const std::string what = e.what();
    EXPECT_LT(what.size(), 300u) << what;
    EXPECT_EQ(what.find('\xFF'), std::string::npos);
  }
}

TEST(ParseTest, NestingLimit) {
  // Gives depth arrays inside one another, so 512 is the last depth accepted and 513 the first one
  // refused.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(Parse(nested(512)));
  EXPECT_TRUE(TryParse(nested(512)).has_value());
  EXPECT_THROW(Parse(nested(513)), JsonError);
  EXPECT_FALSE(TryParse(nested(513)).has_value());
  // Deep enough to exhaust the stack of a parser that recurses without a limit. It has to end in
  // the ordinary exception.
  EXPECT_THROW(Parse(nested(200000)), JsonError);
  // Brackets inside strings are text, escaped quotes included.
  const std::string in_string = "[\"\\\"" + std::string(2000, '[') + "\"]";
  const auto j = TryParse(in_string);
  ASSERT_TRUE(j.has_value());
  // 2001 is the unescaped quote plus 2000 brackets. A depth count that took the escaped quote for
  // the end of the string would see 2001 open arrays and refuse the text.
  EXPECT_EQ((*j)[0].get<std::string>().size(), 2001u);
  // Objects count as well.
  std::string objects;
  // 600 objects are over the limit of 512 without a single array.
  for (int i = 0; i < 600; ++i) objects += "{\"a\":";
  objects += "1" + std::string(600, '}');
  EXPECT_THROW(Parse(objects), JsonError);
}

TEST(TryParseTest, ValidText) {
  const auto j = TryParse(R"({"a":[1,2]})");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["a"][1], 2);
  // A parsed null is a value, so the optional is filled; an empty optional means that the text was
  // refused.
  const auto null = TryParse("null");
  ASSERT_TRUE(null.has_value());
  EXPECT_TRUE(null->is_null());
}

// ---- Members ----------------------------------------------------------------------

TEST(FindMemberTest, IgnoresCaseAndTakesTheLastMatch) {
  const Json j = Parse(R"({"Name":1,"name":2,"NAME":3,"other":4})");
  const Json* m = FindMember(j, "name");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(*m, 3);
  EXPECT_EQ(*FindMember(j, "nAmE"), 3);
  EXPECT_EQ(*FindMember(j, "OTHER"), 4);

  const Json k = Parse(R"({"NAME":1,"name":2})");
  EXPECT_EQ(*FindMember(k, "NAME"), 2);  // last in order, not the exact one

  // The whole name has to match: neither a shorter nor a longer one will do, and an empty name
  // finds just a member whose name is empty.
  EXPECT_EQ(FindMember(j, "nam"), nullptr);
  EXPECT_EQ(FindMember(j, "names"), nullptr);
  EXPECT_EQ(FindMember(j, ""), nullptr);
  // The parsed temporary lives until the end of the full expression, so the pointer into it can
  // still be read here.
  EXPECT_EQ(*FindMember(Parse(R"({"":7})"), ""), 7);
}

TEST(FindMemberTest, UnicodeNames) {
  // Case folding has to reach Greek, Cyrillic and accented Latin, which comparing ASCII letters
  // alone would miss.
  const Json j = Parse(R"({"ΌΝΟΜΑ":"greek","ИМЯ":"cyrillic","名字":"cjk","ÉTAT":"latin"})");
  EXPECT_EQ(*FindMember(j, "όνομα"), "greek");
  EXPECT_EQ(*FindMember(j, "имя"), "cyrillic");
  EXPECT_EQ(*FindMember(j, "名字"), "cjk");
  EXPECT_EQ(*FindMember(j, "état"), "latin");
  EXPECT_EQ(FindMember(j, "etat"), nullptr);  // accents matter
}

TEST(FindMemberTest, NotAnObject) {
  // The last text holds a matching object inside an array, which must not be searched.
  for (const char* text : {"[1,2]", "\"name\"", "null", "3", "true", "[{\"name\":1}]"}) {
    EXPECT_EQ(FindMember(Parse(text), "name"), nullptr) << text;
  }
}

TEST(FindMemberTest, PointsIntoTheObject) {
  const Json j = Parse(R"({"list":[1,2,3]})");
  const Json* m = FindMember(j, "LIST");
  ASSERT_NE(m, nullptr);
  // Equal addresses show that no copy is made, so the pointer is good for no longer than j.
  EXPECT_EQ(m, &j["list"]);
}

// A JSON text, the name looked up in it and the state expected.
struct PresenceCase {
  std::string json;
  std::string name;
  Presence want;
};

TEST(PresenceOfTest, ThreeStates) {
  // Values such as false, "" and [] count as present; just a JSON null gives Null. A value that is
  // no object has no members, so the answer is Missing.
  const std::vector<PresenceCase> cases = {
      {R"({"a":null,"b":0})", "a", Presence::Null},
      {R"({"a":null,"b":0})", "b", Presence::Present},
      {R"({"a":null,"b":0})", "c", Presence::Missing},
      {R"({"a":null,"b":0})", "A", Presence::Null},
      {R"({"a":false})", "a", Presence::Present},
      {R"({"a":""})", "a", Presence::Present},
      {R"({"a":[]})", "a", Presence::Present},
      {R"({"x":1,"X":null})", "x", Presence::Null},  // the last match decides
      {R"({"x":null,"X":1})", "x", Presence::Present},
      {R"({})", "a", Presence::Missing},
      {R"([{"a":1}])", "a", Presence::Missing},
      {R"(null)", "a", Presence::Missing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PresenceOf(Parse(c.json), c.name), c.want) << c.json << " " << c.name;
  }
}

// ---- StringList ---------------------------------------------------------------------

TEST(StringListTest, Table) {
  using List = std::vector<std::string>;
  EXPECT_EQ(StringList(Parse(R"(["a","中文",""])")), List({"a", "中文", ""}));
  // An empty array is a valid empty list, which callers can tell from the nullopt of a refused
  // value.
  EXPECT_EQ(StringList(Parse("[]")), List());
  // One element that is not a string refuses the whole list; it is neither skipped nor converted.
  EXPECT_EQ(StringList(Parse(R"(["a",1])")), std::nullopt);
  EXPECT_EQ(StringList(Parse(R"(["a",null])")), std::nullopt);
  EXPECT_EQ(StringList(Parse(R"([["a"]])")), std::nullopt);
  EXPECT_EQ(StringList(Parse(R"("a")")), std::nullopt);
  EXPECT_EQ(StringList(Parse("null")), std::nullopt);
  EXPECT_EQ(StringList(Parse(R"({"a":"b"})")), std::nullopt);
}

}  // namespace
}  // namespace orvi::base
