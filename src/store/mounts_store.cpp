#include "store/mounts_store.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "store/kept_reads.h"
#include "store/mount_paths.h"
#include "store/projects.h"
#include "store/rows.h"
#include "store/store.h"

namespace orvi::store {
namespace {

constexpr char kAliasRefused[] = "挂载别名仅支持字母、数字、短横线或下划线（1–32 字符）";
constexpr char kNotAFolder[] = "目标目录不存在或不是文件夹: ";

bool isFolder(const std::string& path) {
  // A NUL byte would cut the path short on its way to the system.
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path as a message can carry it: a NUL byte would end the message.
std::string printable(std::string path) {
  for (std::size_t at = path.find('\0'); at != std::string::npos; at = path.find('\0', at)) {
    path.replace(at, 1, "\\0");
  }
  return path;
}

// The link of the alias in the mounts folder, or nothing without one.
std::string linkPath(const Store& store, const std::string& alias) {
  if (store.MountsDir().empty()) return {};
  return store.MountsDir() + "/" + alias;
}

void replaceLink(const Store& store, const std::string& alias, const std::string& target) {
  const std::string link = linkPath(store, alias);
  if (link.empty()) return;
  std::error_code ignored;
  // Not recursive: a folder that is not empty stays, and then the link cannot
  // be made either.
  std::filesystem::remove(link, ignored);
  std::filesystem::create_directory_symlink(target, link, ignored);
}

void removeLink(const Store& store, const std::string& alias) {
  const std::string link = linkPath(store, alias);
  if (link.empty()) return;
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(link.c_str());
}

}  // namespace

std::vector<Mount> ListMounts(Store& store) {
  // The rows are kept until the database changes; whether each folder
  // exists is asked again on every read.
  std::vector<Mount> mounts = store.Kept().mounts.Get(store, [&] {
    std::vector<Mount> rows;
    try {
      auto conn = store.Lock();
      SQLite::Statement q(conn.db(), "SELECT * FROM mounts ORDER BY id ASC");
      while (q.executeStep()) rows.push_back(ReadMountRow(q));
    } catch (const SQLite::Exception& e) {
      ThrowStoreError(e);
    }
    return rows;
  });
  for (Mount& m : mounts) m.Exists = FolderExists(m.Path);
  return mounts;
}

std::optional<Mount> GetMountByAlias(Store& store, std::string_view alias) {
  try {
    auto conn = store.Lock();
    SQLite::Statement q(conn.db(), "SELECT * FROM mounts WHERE alias = ?");
    q.bind(1, std::string(alias));
    if (!q.executeStep()) return std::nullopt;
    return ReadMountRow(q);
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

Mount AddMount(Store& store, std::string_view alias, std::string_view path,
               std::string_view description) {
  const std::string name = base::TrimSpace(alias);
  if (!IsValidAlias(name)) throw orvi::Error(kAliasRefused);
  const std::string folder = AbsolutePath(ExpandHome(base::TrimSpace(path)));
  if (!isFolder(folder)) throw orvi::Error(kNotAFolder + printable(folder));
  try {
    auto conn = store.Lock();
    SQLite::Statement upsert(conn.db(),
                             "INSERT INTO mounts(alias, path, description, enabled, created_at) "
                             "VALUES(?, ?, ?, 1, ?) ON CONFLICT(alias) DO UPDATE SET "
                             "path = excluded.path, description = excluded.description, "
                             "enabled = 1");
    upsert.bind(1, name);
    upsert.bind(2, folder);
    upsert.bind(3, base::TrimSpace(description));
    upsert.bind(4, base::NowISO());
    upsert.exec();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  replaceLink(store, name, folder);
  std::optional<Mount> stored = GetMountByAlias(store, name);
  if (!stored) throw StoreError("sql: no rows in result set");
  return *stored;
}

bool RemoveMount(Store& store, std::string_view alias) {
  const std::string name(alias);
  int removed = 0;
  try {
    auto conn = store.Lock();
    SQLite::Statement del(conn.db(), "DELETE FROM mounts WHERE alias = ?");
    del.bind(1, name);
    removed = del.exec();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  if (removed == 0) return false;
  // Every stored alias passed the alias rule; the check keeps an odd row from
  // naming anything outside the mounts folder.
  if (IsValidAlias(name)) removeLink(store, name);
  return true;
}

}  // namespace orvi::store
