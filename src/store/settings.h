#pragma once

#include <map>
#include <string>

namespace orvi::store {

class Store;

// Setting key to text value. What GetSettings returns holds every built-in key.
using Settings = std::map<std::string, std::string>;

// The 44 built-in keys and their defaults.
const Settings& DefaultSettings();

// True for the settings kept protected at rest (api_key, asr_api_key, bridge_secret).
bool IsSecretSetting(const std::string& key);

// Every built-in key with its default, overlaid by every stored row (rows
// whose key is not built in are included); secret values in plain text.
// Throws StoreError.
Settings GetSettings(Store& store);

// Stores each built-in key of `values` exactly as given, empty text included
// (a non-empty secret protected), and drops other keys; all or nothing.
// Returns GetSettings() read after the commit. Throws StoreError, or
// platform::ProtectError when a secret cannot be protected.
Settings UpdateSettings(Store& store, const Settings& values);

}  // namespace orvi::store
