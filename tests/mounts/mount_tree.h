#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "store/records.h"
#include "support/temp_home.h"

namespace orvi::mounts {

// A real folder tree of the test's own, with the Mount record over it.
class MountTree {
 public:
  MountTree() {
    mount_.ID = 1;
    mount_.Alias = "docs";
    mount_.Path = dir_.path();
    mount_.Enabled = true;
    mount_.Exists = true;
  }

  const std::string& root() const { return dir_.path(); }
  const store::Mount& mount() const { return mount_; }
  store::Mount& mount() { return mount_; }

  // Writes a file (its folders made as needed) and gives its path.
  std::string File(const std::string& rel, const std::string& content = "") {
    const std::string path = dir_.Sub(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string Folder(const std::string& rel) {
    std::filesystem::create_directories(dir_.Sub(rel));
    return dir_.Sub(rel);
  }
  void Link(const std::string& rel, const std::string& target) {
    std::filesystem::create_symlink(target, dir_.Sub(rel));
  }
  // A FIFO nobody writes to: reading it would wait forever.
  void Fifo(const std::string& rel) { ::mkfifo(dir_.Sub(rel).c_str(), 0600); }

 private:
  testing::TempDir dir_;
  store::Mount mount_;
};

}  // namespace orvi::mounts
