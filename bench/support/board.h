#pragma once

#include <string>

namespace orvi::store {
class Store;
}

namespace orvi::bench {

// Replaces the board of `store` with `tasks` tasks in 20 projects, as a board
// in use looks: every quadrant, sector and status, some done items and
// notes, two log entries per task; then a few memories, reminders and
// messages. Written with plain statements in one transaction, so that even
// 100,000 tasks take a second or two, and checkpointed, so that the pages
// sit in the database file as they would after a day of use.
void FillBoard(store::Store& store, int tasks);

// A folder of its own under the system's temporary folder, removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Points HOME, XDG_CONFIG_HOME and ORVI_HOME of this process into `root`, so
// the store's key and files stay out of the real home folder, and switches
// the launch ping and update checks off.
void UsePrivateHome(const std::string& root);

}  // namespace orvi::bench
