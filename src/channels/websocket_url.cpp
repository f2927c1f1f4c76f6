/*
 * Takes a WebSocket address apart into what the dial, the HTTP upgrade and error texts need. The
 * parser strips the scheme and fragment, splits authority from target and host from port, then
 * builds the Host header and the shown form from the checked parts. Malformed input gives
 * std::nullopt.
 */
#include "channels/websocket_url.h"

#include "base/text.h"

namespace orvi::channels {
namespace {

bool cleanTarget(std::string_view target) {
  // Unsigned, because as a signed char a byte of 0x80 or more would be negative and count as a
  // control byte. A line break let through here would end the request line early.
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool validPort(std::string_view port) {
  // Five digits at most keep value within 99999, so it cannot overflow. "00080" passes as 80; "0"
  // and "65536" fail below.
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool validHost(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    // A user part fails here, as '@' is not in the set. A colon passes for IPv6 literals; the
    // caller refuses it outside brackets.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<WebSocketAddress> parseWebSocketAddress(std::string_view url) {
  WebSocketAddress a;
  std::string_view rest;
  if (base::StartsWith(base::AsciiLower(url.substr(0, 6)), "wss://")) {
    a.secure = true;
    rest = url.substr(6);
  } else if (base::StartsWith(base::AsciiLower(url.substr(0, 5)), "ws://")) {
    rest = url.substr(5);
  } else {
    return std::nullopt;
  }
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  const std::size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (target.front() == '?') target.insert(0, "/");
  if (!cleanTarget(target)) return std::nullopt;

  std::string_view port;
  bool bracketed = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (!validPort(port)) return std::nullopt;
    }
    bracketed = true;
  } else {
    const std::size_t colon = authority.rfind(':');
    a.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (!validPort(port)) return std::nullopt;
    }
    // Only the last colon was split off, so an unbracketed "::1" leaves ":" as the host and is
    // refused.
    if (a.host.find(':') != std::string::npos) return std::nullopt;
  }
  if (!validHost(a.host)) return std::nullopt;

  const std::string default_port = a.secure ? "443" : "80";
  a.port = port.empty() ? default_port : std::string(port);
  // Leading zeros would make "080" differ from "80" for the Host header.
  a.port = std::to_string(std::stoi(a.port));
  const std::string host_part = bracketed ? "[" + a.host + "]" : a.host;
  a.host_header = a.port == default_port ? host_part : host_part + ":" + a.port;
  a.target = std::move(target);
  a.shown = std::string(a.secure ? "wss://" : "ws://") + host_part + ":" + a.port;
  return a;
}

}  // namespace orvi::channels
