#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvi::server {

// (name, bytes) of every file embedded in the program at build time, sorted
// by name; generated from static/ and the chart library.
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedStaticFiles();

// A read-only folder over files held in memory. Names are relative paths
// with "/" between segments ("avatars/aria.jpg"); the folders are the parent
// paths of the files ("avatars"). A name is found only as it stands: no
// leading or trailing "/", no empty, "." or ".." segment is ever resolved.
// Each file has a strong entity tag made from a hash of its bytes, so a
// browser can revalidate what it cached. Immutable once built, so it may be read from many threads
// at once; the bytes it is given must outlive it.
class StaticFolder {
 public:
  explicit StaticFolder(std::span<const std::pair<std::string_view, std::string_view>> files);

  // The folder of the workbench embedded in this program.
  static const StaticFolder& Workbench();

  // The bytes of the file `name`; std::nullopt when there is no such file.
  std::optional<std::string_view> File(std::string_view name) const;
  // The quoted entity tag of the file `name` ("" when there is no such file).
  std::string_view ETag(std::string_view name) const;
  bool IsFolder(std::string_view name) const;
  // A file or a folder of that name.
  bool Exists(std::string_view name) const { return File(name) || IsFolder(name); }

  // Every file's name, sorted.
  std::vector<std::string_view> Names() const;

 private:
  struct Entry {
    std::string_view name;
    std::string_view bytes;
    std::string etag;
  };
  const Entry* find(std::string_view name) const;

  std::vector<Entry> files_;  // sorted by name
  std::set<std::string, std::less<>> folders_;
};

}  // namespace orvi::server
