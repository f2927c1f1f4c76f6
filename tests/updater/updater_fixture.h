#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_release_server.h"
#include "support/temp_home.h"
#include "updater/manager.h"

namespace orvi::updater {

inline constexpr char kRunningVersion[] = "2026.12.17-v0.9.5";

// SHA-256 of `bytes` in lower-case hexadecimal, computed here.
std::string Sha256Hex(std::string_view bytes);
// The whole content of a file.
std::string ReadWhole(const std::filesystem::path& path);
// Waits until `done` is true; false when 20 s pass first.
bool WaitUntil(const std::function<bool()>& done);
// A context that ends a runaway check or apply instead of hanging the test.
Context Soon();

// The stages the notify hook was called with, in order.
class HookLog {
 public:
  Manager::NotifyHook Hook();
  std::vector<std::string> Stages() const;
  // Waits until the hook was called with `stage`; false after 20 s.
  bool WaitForStage(const std::string& stage) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Status> calls_;
};

// An updater over a fake release site, with a temporary folder of its own
// and the fake installer's record file.
class UpdaterTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;  // the updater's temporary folder
  testing::TempDir records_;
  const std::string record_ = records_.Sub("installer.jsonl");
  testing::ScopedEnv record_env_{"ORVI_FAKE_INSTALLER_RECORD", record_};
  testing::FakeReleaseServer site_;
  HookLog hook_;
  std::unique_ptr<Manager> manager_;

  Options Opts();
  // The Manager, made with Opts() on first use.
  Manager& M();
  // A manifest naming `version`, an installer at /files/<file> and `digest`
  // (as written, blanks and case included).
  void Publish(const std::string& version, const std::string& digest,
               const std::string& file = "orvi-setup");
  // The fake installer program's bytes.
  static std::string InstallerBytes();
  // The installer bytes published and served as they are.
  void PublishInstaller(const std::string& version = "0.10.0");
  // The names left in the updater's temporary folder.
  std::vector<std::string> Leftovers() const;
  // The lines the fake installer wrote.
  std::vector<std::string> InstallerRuns() const;
};

}  // namespace orvi::updater
