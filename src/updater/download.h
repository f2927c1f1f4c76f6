#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"
#include "base/process.h"

namespace orvi::updater {

// The largest installer taken: 80 MiB.
inline constexpr std::uint64_t kMaxInstallerBytes = std::uint64_t{80} << 20;

// A folder of its own, private to the user (0700), made race-free under
// `parent` from "<prefix>-XXXXXX". Removed with everything in it on
// destruction unless kept. Throws orvi::Error when it cannot be made.
class PrivateFolder {
 public:
  PrivateFolder(const std::filesystem::path& parent, std::string_view prefix);
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Leaves the folder in place after destruction.
  void Keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

struct Download {
  std::string url;
  std::string user_agent;
  base::Deadline deadline = base::kNoDeadline;
  std::stop_token stop;
  // Created for this download (mode 0600); an existing file is an error.
  std::filesystem::path file;
  std::uint64_t max_bytes = kMaxInstallerBytes;
};

// Fetches `d.url` with redirects to https only and writes the body into
// `d.file` while hashing it, in one pass; the file is flushed to the disk.
// Gives the SHA-256 as 64 lower-case hexadecimal digits. A body of more than
// `max_bytes` (stated or arriving) is refused without being read further.
// Throws orvi::Error ("HTTP 404", "更新包超过安全体积上限", a file failure) or
// base::HttpError; a partly written file is left for the caller's folder.
std::string DownloadAndHash(const base::HttpClient& client, const Download& d);

// The SHA-256 of a file, as DownloadAndHash gives it. Throws orvi::Error.
std::string FileSHA256(const std::filesystem::path& file);

// Copies `from` into `to`, which is created with `mode` (an existing file is
// an error), and flushes it to the disk. Throws orvi::Error.
void CopyNewFile(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode);

}  // namespace orvi::updater
