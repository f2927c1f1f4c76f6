#pragma once

#include <optional>
#include <string>

namespace orvi::testing {

// A fresh folder of the test's own under the build's scratch folder (or the
// system temporary folder), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with std::nullopt, unsets) an environment variable for the life
// of the object and restores the old value afterwards. Not thread-safe: use
// it in a fixture before any thread of the test starts.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A private world for one test: ORVI_HOME, HOME and XDG_CONFIG_HOME point
// into a fresh temporary folder (the Orvi home folder itself is not created),
// and ORVI_DB and ORVI_DEFAULT_MOUNT are unset.
class TestHome {
 public:
  TestHome();

  const std::string& root() const { return dir_.path(); }
  // The Orvi home folder ("<root>/orvi-home").
  std::string home() const { return dir_.Sub("orvi-home"); }
  // The user's home folder ("<root>/user").
  std::string user_home() const { return dir_.Sub("user"); }
  // The user's configuration folder ("<root>/config").
  std::string config_home() const { return dir_.Sub("config"); }

 private:
  TempDir dir_;
  ScopedEnv orvi_home_;
  ScopedEnv home_;
  ScopedEnv xdg_config_;
  ScopedEnv orvi_db_;
  ScopedEnv default_mount_;
};

}  // namespace orvi::testing
