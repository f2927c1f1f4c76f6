/*
 * Gives a test a scratch folder and a changed environment, both undone by destructors. TestHome
 * makes its folder first and then points the variables into it, because its members are built in
 * the order of their declaration. They are destroyed in reverse, so the variables have their old
 * values back before the folder goes.
 */
#include "support/temp_home.h"

#include <filesystem>
#include <stdexcept>
#include <stdlib.h>
#include <sys/stat.h>
#include <vector>

namespace orvi::testing {
namespace {

std::string scratchRoot() {
  const char* scratch = std::getenv("ORVI_TEST_SCRATCH");
  std::string root = (scratch && *scratch) ? scratch : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(root);
  return root;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = scratchRoot() + "/t-XXXXXX";
  // mkdtemp replaces the six X's in place, so it needs a writable buffer with a terminating null.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
  path_ = buf.data();
}

TempDir::~TempDir() {
  // Errors are collected here, as an exception leaving a destructor would end the test program.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory and chmod both follow links, so without the second test a link could change the
    // mode of a folder outside path_. The change is made before the iterator moves on and enters
    // the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      ::chmod(it->path().c_str(), 0700);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied before the change below, which may invalidate the pointer. A variable set to "" stays
  // distinct from an unset one.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TestHome::TestHome()
    : orvi_home_("ORVI_HOME", dir_.Sub("orvi-home")),
      home_("HOME", dir_.Sub("user")),
      xdg_config_("XDG_CONFIG_HOME", dir_.Sub("config")),
      orvi_db_("ORVI_DB", std::nullopt),
      default_mount_("ORVI_DEFAULT_MOUNT", std::nullopt) {
  std::filesystem::create_directories(user_home());
}

}  // namespace orvi::testing
