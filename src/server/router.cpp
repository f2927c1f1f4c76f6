/*
 * Parses route patterns, refuses ones that would tie, and resolves a request to a route, a
 * redirect or an error. Parse turns text into typed segments, and Compare derives from them how
 * the request sets of two patterns relate; Handle uses that to refuse a tie and best to pick a
 * winner. Find drives the lookup: it cleans the escaped path, splits it, decodes each segment and
 * only then matches. The shared state is routes_, which Handle extends and the const methods just
 * read, without a lock.
 */
#include "server/router.h"

#include <algorithm>
#include <set>

namespace orvi::server {
namespace {

using Values = std::vector<std::pair<std::string, std::string>>;
using Kind = PatternSegment::Kind;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// On failure `out` keeps what was decoded before the bad escape, so check the result first. A
// decoded byte is not scanned again: "%2541" gives "%41", not "A".
bool PercentDecode(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // In "%4" i is 0 and the size is 2, so 0 + 2 >= 2 refuses the cut escape before s[2] is read.
    if (i + 2 >= s.size()) return false;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

namespace {

// The segments after the leading "/" ("/" gives one empty segment).
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  // Skips the first character without checking that it is "/"; callers must pass a path that
  // begins with one. "/a/" gives "a" and "", and that empty last segment is what a trailing-slash
  // pattern matches.
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back(path.substr(start));
      return segments;
    }
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

bool isName(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

[[noreturn]] void malformed(std::string_view text, std::string_view why) {
  throw RouteError("bad route pattern \"" + std::string(text) + "\": " + std::string(why));
}

// One way only: a GET request never uses a HEAD route. compareMethods has to state the same
// relation, or conflicts would be judged by another rule than matches.
bool methodMatches(const std::string& pattern_method, std::string_view method) {
  return pattern_method == method || (method == "HEAD" && pattern_method == "GET");
}

// Whether the decoded path segments match; the values are appended.
bool matchPath(const Pattern& p, const std::vector<std::string>& segs, Values* values) {
  const std::size_t n = p.segments.size();
  for (std::size_t i = 0; i < n; ++i) {
    const PatternSegment& seg = p.segments[i];
    // A Rest needs a segment to stand on, though an empty one will do: "/a/" splits into "a" and
    // "" and matches the pattern "/a/", while "/a" has one segment and fails here. Find turns such
    // a miss into a redirect.
    if (i >= segs.size()) return false;
    switch (seg.kind) {
      case Kind::Rest:
        if (values && !seg.text.empty()) {
          std::string rest;
          for (std::size_t j = i; j < segs.size(); ++j) {
            if (j > i) rest.push_back('/');
            rest += segs[j];
          }
          values->emplace_back(seg.text, std::move(rest));
        }
        return true;
      case Kind::Wildcard:
        if (segs[i].empty()) return false;
        if (values) values->emplace_back(seg.text, segs[i]);
        break;
      case Kind::Literal:
        if (segs[i] != seg.text) return false;
        break;
    }
  }
  return segs.size() == n;
}

bool endsInRest(const Pattern& p) {
  return !p.segments.empty() && p.segments.back().kind == Kind::Rest;
}

bool isCatchAll(const Pattern& p) {
  return p.segments.size() == 1 && p.segments[0].kind == Kind::Rest;
}

// Whether the matched pattern consumes the whole path rather than a rest
// that is not empty: only then is a trailing-slash redirect not needed.
bool exactMatch(const Route* route, std::string_view path) {
  if (route == nullptr) return false;
  if (!endsInRest(route->pattern)) return true;
  if (path.empty() || path.back() != '/') return false;
  // The counts are equal when the Rest is left empty: "/a/" has two slashes and its pattern two
  // segments, whereas "/a/b/" has three slashes because the Rest took "b/".
  return route->pattern.segments.size() ==
         static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

Relation inverse(Relation r) {
  if (r == Relation::MoreSpecific) return Relation::MoreGeneral;
  if (r == Relation::MoreGeneral) return Relation::MoreSpecific;
  return r;
}

// Joins the relations of two parts (two segments, or method and path) into that of the whole.
// Disjoint in one part settles it; narrower in one and wider in another means neither set holds
// the other. "/a/{x}" against "/{y}/b" gives MoreSpecific, then MoreGeneral, so Overlaps: both
// match "/a/b", and each matches paths the other does not.
Relation combine(Relation r1, Relation r2) {
  switch (r1) {
    case Relation::Equivalent:
      return r2;
    case Relation::Disjoint:
      return Relation::Disjoint;
    case Relation::Overlaps:
      return r2 == Relation::Disjoint ? Relation::Disjoint : Relation::Overlaps;
    case Relation::MoreSpecific:
    case Relation::MoreGeneral:
      if (r2 == Relation::Equivalent) return r1;
      if (r2 == inverse(r1)) return Relation::Overlaps;
      return r2;
  }
  return Relation::Disjoint;
}

// Tests the widest kind first, so each line may assume the earlier ones failed. A Literal lies
// inside a Wildcard because Parse never makes an empty Literal.
Relation compareSegments(const PatternSegment& a, const PatternSegment& b) {
  if (a.kind == Kind::Rest && b.kind == Kind::Rest) return Relation::Equivalent;
  if (a.kind == Kind::Rest) return Relation::MoreGeneral;
  if (b.kind == Kind::Rest) return Relation::MoreSpecific;
  if (a.kind == Kind::Wildcard && b.kind == Kind::Wildcard) return Relation::Equivalent;
  if (a.kind == Kind::Wildcard) return Relation::MoreGeneral;
  if (b.kind == Kind::Wildcard) return Relation::MoreSpecific;
  return a.text == b.text ? Relation::Equivalent : Relation::Disjoint;
}

Relation comparePaths(const Pattern& a, const Pattern& b) {
  const auto& sa = a.segments;
  const auto& sb = b.segments;
  // Without a Rest a pattern matches one exact number of segments, so different counts share no
  // path.
  if (sa.size() != sb.size() && !endsInRest(a) && !endsInRest(b)) return Relation::Disjoint;
  Relation rel = Relation::Equivalent;
  std::size_t i = 0;
  for (; i < sa.size() && i < sb.size(); ++i) {
    rel = combine(rel, compareSegments(sa[i], sb[i]));
    if (rel == Relation::Disjoint) return rel;
  }
  if (i == sa.size() && i == sb.size()) return rel;
  // The shorter pattern's Rest also takes the segments the longer one has left, which makes it the
  // wider: "/a/" against "/a/b/c" is MoreGeneral.
  if (sa.size() < sb.size() && endsInRest(a)) return combine(rel, Relation::MoreGeneral);
  if (sb.size() < sa.size() && endsInRest(b)) return combine(rel, Relation::MoreSpecific);
  // Only the longer pattern ends in a Rest here, and the shorter one has no segment to give it:
  // "/a" and "/a/" share no path.
  return Relation::Disjoint;
}

Relation compareMethods(const Pattern& a, const Pattern& b) {
  if (a.method == b.method) return Relation::Equivalent;
  if (a.method == "GET" && b.method == "HEAD") return Relation::MoreGeneral;
  if (a.method == "HEAD" && b.method == "GET") return Relation::MoreSpecific;
  return Relation::Disjoint;
}

std::string withQuery(std::string path, std::string_view raw_query) {
  if (!raw_query.empty()) {
    path.push_back('?');
    path.append(raw_query);
  }
  return path;
}

}  // namespace

Pattern Pattern::Parse(std::string_view text) {
  Pattern p;
  p.text = std::string(text);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) malformed(text, "it needs a method");
  p.method = std::string(text.substr(0, space));
  // all_of is true for an empty string, so the missing method in " /x" needs its own test.
  if (p.method.empty() ||
      !std::all_of(p.method.begin(), p.method.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    malformed(text, "the method must be upper-case letters");
  }
  const std::string_view path = text.substr(space + 1);
  if (path.empty() || path[0] != '/') malformed(text, "the path must begin with \"/\"");
  if (path == "/") {
    p.segments.push_back({Kind::Rest, ""});
    return p;
  }
  std::vector<std::string_view> pieces = splitPath(path);
  // A trailing "/" shows up as an empty last piece. It is taken off, or the loop would refuse it
  // as an empty segment, and comes back as an unnamed Rest at the end.
  const bool trailing_slash = pieces.back().empty();
  if (trailing_slash) pieces.pop_back();
  std::set<std::string, std::less<>> names;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    if (piece.empty()) malformed(text, "empty segment");
    if (piece.front() == '{' && piece.back() == '}' && piece.size() >= 2) {
      std::string_view name = piece.substr(1, piece.size() - 2);
      Kind kind = Kind::Wildcard;
      // "{...}" leaves a name of exactly three characters, so it stays a Wildcard here and isName
      // then refuses the dots.
      if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
        name.remove_suffix(3);
        kind = Kind::Rest;
        if (i + 1 != pieces.size() || trailing_slash) {
          malformed(text, "a {name...} value must end the pattern");
        }
      }
      if (!isName(name)) malformed(text, "bad value name");
      if (!names.emplace(name).second) malformed(text, "duplicate value name");
      p.segments.push_back({kind, std::string(name)});
      continue;
    }
    if (piece.find_first_of("{}") != std::string_view::npos) {
      malformed(text, "a value must fill its whole segment");
    }
    if (piece == "." || piece == "..") malformed(text, "dot segment");
    p.segments.push_back({Kind::Literal, std::string(piece)});
  }
  if (trailing_slash) p.segments.push_back({Kind::Rest, ""});
  return p;
}

Relation Compare(const Pattern& a, const Pattern& b) {
  const Relation methods = compareMethods(a, b);
  if (methods == Relation::Disjoint) return Relation::Disjoint;
  return combine(methods, comparePaths(a, b));
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  const std::size_t begin = path[0] == '/' ? 1 : 0;
  std::size_t start = begin;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(start, slash - start);
    if (seg == "..") {
      // With nothing left to drop, ".." is ignored: "/../a" becomes "/a".
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    start = slash + 1;
  }
  std::string clean;
  for (std::string_view seg : kept) {
    clean.push_back('/');
    clean.append(seg);
  }
  if (clean.empty()) return "/";
  // Goes by the last character of the input: "/a/b/.." gives "/a", but "/a/b/../" gives "/a/".
  if (path.back() == '/') clean.push_back('/');
  return clean;
}

// Narrower, wider and disjoint patterns may stand side by side. As every earlier route is checked,
// two registered routes that match the same request are strictly ordered, which best relies on.
void Router::Handle(std::string_view pattern, RouteHandler handler, RouteOptions options) {
  Pattern parsed = Pattern::Parse(pattern);
  for (const Route& route : routes_) {
    const Relation rel = Compare(parsed, route.pattern);
    if (rel == Relation::Equivalent || rel == Relation::Overlaps) {
      throw RouteError("route pattern \"" + parsed.text + "\" conflicts with \"" +
                       route.pattern.text + "\"");
    }
  }
  // This may move the stored routes, and a RouteMatch points into routes_, so a Handle after a
  // Find can leave that pointer dangling.
  routes_.push_back({std::move(parsed), std::move(handler), options});
}

const Route* Router::best(std::string_view method, const std::vector<std::string>& segments,
                          Values* values) const {
  const Route* found = nullptr;
  for (const Route& route : routes_) {
    if (!methodMatches(route.pattern.method, method)) continue;
    if (!matchPath(route.pattern, segments, nullptr)) continue;
    if (found == nullptr || Compare(route.pattern, found->pattern) == Relation::MoreSpecific) {
      found = &route;
    }
  }
  // Matched again for the values now that the winner is known: matchPath appends as it goes, so
  // filling them during the search would mix in those of routes that lost or failed halfway.
  if (found && values) matchPath(found->pattern, segments, values);
  return found;
}

RouteMatch Router::Find(std::string_view method, std::string_view path,
                        std::string_view raw_query) const {
  RouteMatch match;
  if (path.empty() || path[0] != '/') {
    match.kind = RouteMatch::Kind::BadRequest;
    return match;
  }
  const std::string clean = CleanPath(path);
  std::vector<std::string> segments;
  for (std::string_view seg : splitPath(clean)) {
    std::string decoded;
    if (!PercentDecode(seg, decoded)) {
      match.kind = RouteMatch::Kind::BadRequest;
      return match;
    }
    segments.push_back(std::move(decoded));
  }

  Values values;
  const Route* route = best(method, segments, &values);
  // A catch-all hit does not end the search. With "GET /" and "GET /a/", the path "/a" first finds
  // "GET /"; the try with an extra empty segment finds "GET /a/", whose two segments equal the two
  // slashes of "/a/", so it redirects. "/b" finds "GET /" both times, one segment against two
  // slashes, and is left alone.
  if (!exactMatch(route, clean) && clean.back() != '/') {
    std::vector<std::string> with_slash = segments;
    with_slash.emplace_back();
    if (exactMatch(best(method, with_slash, nullptr), clean + "/")) {
      match.kind = RouteMatch::Kind::Redirect;
      match.location = withQuery(clean + "/", raw_query);
      return match;
    }
  }
  // Comes before the route is reported, so an unclean path never yields a route, and it is
  // redirected even when nothing matches it.
  if (clean != path) {
    match.kind = RouteMatch::Kind::Redirect;
    match.location = withQuery(clean, raw_query);
    return match;
  }
  if (route != nullptr) {
    match.kind = RouteMatch::Kind::Route;
    match.route = route;
    match.values = std::move(values);
    return match;
  }

  std::set<std::string> methods;
  for (const Route& r : routes_) {
    // The catch-all matches every path; counting it would turn each POST to an unknown path from
    // NotFound into MethodNotAllowed.
    if (isCatchAll(r.pattern) || !matchPath(r.pattern, segments, nullptr)) continue;
    methods.insert(r.pattern.method);
    if (r.pattern.method == "GET") methods.insert("HEAD");
  }
  if (methods.empty()) {
    match.kind = RouteMatch::Kind::NotFound;
    return match;
  }
  match.kind = RouteMatch::Kind::MethodNotAllowed;
  for (const std::string& m : methods) {
    if (!match.allow.empty()) match.allow += ", ";
    match.allow += m;
  }
  return match;
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> patterns;
  for (const Route& route : routes_) patterns.push_back(route.pattern.text);
  return patterns;
}

}  // namespace orvi::server
