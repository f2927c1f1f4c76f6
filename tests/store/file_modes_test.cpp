/*
 * Checks the permission bits after Store::Open: a new database, its side files and its new folder
 * are private to the owner, while a file that already exists keeps its mode.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "store/store.h"
#include "support/temp_home.h"

namespace orvi::store {
namespace {

// The permission bits of a file, or -1 when it does not exist.
int modeOf(const std::string& path) {
  // st_mode also holds the file type, so the mask is needed before comparing with plain octal
  // modes.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST(FileModesTest, ANewDatabaseAndItsFolderArePrivate) {
  testing::TestHome home;
  const std::string db = home.home() + "/data/orvi.db";
  auto store = Store::Open(db, home.home() + "/mounts", "");

  EXPECT_EQ(modeOf(home.home() + "/data"), 0700);
  // SQLite normally removes the -wal and -shm files when the last connection closes, so the store
  // must stay open during this loop.
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(modeOf(db + suffix), 0600);
  }
}

TEST(FileModesTest, AFolderOfItsOwnIsMadePrivateButAnExistingFileKeepsItsMode) {
  testing::TestHome home;
  const std::string db = home.root() + "/elsewhere/deeper/orvi.db";
  Store::Open(db, home.root() + "/mounts", "");
  EXPECT_EQ(modeOf(home.root() + "/elsewhere/deeper"), 0700);

  const std::string shared = home.root() + "/shared.db";
  // SQLite accepts an empty file as a database, so the open succeeds. Mode 0644 differs from the
  // 0600 of a new file, so a changed mode would show.
  std::ofstream(shared).close();
  ::chmod(shared.c_str(), 0644);
  Store::Open(shared, home.root() + "/mounts", "");
  EXPECT_EQ(modeOf(shared), 0644);
}

}  // namespace
}  // namespace orvi::store
