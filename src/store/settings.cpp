/*
 * Reads and writes the settings table as a map of texts laid over built-in defaults. Reads share
 * one kept copy of the stored rows, in which secrets stay as stored; they are opened on the way
 * out, into the caller's own map. Writes accept built-in keys, protect non-empty secrets and
 * commit as one transaction before the settings are read again. The small helpers interpret a
 * value from such a map without touching the database.
 */
#include "store/settings.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/text.h"
#include "platform/protect.h"
#include "store/kept_reads.h"
#include "store/store.h"

namespace orvi::store {

// Also the list of keys that UpdateSettings accepts: a setting without an entry here is dropped on
// writing, so a new one needs its default added first.
const Settings& DefaultSettings() {
  static const Settings kDefaults = {
      {"ai_provider", "agy"},
      {"agy_bin", "agy"},
      {"agy_model", ""},
      {"agy_effort", ""},
      {"cli_bin", ""},
      {"cli_model", ""},
      {"dsh_profile", "headless"},
      {"api_base_url", "https://dashscope.aliyuncs.com/compatible-mode/v1"},
      {"api_key", ""},
      {"api_model", "qwen-plus"},
      {"auto_apply_ai", "false"},
      {"asr_mode", "browser"},
      {"asr_api_url", "https://api.openai.com/v1/audio/transcriptions"},
      {"asr_api_key", ""},
      {"asr_model", "whisper-1"},
      {"asr_cli_cmd", "whisper-zh {file}"},
      {"proactive_enabled", "true"},
      {"morning_remind_time", "08:30"},
      {"weekly_remind_time", "16:30"},
      {"stale_days", "3"},
      {"macos_notify", "true"},
      {"bridge_auto_start", "true"},
      {"bridge_dir", ""},
      {"bridge_port", "8790"},
      {"bridge_secret", ""},
      {"bridge_auto_apply", "true"},
      {"channel_push_enabled", "true"},
      {"channel_push_target", "all"},
      {"bot_name", "Orvi"},
      {"owner_name", "Ilvo"},
      {"bot_avatar_preset", "aria"},
      {"bot_avatar_data", ""},
      {"bot_style", "chief_of_staff"},
      {"bot_persona", ""},
      {"ui_lang", "auto"},
      {"ui_theme", "light"},
      {"custom_sectors", ""},
      {"onboarding_completed", "false"},
      {"feishu_mcp_oauth_at", ""},
      {"feishu_mcp_oauth_app_id", ""},
      {"feishu_mcp_oauth_port", "3000"},
      {"auto_update_check", "true"},
      {"anonymous_telemetry", "true"},
      {"anon_install_id", ""},
  };
  return kDefaults;
}

// The result refers into `settings` or to a static empty text, so the map must outlive it; do not
// keep the reference from a temporary map.
const std::string& Setting(const Settings& settings, const std::string& key) {
  static const std::string kEmpty;
  const auto it = settings.find(key);
  return it == settings.end() ? kEmpty : it->second;
}

std::string TrimmedSetting(const Settings& settings, const std::string& key) {
  return base::TrimSpace(Setting(settings, key));
}

// The comparison is exact, so a missing key, empty text, "0" and "False" all count as on.
bool SwitchOn(const Settings& settings, const std::string& key) {
  return Setting(settings, key) != "false";
}

// The opposite default: a missing key, empty text, "1" and "True" all count as off.
bool SwitchOptedIn(const Settings& settings, const std::string& key) {
  return Setting(settings, key) == "true";
}

// Decides both what is protected on writing and what is opened on reading. A key added here gets
// both treatments.
bool IsSecretSetting(const std::string& key) {
  return key == "api_key" || key == "asr_api_key" || key == "bridge_secret";
}

namespace {

// The defaults overlaid by every stored row, the secret values as stored.
Settings readStoredSettings(Store& store) {
  Settings settings = DefaultSettings();
  try {
    auto conn = store.Lock();
    SQLite::Statement query(conn.db(), "SELECT key, value FROM settings");
    while (query.executeStep()) {
      // Assignment replaces a default and also adds rows whose key is not built in.
      settings[query.getColumn(0).getString()] = query.getColumn(1).getString();
    }
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return settings;
}

}  // namespace

Settings GetSettings(Store& store) {
  // The stored text is kept until the database changes; the secrets are
  // opened on every read, as they depend on the key file as well. (A value
  // that is not protected, a default included, opens as itself.)
  Settings settings =
      store.Kept().stored_settings.Get(store, [&] { return readStoredSettings(store); });
  // Changes this function's own copy, so the opened secrets do not end up in the kept one.
  for (auto& [key, value] : settings) {
    if (IsSecretSetting(key)) value = platform::Unprotect(value);
  }
  return settings;
}

Settings GetSettingsOf(Store& store, std::span<const std::string_view> keys) {
  // Shares the kept map instead of copying it; the pointer keeps it alive while the wanted keys
  // are picked out.
  const std::shared_ptr<const Settings> stored =
      store.Kept().stored_settings.Share(store, [&] { return readStoredSettings(store); });
  Settings settings;
  for (const std::string_view key : keys) {
    const auto it = stored->find(std::string(key));
    if (it == stored->end()) continue;
    // A key named twice in `keys` appears once in the result, as emplace leaves an existing entry
    // alone.
    settings.emplace(it->first,
                     IsSecretSetting(it->first) ? platform::Unprotect(it->second) : it->second);
  }
  return settings;
}

Settings UpdateSettings(Store& store, const Settings& values) {
  try {
    auto txn = store.Begin();
    SQLite::Statement upsert(txn.db(),
                             "INSERT INTO settings(key, value) VALUES(?, ?) "
                             "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    for (const auto& [key, value] : values) {
      if (!DefaultSettings().contains(key)) continue;
      upsert.bind(1, key);
      // An empty secret is stored as plain empty text, which is how a caller clears it.
      if (IsSecretSetting(key) && !value.empty()) {
        upsert.bind(2, platform::Protect(value));
      } else {
        upsert.bind(2, value);
      }
      upsert.exec();
      upsert.reset();
    }
    // Leaving the block earlier, for instance when Protect throws on the third key, undoes the
    // keys already written.
    txn.Commit();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);  // the transaction has rolled back
  }
  return GetSettings(store);
}

}  // namespace orvi::store
