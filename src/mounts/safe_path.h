#pragma once

#include <string>
#include <string_view>

namespace orvi::mounts {

// The absolute path of `rel` under `root`: `root` made absolute and cleaned,
// `rel` cleaned as if it began at "/" (so ".." never climbs above the root),
// then joined. Purely lexical: links inside the root are neither resolved nor
// refused. Throws orvi::Error "非法路径访问" when the result would leave the
// root (a first element beginning with "..", such as "..notes", counts) or
// either path holds a NUL byte; orvi::Error when the working folder cannot
// be read.
std::string ResolveSafePath(std::string_view root, std::string_view rel);

// `rel` cleaned as ResolveSafePath cleans it, without leading or trailing
// "/"; empty for the root itself.
std::string CleanRelPath(std::string_view rel);

}  // namespace orvi::mounts
