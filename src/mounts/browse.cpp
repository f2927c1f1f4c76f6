/*
 * Lists a folder of a mount and reads the start of a text file for preview. Both calls check the
 * path with ResolveSafePath, then open it below the mount's root, and only what that second step
 * opened is read. ListDir collects entries from the open folder and sorts them at the end;
 * ReadPreview settles the file kind before it opens anything.
 */
#include "mounts/browse.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string.h>
#include <sys/stat.h>

#include "base/beneath.h"
#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "mounts/files.h"
#include "mounts/safe_path.h"
#include "store/mount_paths.h"

namespace orvi::mounts {
namespace {

// The 48KB stands for kDefaultPreviewBytes (49152 / 1024), so the two change together.
constexpr char kLargeFileNote[] = "\n\n...（文件较大，仅展示前 48KB 预览）";

// RFC 3339 to the second in the current zone, "Z" when its offset is zero.
std::string localStamp(const struct timespec& ts) {
  const base::TimePoint t{std::chrono::seconds(ts.tv_sec)};
  const base::Zone zone = base::CurrentZone();
  const base::CivilTime c = zone.ToCivil(t);
  const int offset = zone.OffsetAt(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  std::string out = buf;
  if (offset == 0) return out + "Z";
  // The sign is written apart because a zero hour cannot carry it: -1800 seconds is 0 hours and 30
  // minutes and gives "-00:30". 19800 gives "+05:30".
  const int minutes = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + buf;
}

bool validUTF8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    // A bad byte decodes to U+FFFD with a step of one; a U+FFFD really in the text takes three
    // bytes and passes.
    if (base::DecodeRune(s, pos) == 0xFFFD && pos - at == 1) return false;
  }
  return true;
}

}  // namespace

base::Json ToJson(const FileEntry& e) {
  base::Json j = base::Json::object();
  j["name"] = e.Name;
  j["relPath"] = e.RelPath;
  j["isDir"] = e.IsDir;
  j["size"] = e.Size;
  j["modTime"] = e.ModTime;
  j["ext"] = e.Ext;
  j["url"] = e.URL;
  return j;
}

std::vector<FileEntry> ListDir(const store::Mount& mount, std::string_view rel) {
  const std::string dir = ResolveSafePath(mount.Path, rel);
  const std::string folder = CleanRelPath(rel);

  // The folder is opened below the mount's root, so a link to a folder
  // elsewhere is refused rather than listed.
  int err = 0;
  base::Fd dir_fd = base::OpenBeneath(mount.Path, folder, O_RDONLY | O_DIRECTORY, &err);
  if (!dir_fd.is_open()) {
    if (err == EXDEV || err == ELOOP) throw orvi::Error("非法路径访问");
    throw orvi::Error("open " + dir + ": " + ::strerror(err));
  }
  // fdopendir takes the descriptor over only on success, so dir_fd must keep it until the null
  // check has passed.
  DIR* stream = ::fdopendir(dir_fd.get());
  if (stream == nullptr) throw orvi::Error("open " + dir + ": " + ::strerror(errno));
  dir_fd.Release();  // the stream owns it now
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, ::closedir);

  std::vector<FileEntry> entries;
  for (;;) {
    // readdir returns null at the end and on failure alike, and only errno tells them apart. A
    // failed fstatat in the round before may have left it set, so it is cleared each time.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) throw orvi::Error("readdirent " + dir + ": " + ::strerror(errno));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || IsHidden(name)) continue;
    struct stat st {};
    // Links are not followed, so a link shows its own size and time. An entry deleted since
    // readdir is passed over.
    if (::fstatat(::dirfd(stream), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool is_dir = S_ISDIR(st.st_mode);
    if (is_dir && IsSkippedFolder(name)) continue;
    FileEntry e;
    e.Name = name;
    e.RelPath = folder.empty() ? name : folder + "/" + name;
    e.IsDir = is_dir;
    e.Size = static_cast<std::int64_t>(st.st_size);
    e.ModTime = localStamp(st.st_mtim);
    e.Ext = ExtensionOf(name);
    if (!is_dir) e.URL = "/mounts/" + mount.Alias + "/" + e.RelPath;
    entries.push_back(std::move(e));
  }

  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    order.emplace_back(base::ToLower(entries[i].Name), i);
  }
  // Reads entries through the index, so nothing may be moved out of them before the sort is done.
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    const bool a_dir = entries[a.second].IsDir;
    const bool b_dir = entries[b.second].IsDir;
    if (a_dir != b_dir) return a_dir;
    return a.first < b.first;
  });
  std::vector<FileEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& [lower, i] : order) sorted.push_back(std::move(entries[i]));
  return sorted;
}

Preview ReadPreview(const store::Mount& mount, std::string_view rel, long long max_bytes) {
  const std::string path = ResolveSafePath(mount.Path, rel);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) throw orvi::Error("文件不存在");

  Preview preview;
  preview.Ext = ExtensionOf(store::BaseName(path));
  if (!IsTextExtension(preview.Ext)) {
    throw orvi::Error("该文件为二进制格式，请点击「新标签打开」查看");
  }
  if (max_bytes <= 0) max_bytes = kDefaultPreviewBytes;

  std::string why;
  std::optional<RegularFile> file = RegularFile::OpenBeneath(mount.Path, CleanRelPath(rel), &why);
  if (!file) throw orvi::Error(why.empty() ? "文件不存在" : why);
  std::string text = file->ReadUpTo(static_cast<std::size_t>(max_bytes));

  // The limit may have cut a character in two.
  for (int dropped = 0; !text.empty() && !validUTF8(text) && dropped < 4; ++dropped) {
    // A character has up to four bytes, so a cut leaves at most three to drop: "a" plus two bytes
    // of a three-byte character shrinks to "a". Text that is invalid further up loses four bytes
    // and stays.
    text.pop_back();
  }
  // Compares the size at opening, not the text, which trimming may have shortened: at the default
  // limit 49152 bytes get no note, 49153 do.
  if (file->size() > max_bytes) text += kLargeFileNote;
  preview.Text = std::move(text);
  return preview;
}

}  // namespace orvi::mounts
