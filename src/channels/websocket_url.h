#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvi::channels {

// A ws:// or wss:// address taken apart.
struct WebSocketAddress {
  bool secure = false;      // wss
  std::string host;         // without brackets for an IPv6 literal
  std::string port;         // decimal; 80 or 443 when the address names none
  std::string target;       // path and query, "/" at least; the fragment is dropped
  std::string host_header;  // host, with ":port" when it is not the default
  // What errors name: scheme, host and port, never the path or query (a
  // platform's socket address carries a ticket in its query).
  std::string shown;
};

// std::nullopt unless `url` is ws:// or wss:// (in any case) with a host, an
// optional port of 1 to 65535, no user part, and a target free of blanks and
// control bytes.
std::optional<WebSocketAddress> parseWebSocketAddress(std::string_view url);

}  // namespace orvi::channels
