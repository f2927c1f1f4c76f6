/*
 * Decides whether a request may reach its route, then serves it. The route is looked up first,
 * because its access option tells whether peers on other machines are admitted. GuardRequest then
 * checks the peer and the Host header, and for API mutations also Origin and Content-Type; the
 * first check that fails supplies the answer. Route handlers, redirects and the router's error
 * answers all come after these checks, so a refused request sees none of them.
 */
#include "server/guard.h"

#include <exception>

#include "base/text.h"
#include "server/reply.h"

namespace orvi::server {
namespace {

// Host and port as a network address names them; std::nullopt when the text
// is not of that form (no port, or colons that are not an IPv6 literal's).
std::optional<std::string_view> hostOfHostPort(std::string_view hostport) {
  // The last colon starts the port: "localhost:8080" gives "localhost", and "[::1]:80" gives "::1"
  // because its bracket closes right before that colon. A bare "::1" still has a colon in front of
  // the last one and gives std::nullopt.
  const std::size_t last = hostport.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t j = 0;
  std::size_t k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != last) return std::nullopt;
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, last);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // j and k step past the one pair of brackets accepted above, so a further bracket anywhere makes
  // the text malformed.
  if (hostport.find('[', j) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', k) != std::string_view::npos) return std::nullopt;
  return host;
}

// True for an empty text as well; isLoopbackHostHeader tests for an empty port itself.
bool isDigits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isSchemeChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The host name of a URL ("" when it has none), without port and brackets;
// std::nullopt when the text cannot be a URL.
std::optional<std::string> urlHostname(std::string_view url) {
  for (const char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = url;
  const std::size_t colon = rest.find(':');
  const std::size_t slash = rest.find('/');
  // A colon ends a scheme when no slash comes before it. "localhost:8080" is therefore read as the
  // scheme "localhost" and has no host, while "//localhost:8080" has no scheme and keeps its host.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    const std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty()) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      if (!isSchemeChar(scheme[i], i == 0)) return std::nullopt;
    }
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) != "//") return std::string();
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Browsers never put user information into an origin; a text with it (or
  // with a backslash, which some parsers read as a slash) names a host only
  // ambiguously.
  if (authority.find_first_of("@\\") != std::string_view::npos) return std::nullopt;

  std::string_view host = authority;
  const std::size_t port_colon = authority.rfind(':');
  const std::size_t bracket = authority.rfind(']');
  // A colon inside brackets belongs to the IPv6 address. "[::1]" is left uncut, while "[::1]:3000"
  // loses ":3000" here and its brackets below.
  if (port_colon != std::string_view::npos &&
      (bracket == std::string_view::npos || port_colon > bracket)) {
    if (!isDigits(authority.substr(port_colon + 1))) return std::nullopt;
    host = authority.substr(0, port_colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

bool isMutation(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Under "/api/" as the route table sees the path: decoded, so that an
// escaped spelling of the prefix is guarded like the plain one.
bool isAPIPath(std::string_view path) {
  std::string decoded;
  // A path that cannot be decoded is tested as it stands, so the plain prefix is still recognised.
  if (!PercentDecode(path, decoded)) decoded = std::string(path);
  return base::StartsWith(decoded, "/api/");
}

void writePlain(Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(text, "text/plain; charset=utf-8");
}

void serveMatch(RouteMatch& match, Request& req, Response& res) {
  switch (match.kind) {
    case RouteMatch::Kind::Route:
      // Path values and the body limit must be in place before the handler runs, since it works
      // from this request. The values are moved out, so `match` serves one request.
      req.SetPathValues(std::move(match.values));
      req.SetBodyLimit(match.route->options.body_limit);
      match.route->handler(req, res);
      return;
    case RouteMatch::Kind::Redirect:
      res.status = 301;
      res.set_header("Location", match.location);
      return;
    case RouteMatch::Kind::MethodNotAllowed:
      res.set_header("Allow", match.allow);
      writePlain(res, 405, "Method Not Allowed\n");
      return;
    case RouteMatch::Kind::BadRequest:
      writePlain(res, 400, "400 Bad Request\n");
      return;
    case RouteMatch::Kind::NotFound:
      writePlain(res, 404, "404 page not found\n");
      return;
  }
}

// A Host header naming this machine, read strictly: "127.0.0.1",
// "localhost" or "[::1]" (any case), each with an optional port of digits.
bool isLoopbackHostHeader(std::string_view text) {
  // `host` and `port` below are views into this string, so it has to stay alive until the return.
  const std::string lowered = base::ToLower(base::TrimSpace(text));
  std::string_view host = lowered;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const std::size_t end = host.find(']');
    if (end == std::string_view::npos) return false;
    port = host.substr(end + 1);
    host = host.substr(1, end - 1);
    if (host != "::1") return false;
    if (!port.empty()) {
      // Whatever follows the bracket must be a port: "[::1]:8080" leaves "8080", while "[::1]x"
      // and "[::1]:" are refused.
      if (port.front() != ':') return false;
      port.remove_prefix(1);
      if (port.empty()) return false;
    }
  } else {
    // Splitting at the first colon leaves any further one in the port, where isDigits refuses it:
    // "localhost:80:90" fails on "80:90". An unbracketed "::1" gives an empty host and fails the
    // comparison.
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (port.empty()) return false;
    }
    if (host != "127.0.0.1" && host != "localhost") return false;
  }
  // Without a port the view is empty and passes; five digits are enough for 65535, the highest
  // port.
  return port.size() <= 5 && isDigits(port);
}

}  // namespace

// Takes a name with or without port and brackets, for peer addresses and origin hosts. "[::1]" has
// no port to split off, so it reaches the loops whole and they strip it to "::1".
bool isLoopbackHostname(std::string_view text) {
  const std::string lowered = base::ToLower(base::TrimSpace(text));
  std::string_view host = lowered;
  if (const auto split = hostOfHostPort(host)) host = *split;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

bool isAllowedLocalOrigin(std::string_view text) {
  const std::optional<std::string> host = urlHostname(base::TrimSpace(text));
  // An origin of "null", which browsers send for opaque origins, has no host and is refused here.
  if (!host || host->empty()) return false;
  return isLoopbackHostname(*host);
}

bool isLoopbackPeer(std::string_view address) {
  const std::string lowered = base::AsciiLower(address);
  std::string_view addr = lowered;
  if (base::StartsWith(addr, "::ffff:") && addr.find('.') != std::string_view::npos) {
    addr.remove_prefix(7);
  }
  return isLoopbackHostname(addr);
}

std::optional<Refusal> GuardRequest(const Request& req, Access access) {
  const bool local_peer = isLoopbackPeer(req.RemoteAddr());
  if (!local_peer && access != Access::Remote) return Refusal{403, "forbidden remote address"};
  const std::string host = req.Header("Host");
  if (local_peer &&
      (req.HeaderCount("Host") > 1 || (!host.empty() && !isLoopbackHostHeader(host)))) {
    return Refusal{403, "forbidden Host header"};
  }
  if (!isMutation(req.Method()) || !isAPIPath(req.Path())) return std::nullopt;
  // A request without Origin passes, since clients other than browsers commonly send none.
  const std::string origin = base::TrimSpace(req.Header("Origin"));
  if (req.HeaderCount("Origin") > 1 || (!origin.empty() && !isAllowedLocalOrigin(origin))) {
    return Refusal{403, "forbidden cross-origin request"};
  }
  const std::string type = base::AsciiLower(base::TrimSpace(req.Header("Content-Type")));
  // Browsers let a page on another site send these types without a preflight request. Matching the
  // beginning also covers parameters, as in "text/plain; charset=utf-8".
  if (base::StartsWith(type, "text/plain") ||
      base::StartsWith(type, "application/x-www-form-urlencoded")) {
    return Refusal{415, "unsupported Content-Type for API mutation"};
  }
  return std::nullopt;
}

// The handler keeps a reference to the router, which must outlive it.
HttpHandler GuardedHandler(const Router& router) {
  return [&router](Request& req, Response& res) {
    RouteMatch match = router.Find(req.Method(), req.Path(), req.RawQuery());
    // Without a matched route the access is Local, so a remote peer gets 403 whether the path is
    // unknown, redirected or called with the wrong method.
    const Access access =
        match.kind == RouteMatch::Kind::Route ? match.route->options.access : Access::Local;
    if (const std::optional<Refusal> refusal = GuardRequest(req, access)) {
      writeErr(res, refusal->status, refusal->message);
      return;
    }
    try {
      serveMatch(match, req, res);
    } catch (const std::exception& e) {
      // A handler that fails unexpectedly still answers, and what it had
      // begun to write is dropped.
      res = Response();
      // The text of an orvi::Error goes to the client; other exceptions are answered with a fixed
      // text that reveals no internals.
      const auto* error = dynamic_cast<const orvi::Error*>(&e);
      writeErr(res, 500, error ? error->what() : "internal server error");
    }
  };
}

}  // namespace orvi::server
