#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace orvi::store {

class Store;

// Setting key to text value. What GetSettings returns holds every built-in key.
using Settings = std::map<std::string, std::string>;

// The 44 built-in keys and their defaults.
const Settings& DefaultSettings();

// The one way settings are read: the stored text of `key` as it stands, or
// "" when the map has no such key.
const std::string& Setting(const Settings& settings, const std::string& key);

// Setting() trimmed of Unicode white space; a value that trims to nothing is
// "", which readers take as "use the default".
std::string TrimmedSetting(const Settings& settings, const std::string& key);

// A switch that is on unless its stored text is exactly "false"
// (proactive_enabled, macos_notify, bridge_auto_start, ...).
bool SwitchOn(const Settings& settings, const std::string& key);

// A switch that is off unless its stored text is exactly "true" (auto_apply_ai).
bool SwitchOptedIn(const Settings& settings, const std::string& key);

// True for the settings kept protected at rest (api_key, asr_api_key, bridge_secret).
bool IsSecretSetting(const std::string& key);

// Every built-in key with its default, overlaid by every stored row (rows
// whose key is not built in are included); secret values in plain text.
// Throws StoreError.
Settings GetSettings(Store& store);

// The settings named by `keys` as GetSettings gives them, without the
// others: only these secrets are opened. A key that GetSettings would not
// list is left out. Throws StoreError.
Settings GetSettingsOf(Store& store, std::span<const std::string_view> keys);

// Stores each built-in key of `values` exactly as given, empty text included
// (a non-empty secret protected), and drops other keys; all or nothing.
// Returns GetSettings() read after the commit. Throws StoreError, or
// platform::ProtectError when a secret cannot be protected.
Settings UpdateSettings(Store& store, const Settings& values);

}  // namespace orvi::store
