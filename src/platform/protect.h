#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvi::platform {

// Per-user protection of secrets at rest: AES-256-GCM under a key kept in the
// user's configuration folder ($XDG_CONFIG_HOME/orvi/secret.key, by default
// ~/.config/orvi/secret.key), outside the data home folder. The key file is
// made on first use (folder 0700, file 0600) without races between processes.
// Thread-safe.

// Protecting a value failed (no key could be read or made, or encryption failed).
class ProtectError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// The marker that starts every protected value.
inline constexpr std::string_view kProtectedPrefix = "orvi-protected:v1:";

// True when `stored` carries the marker.
bool IsProtected(std::string_view stored);

// The protected form of `plain`: the marker and base64 of nonce, ciphertext and
// tag. An empty value stays empty. Throws ProtectError; never falls back to plain.
std::string Protect(std::string_view plain);

// The plain value of `stored`. A value without the marker was written before
// protection and is returned as it stands; a marked value that cannot be
// decrypted (another user's key, damage) reads as empty.
std::string Unprotect(std::string_view stored);

}  // namespace orvi::platform
