#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/request.h"
#include "server/router.h"

namespace orvi::server {

// True only for "127.0.0.1", "localhost" and "::1" (trimmed, any case), with
// or without a port and brackets ("LOCALHOST:3789", "[::1]:80").
bool isLoopbackHostname(std::string_view text);

// True when the text is a URL whose host is a loopback host by
// isLoopbackHostname; any scheme and port. "null" and a URL without a host
// are not.
bool isAllowedLocalOrigin(std::string_view text);

// Whether a peer address is this machine by isLoopbackHostname, an
// IPv4-mapped IPv6 form ("::ffff:127.0.0.1") read as its IPv4 address.
bool isLoopbackPeer(std::string_view address);

// A request the guard turns away before any handler sees it.
struct Refusal {
  int status;
  const char* message;
};

// The guard in front of the route table, for every request: a peer that is
// not this machine may reach only routes open to it (`access`, Local when
// nothing matched); a local peer must name a loopback Host (or none); and a
// POST, PUT, PATCH or DELETE under "/api/" needs a local Origin (or none)
// and a body type other than plain text or a URL-encoded form.
std::optional<Refusal> GuardRequest(const Request& req, Access access);

// The API guard in front of `router`: refusals as {"error"} replies, then
// the route's handler with its path values and body limit, or the router's
// redirect, 404 or 405. A handler that throws answers 500 with the error's
// text. `router` must outlive the returned handler.
HttpHandler GuardedHandler(const Router& router);

}  // namespace orvi::server
