#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/request.h"

namespace orvi::server {

// A pattern that cannot be registered: malformed, or matching some request
// as specifically as one registered before it.
class RouteError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// Who may reach a route. Peers that are not the local machine reach only
// Remote routes (which check a secret of their own).
enum class Access { Local, Remote };

struct RouteOptions {
  // The most of a request body the route's handler may read.
  std::size_t body_limit = kDefaultBodyLimit;
  Access access = Access::Local;
};

using RouteHandler = std::function<void(Request&, Response&)>;

// One segment of a pattern's path.
struct PatternSegment {
  enum class Kind { Literal, Wildcard, Rest };
  Kind kind = Kind::Literal;
  std::string text;  // the literal, or the value's name ("" for a trailing "/")
};

// "METHOD /path" with segments that are literals, "{name}" (one non-empty
// segment) or, last, "{name...}" (the rest of the path, possibly empty). A
// path ending in "/" matches every path below it. GET also matches HEAD.
struct Pattern {
  std::string text;
  std::string method;
  std::vector<PatternSegment> segments;

  // Throws RouteError for a malformed pattern.
  static Pattern Parse(std::string_view text);
};

// How two patterns relate in the set of requests they match.
enum class Relation { Disjoint, Equivalent, MoreSpecific, MoreGeneral, Overlaps };

// The relation of `a` to `b` (MoreSpecific: `a` matches a strict subset).
Relation Compare(const Pattern& a, const Pattern& b);

struct Route {
  Pattern pattern;
  RouteHandler handler;
  RouteOptions options;
};

// What the route table makes of a request.
struct RouteMatch {
  enum class Kind { Route, Redirect, NotFound, MethodNotAllowed, BadRequest };
  Kind kind = Kind::NotFound;
  const Route* route = nullptr;                             // Kind::Route
  std::vector<std::pair<std::string, std::string>> values;  // Kind::Route, decoded
  std::string location;                                     // Kind::Redirect
  std::string allow;                                        // Kind::MethodNotAllowed
};

// The method-and-pattern route table. The most specific matching pattern
// wins whatever the order of registration; values are percent-decoded per
// segment after the path is split. A path that is not clean, or that lacks
// the trailing slash a pattern needs, is redirected; a path that only other
// methods match gets their sorted list (the catch-all "GET /" left out).
// Registration happens before serving; Find may then run on many threads.
class Router {
 public:
  // Throws RouteError for a malformed pattern or one that conflicts with a
  // registered one (equally specific for some request).
  void Handle(std::string_view pattern, RouteHandler handler, RouteOptions options = {});

  // `path` is the path of the request target as sent (still escaped) and
  // `raw_query` the text after "?" (kept on redirects).
  RouteMatch Find(std::string_view method, std::string_view path, std::string_view raw_query) const;

  // The patterns in registration order.
  std::vector<std::string> Patterns() const;
  // The routes in registration order, with their options.
  const std::vector<Route>& Routes() const { return routes_; }

 private:
  const Route* best(std::string_view method, const std::vector<std::string>& segments,
                    std::vector<std::pair<std::string, std::string>>* values) const;
  std::vector<Route> routes_;
};

// The path with runs of "/" made one and "." and ".." segments resolved,
// keeping a trailing "/" ("/a//b/../c/" gives "/a/c/"); works on the escaped
// text, so "%2e%2e" is not "..".
std::string CleanPath(std::string_view path);

// Decodes the %XX escapes of a path into `out`; false when one is malformed.
// "+" stays "+" (a path is not a form).
bool PercentDecode(std::string_view s, std::string& out);

}  // namespace orvi::server
