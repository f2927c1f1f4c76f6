#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace orvi::ai {

// A file of one tool run in the system temporary folder, removed when the
// object goes (a failure to remove is ignored). Movable, not copyable.
class ScratchFile {
 public:
  ScratchFile() = default;
  // Takes over the removal of an existing file.
  explicit ScratchFile(std::string path) : path_(std::move(path)) {}
  ~ScratchFile();
  ScratchFile(ScratchFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchFile& operator=(ScratchFile&& other) noexcept;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Empty when there is no file.
  const std::string& path() const { return path_; }
  // Gives up the removal and returns the path.
  std::string Release() { return std::exchange(path_, {}); }

  // Creates a new file named `prefix`, a random part and `suffix` in the
  // temporary folder, owner-only (0600), holding `content`. Throws
  // orvi::Error naming the failure.
  static ScratchFile Create(std::string_view prefix, std::string_view suffix,
                            std::string_view content = {});

 private:
  std::string path_;
};

}  // namespace orvi::ai
