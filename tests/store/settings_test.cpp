/*
 * Checks the settings map: its defaults, what UpdateSettings writes, and what GetSettings,
 * GetSettingsOf and the small accessors read. Most tests write through UpdateSettings and then
 * compare two views of a key, the map a caller gets and the raw text in the table. The views
 * differ for secrets, which are protected in the table and opened on reading. An update is all or
 * nothing, which two tests show by making one key of a pair fail.
 */
#include "store/settings.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/protect.h"
#include "store_fixture.h"

namespace orvi::store {
namespace {

class SettingsTest : public StoreTest {
 protected:
  // Reads the raw column, so a secret appears in its protected form. A key without a row also
  // gives "", as Scalar does for an empty result.
  std::string StoredValue(const std::string& key) {
    return Scalar("SELECT value FROM settings WHERE key = ?", {key});
  }
};

TEST_F(SettingsTest, NewDatabaseReadsExactlyTheDefaults) {
  // The number is pinned, so adding or removing a default means changing it here too.
  EXPECT_EQ(DefaultSettings().size(), 44u);
  EXPECT_EQ(GetSettings(*store_), DefaultSettings());
}

TEST_F(SettingsTest, DefaultAddressesHaveTheirFixedPaths) {
  const Settings& d = DefaultSettings();
  // The scheme and the path are checked and the host is left open.
  EXPECT_TRUE(d.at("api_base_url").starts_with("https://"));
  EXPECT_TRUE(d.at("api_base_url").ends_with("/compatible-mode/v1"));
  EXPECT_TRUE(d.at("asr_api_url").starts_with("https://"));
  EXPECT_TRUE(d.at("asr_api_url").ends_with("/v1/audio/transcriptions"));
}

TEST_F(SettingsTest, ValuesAreStoredExactlyAsGiven) {
  // An empty value is a value: the row keeps "" and wins over the default. Nothing is trimmed on
  // writing; trimming is left to TrimmedSetting on reading.
  const struct {
    const char* label;
    std::string value;
  } cases[] = {
      {"empty text does not bring the default back", ""},
      {"surrounding blanks are kept", "  Max  "},
      {"multibyte text", "小助手"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(UpdateSettings(*store_, {{"bot_name", c.value}}).at("bot_name"), c.value);
    EXPECT_EQ(StoredValue("bot_name"), c.value);
  }
}

TEST_F(SettingsTest, UnknownKeyIsDroppedButAnOldRowIsStillRead) {
  // Written by SQL, because UpdateSettings drops a key it does not know.
  Exec("INSERT INTO settings VALUES('retired_key', 'kept')");
  Settings got = UpdateSettings(*store_, {{"no_such_key", "x"}});
  EXPECT_FALSE(got.contains("no_such_key"));
  // The table is checked as well as the returned map, so the unknown key was not merely hidden on
  // reading.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM settings WHERE key = 'no_such_key'"), 0);
  EXPECT_EQ(got.at("retired_key"), "kept");
}

TEST_F(SettingsTest, FailedUpdateStoresNothing) {
  // "bot_name" is written first (key order), then "ui_theme" fails.
  Exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON settings WHEN NEW.key = 'ui_theme' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(UpdateSettings(*store_, {{"bot_name", "Max"}, {"ui_theme", "dark"}}), StoreError);
  // This is the default again, so the first write was rolled back with the failed one.
  EXPECT_EQ(GetSettings(*store_).at("bot_name"), "Orvi");
}

TEST_F(SettingsTest, SecretsAreProtectedAtRestAndReadInPlain) {
  for (const char* key : {"api_key", "asr_api_key", "bridge_secret"}) {
    SCOPED_TRACE(key);
    // The value contains the key's name, so the three secrets differ and one cannot pass for
    // another.
    const std::string secret = std::string("sk-") + key + "-0123456789";
    EXPECT_EQ(UpdateSettings(*store_, {{key, secret}}).at(key), secret);
    std::string stored = StoredValue(key);
    // Searches for the secret anywhere in the stored text, so a marker put in front of the plain
    // value would fail too.
    EXPECT_EQ(stored.find(secret), std::string::npos);
    EXPECT_TRUE(platform::IsProtected(stored));
    EXPECT_EQ(GetSettings(*store_).at(key), secret);
  }
}

TEST_F(SettingsTest, NamedSettingsReadAsTheWholeMapReadsThem) {
  UpdateSettings(*store_, {{"api_key", "sk-named"}, {"bot_name", "Max"}});
  Exec("INSERT INTO settings(key, value) VALUES('old_row', 'kept')");
  const std::vector<std::string_view> keys = {"api_key", "bot_name", "ui_theme", "old_row",
                                              "no_such_key"};
  const Settings all = GetSettings(*store_);
  Settings want;
  for (const std::string_view key : keys) {
    // A key that the whole map lacks is left out and does not become an empty entry, which is what
    // GetSettingsOf must do as well.
    if (auto it = all.find(std::string(key)); it != all.end()) want.insert(*it);
  }
  EXPECT_EQ(GetSettingsOf(*store_, keys), want);
  // Five keys are asked for and no_such_key is absent, which leaves four. Without this check two
  // empty maps would also compare equal.
  EXPECT_EQ(want.size(), 4u);
  EXPECT_EQ(want.at("api_key"), "sk-named") << "a secret is opened";
}

TEST_F(SettingsTest, EmptySecretIsStoredEmpty) {
  // A secret is stored first, so the next update really clears one.
  UpdateSettings(*store_, {{"api_key", "sk-1"}});
  UpdateSettings(*store_, {{"api_key", ""}});
  // The raw column is empty, so clearing a secret does not store a protected form of the empty
  // text.
  EXPECT_EQ(StoredValue("api_key"), "");
  EXPECT_EQ(GetSettings(*store_).at("api_key"), "");
}

TEST_F(SettingsTest, LegacyPlainSecretIsReadAndProtectedAtItsNextWrite) {
  // UPDATE works here because a new database already has a row for this key; it puts plain text
  // where a protected value normally is.
  Exec("UPDATE settings SET value = 'sk-legacy' WHERE key = 'api_key'");
  EXPECT_EQ(GetSettings(*store_).at("api_key"), "sk-legacy");

  Settings all = GetSettings(*store_);
  UpdateSettings(*store_, all);  // the settings page saves the whole map back
  // Saving the map back unchanged is enough to turn the plain row into a protected one.
  EXPECT_TRUE(platform::IsProtected(StoredValue("api_key")));
  EXPECT_EQ(GetSettings(*store_).at("api_key"), "sk-legacy");
}

TEST_F(SettingsTest, SecretThatCannotBeProtectedIsNotWrittenInPlain) {
  // A damaged key file: protection fails, and nothing of the update stays.
  std::filesystem::create_directories(home_.config_home() + "/orvi");
  // Must be in place before the update, which needs the key to protect the secret.
  std::ofstream(home_.config_home() + "/orvi/secret.key") << "short";
  EXPECT_ANY_THROW(UpdateSettings(*store_, {{"bot_name", "Max"}, {"api_key", "sk-plain"}}));
  // There is no fallback to plain text, and bot_name keeps its default, so the valid half of the
  // update is not stored either.
  EXPECT_EQ(StoredValue("api_key"), "");
  EXPECT_EQ(StoredValue("bot_name"), "Orvi");
}

TEST(SettingAccessorTest, ReadsAsTheSwitchRulesSay) {
  const Settings s = {{"on", "true"},
                      {"off", "false"},
                      {"odd", "False"},
                      {"blank", ""},
                      {"spaced", "\u3000 x \u00a0"}};
  // In this table "false" alone turns SwitchOn off, so blank, missing and "False" read as on.
  // SwitchOptedIn is the strict opposite: "true" alone counts. Choosing the wrong one flips the
  // meaning of a missing key.
  const struct {
    const char* key;
    bool switch_on;
    bool opted_in;
    const char* trimmed;
  } cases[] = {
      {"on", true, true, "true"}, {"off", false, false, "false"}, {"odd", true, false, "False"},
      {"blank", true, false, ""}, {"missing", true, false, ""},   {"spaced", true, false, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(SwitchOn(s, c.key), c.switch_on);
    EXPECT_EQ(SwitchOptedIn(s, c.key), c.opted_in);
    EXPECT_EQ(TrimmedSetting(s, c.key), c.trimmed);
  }
  // Setting returns the text untrimmed, and a missing key reads as "" without an exception.
  EXPECT_EQ(Setting(s, "spaced"), "\u3000 x \u00a0");
  EXPECT_EQ(Setting(s, "missing"), "");
}

}  // namespace
}  // namespace orvi::store
