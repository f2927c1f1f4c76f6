/*
 * Picks the base address for platform requests: an acceptable FEISHU_BASE_URL wins, and otherwise
 * the domain setting decides between two fixed hosts.
 */
#include "channels/feishu/feishu_address.h"

#include <cstdlib>

#include "base/log.h"
#include "base/text.h"
#include "channels/web_address.h"

namespace orvi::channels {

std::string FeishuBaseURL(std::string_view domain) {
  const char* env = std::getenv("FEISHU_BASE_URL");
  const std::string given = env ? base::TrimSpace(env) : "";
  if (!given.empty()) {
    const bool https = base::EqualFoldAscii(given.substr(0, 8), "https://");
    if (IsWebAddress(given) && (https || IsLoopbackHost(WebAddressHost(given)))) {
      // Callers append paths that start with a slash, so a kept trailing one would give
      // "//open-apis".
      return WithoutTrailingSlashes(given);
    }
    // The value is not shown: it may be anything.
    base::LogLine("feishu", "FEISHU_BASE_URL 须为 https 地址或本机的 http 地址，已忽略");
  }
  return domain == "lark" ? "https://open.larksuite.com" : "https://open.feishu.cn";
}

}  // namespace orvi::channels
