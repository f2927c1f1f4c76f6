#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvi::mounts {

// File rules shared by listing, preview and search.

// Folders never listed or searched (exact names): ".git", "node_modules",
// "dist", ".next", "__pycache__", ".venv", "venv", ".idea", ".vscode".
bool IsSkippedFolder(std::string_view name);

// A name beginning with ".".
bool IsHidden(std::string_view name);

// The lower-cased part of a name from its last "." on, when no "/" follows
// it; empty when there is none. "Report.PDF" gives ".pdf".
std::string ExtensionOf(std::string_view name);

// Whether a lower-cased extension is one of the text kinds that are
// previewed and searched (".md", ".txt", ".json", ".yaml", ".yml", ".csv",
// ".html", ".htm", ".go", ".js", ".ts", ".py", ".sql", ".sh", ".toml").
bool IsTextExtension(std::string_view ext);

// A regular file opened for reading without blocking (a link is followed; a
// FIFO, device or socket is refused before anything is read from it).
class RegularFile {
 public:
  // std::nullopt when the path cannot be opened or is not a regular file;
  // `error` (when given) then says why: "open <path>: <reason>", or empty
  // text for something that is not a regular file.
  static std::optional<RegularFile> Open(const std::string& path, std::string* error = nullptr);

  // The file `rel` (cleaned, relative) of the folder `root`, opened only when
  // what is opened lies below the root (see base::OpenBeneath): a link that
  // leads out, or a path that climbs out, gives std::nullopt with `error`
  // "非法路径访问". Otherwise as Open.
  static std::optional<RegularFile> OpenBeneath(const std::string& root, const std::string& rel,
                                                std::string* error = nullptr);

  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&&) = delete;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  // The size when it was opened.
  long long size() const { return size_; }
  // At most `max_bytes` from the start; a read failure ends the text there.
  std::string ReadUpTo(std::size_t max_bytes);

 private:
  RegularFile(int fd, long long size) : fd_(fd), size_(size) {}
  int fd_;
  long long size_;
};

}  // namespace orvi::mounts
