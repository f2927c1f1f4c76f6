#pragma once

#include "base/json.h"
#include "store/settings.h"

namespace orvi::server {

// The settings as the browser may see them: every key with its text, except
// that "api_key", "asr_api_key" and "bridge_secret" are blank, plus
// "api_key_set", "asr_api_key_set" and "bridge_secret_set", each true when
// the trimmed stored value is not empty. Keys in byte order.
base::Json maskSettings(const store::Settings& settings);

}  // namespace orvi::server
