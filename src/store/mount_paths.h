#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvi::store {

// Lexical path rules of mounted folders: "/" is the only separator, and
// nothing here resolves links.

// The shortest lexically equal path: repeated "/" collapse, "." elements go,
// each ".." removes the element before it (a rooted path never climbs above
// "/"; a relative one keeps leading ".."), and no trailing "/" is kept but
// for "/" itself. Empty text gives ".".
std::string CleanPath(std::string_view path);

// `path` made absolute against the working folder when it is relative, and
// cleaned. Throws orvi::Error when the working folder cannot be read.
std::string AbsolutePath(std::string_view path);

// `dir` and `name` joined with "/" and cleaned; an empty name gives `dir`
// cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

// The last element of a cleaned path ("/" for the root, "." for empty text).
std::string BaseName(std::string_view path);

// The folder that holds a cleaned path ("/" for "/x" and for "/").
std::string DirName(std::string_view path);

// The user's home folder: $HOME, else the password database; std::nullopt
// when neither gives one.
std::optional<std::string> UserHomeDir();

// "~/rest" becomes the home folder joined with "rest" when the home folder is
// known; anything else (a lone "~", "~\x", "~user") is returned unchanged.
std::string ExpandHome(std::string_view path);

}  // namespace orvi::store
