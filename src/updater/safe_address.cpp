/*
 * Decides whether an address may be contacted, by letting libcurl split it and then judging only
 * its scheme and host. An address that does not parse, or has no host, is refused.
 */
#include "updater/safe_address.h"

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <string>

#include <curl/curl.h>

#include "base/text.h"

namespace orvi::updater {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string part(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, 0) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

bool isLoopback(std::string host) {
  if (host == "localhost") return true;
  // inet_pton takes an IPv6 address only without the brackets a URL puts around it, so "[::1]" is
  // cut to "::1" first.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

bool IsSafeAddress(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  const std::string text(url);
  // Without CURLU_GUESS_SCHEME an address must name its scheme.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  const std::string scheme = base::AsciiLower(part(u.get(), CURLUPART_SCHEME));
  const std::string host = base::AsciiLower(part(u.get(), CURLUPART_HOST));
  if (host.empty()) return false;
  return scheme == "https" || (scheme == "http" && isLoopback(host));
}

}  // namespace orvi::updater
