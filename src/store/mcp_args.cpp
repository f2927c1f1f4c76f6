/*
 * Hides the secret values in a command's argument list and later puts the stored ones back into a
 * list that returns with "***" in their place. Masking and restoring walk a list the same way: a
 * sensitive flag with an argument after it claims that argument as its value and both are passed
 * over, otherwise the argument is tried as "flag=value". The two walks must go on pairing alike,
 * or a "***" written by one would not be found by the other.
 */
#include "store/mcp_args.h"

#include <map>
#include <optional>

#include "base/text.h"

namespace orvi::store {
namespace {

std::string flagKey(std::string_view flag) {
  return base::ToLower(base::TrimSpace(flag));
}

bool isSensitiveKey(const std::string& key) {
  return key == "-s" || key == "--app-secret" || key == "--secret" || key == "--password" ||
         key == "--token" || key == "--api-key";
}

// "flag=value" with a sensitive flag: the flag's key and the position of the
// first "=".
struct Joined {
  std::string key;
  std::size_t eq;
};

// The key ends at the first "=", so the value may hold more of them: "--token=a=b" gives the key
// "--token" and eq 7, which leaves "a=b" as the value.
std::optional<Joined> joinedSecret(std::string_view arg) {
  const std::size_t eq = arg.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string key = flagKey(arg.substr(0, eq));
  if (!isSensitiveKey(key)) return std::nullopt;
  return Joined{std::move(key), eq};
}

bool isBlank(std::string_view s) {
  return base::TrimSpace(s).empty();
}

bool isMasked(std::string_view s) {
  return base::TrimSpace(s) == kMaskedValue;
}

}  // namespace

bool IsSensitiveFlag(std::string_view arg) {
  return isSensitiveKey(flagKey(arg));
}

std::vector<std::string> MaskSensitiveArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (IsSensitiveFlag(out[i]) && i + 1 < out.size()) {
      // The value itself is not looked at, even when it reads like a flag.
      if (!isBlank(out[i + 1])) out[i + 1] = std::string(kMaskedValue);
      // Steps over the value, so one that reads like a flag does not claim the argument after it:
      // of "--token", "--secret", "x" the second is hidden and "x" stays.
      ++i;
      continue;
    }
    if (std::optional<Joined> j = joinedSecret(out[i])) {
      if (!isBlank(std::string_view(out[i]).substr(j->eq + 1))) {
        out[i] = out[i].substr(0, j->eq + 1) + std::string(kMaskedValue);
      }
    }
  }
  return out;
}

std::vector<std::string> RestoreMaskedArgs(const std::vector<std::string>& given,
                                           const std::vector<std::string>& stored) {
  if (given.empty() || stored.empty()) return given;

  // Both forms of one flag share one record; the last occurrence wins.
  std::map<std::string, std::string> secrets;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (IsSensitiveFlag(stored[i]) && i + 1 < stored.size()) {
      secrets[flagKey(stored[i])] = stored[i + 1];
      ++i;
      continue;
    }
    if (std::optional<Joined> j = joinedSecret(stored[i])) {
      secrets[j->key] = stored[i].substr(j->eq + 1);
    }
  }
  if (secrets.empty()) return given;

  auto recorded = [&](const std::string& key) -> const std::string* {
    auto it = secrets.find(key);
    // An empty stored value counts as none, so the "***" stays instead of turning into an empty
    // argument.
    return it == secrets.end() || it->second.empty() ? nullptr : &it->second;
  };

  std::vector<std::string> out = given;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (IsSensitiveFlag(out[i]) && i + 1 < out.size()) {
      if (isMasked(out[i + 1])) {
        if (const std::string* value = recorded(flagKey(out[i]))) out[i + 1] = *value;
      }
      ++i;
      continue;
    }
    if (std::optional<Joined> j = joinedSecret(out[i])) {
      if (isMasked(std::string_view(out[i]).substr(j->eq + 1))) {
        if (const std::string* value = recorded(j->key)) {
          out[i] = out[i].substr(0, j->eq + 1) + *value;
        }
      }
    }
  }
  return out;
}

}  // namespace orvi::store
