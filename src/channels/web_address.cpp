/*
 * Takes http(s) addresses apart as plain text, with no name lookup, and escapes text to be put
 * into them. IsWebAddress builds on WebAddressHost, whose empty result stands for every form it
 * refuses.
 */
#include "channels/web_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/text.h"

namespace orvi::channels {
namespace {

// Sets `rest` to what follows "http://" or "https://"; false for any other
// scheme.
bool afterScheme(std::string_view url, std::string_view& rest) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.size() > scheme.size() && base::EqualFoldAscii(url.substr(0, scheme.size()), scheme)) {
      rest = url.substr(scheme.size());
      return true;
    }
  }
  return false;
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, because a byte above 0x7F in a signed char would give a negative index into kHex.
  // The byte 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

bool IsWebAddress(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return !WebAddressHost(url).empty();
}

std::string WebAddressHost(std::string_view url) {
  std::string_view rest;
  if (!afterScheme(url, rest)) return "";
  // Without a delimiter the search gives npos and the whole rest is taken. An "@" in the path or
  // query is cut off here and does not count below.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return "";  // no user part
  if (!authority.empty() && authority.front() == '[') {
    // The colons inside the brackets are not port separators: "[::1]:8080" gives "::1", where the
    // cut at the first colon would leave "[".
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    return std::string(authority.substr(1, close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

bool IsLoopbackHost(std::string_view host) {
  if (base::EqualFoldAscii(host, "localhost")) return true;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string WithoutTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace orvi::channels
