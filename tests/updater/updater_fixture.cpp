/*
 * Gives the updater tests a release site to publish on, a Manager aimed at it, and ways to see
 * what happened. Publish() and PublishInstaller() set what the site serves, M() makes the Manager
 * on first use and hooks HookLog to it, and Leftovers() and InstallerRuns() read the results from
 * disk. HookLog keeps its calls under one mutex, so the hook and a waiting test may run on
 * different threads.
 */
#include "updater_fixture.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "support/fakes.h"

namespace orvi::updater {

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::ostringstream out;
  for (unsigned int i = 0; i < length; ++i) {
    static const char kHex[] = "0123456789abcdef";
    // High half first, so byte 0x0a gives "0a"; the 32 bytes of SHA-256 become 64 characters.
    out << kHex[digest[i] >> 4] << kHex[digest[i] & 15];
  }
  return out.str();
}

std::string ReadWhole(const std::filesystem::path& path) {
  // Binary mode keeps line endings as stored, which matters when the bytes are hashed. A file that
  // cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WaitUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    // The deadline is looked at only between calls, so a `done` that blocks can outlast it.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Context Soon() {
  return {base::SteadyClock::now() + std::chrono::seconds(60), {}};
}

Manager::NotifyHook HookLog::Hook() {
  // The hook holds a plain pointer to this log, so the log must outlive the Manager. UpdaterTest
  // declares hook_ before manager_, which destroys them in the right order.
  return [this](const Status& status) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(status);
    }
    changed_.notify_all();
  };
}

std::vector<std::string> HookLog::Stages() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> stages;
  for (const Status& s : calls_) stages.push_back(s.Stage);
  return stages;
}

bool HookLog::WaitForStage(const std::string& stage) const {
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping, so a stage logged earlier returns at once.
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
    return std::any_of(calls_.begin(), calls_.end(),
                       [&](const Status& s) { return s.Stage == stage; });
  });
}

Options UpdaterTest::Opts() {
  Options options;
  options.version = kRunningVersion;
  options.manifest_url = site_.ManifestUrl();
  options.install_target = "/opt/orvi";
  options.temp_dir = temp_.path();
  return options;
}

Manager& UpdaterTest::M() {
  if (!manager_) {
    manager_ = std::make_unique<Manager>(Opts());
    manager_->SetNotifyHook(hook_.Hook());
  }
  return *manager_;
}

void UpdaterTest::Publish(const std::string& version, const std::string& digest,
                          const std::string& file) {
  // Pairs in braces become object members, but the two plain strings under highlights become an
  // array. The blanks inside the values are sent as written.
  const nlohmann::ordered_json manifest = {
      {"product", "orvi"},
      {"version", version},
      {"released_at", " 2026-12-20 "},
      {"changelog_url", " https://example.org/changes "},
      {"highlights", {"更快", "更稳"}},
      {"linux_amd64",
       {{"version", version},
        {"size_mb", " 1.5 "},
        {"exe_url", " " + site_.FileUrl(file) + " "},
        {"exe_sha256", digest},
        {"zip_url", "https://example.org/x.zip"},
        {"zip_sha256", "00"}}},
  };
  site_.SetManifest(200, manifest.dump());
}

std::string UpdaterTest::InstallerBytes() {
  return ReadWhole(testing::FakeTool("fake-installer"));
}

void UpdaterTest::PublishInstaller(const std::string& version) {
  const std::string bytes = InstallerBytes();
  // The digest comes from the same bytes that are served, under the default file name of
  // Publish().
  Publish(version, Sha256Hex(bytes));
  site_.ServeFile("orvi-setup", bytes);
}

std::vector<std::string> UpdaterTest::Leftovers() const {
  std::vector<std::string> names;
  // Directory order is unspecified, hence the sort below. The installer record lives in records_,
  // so it does not appear here.
  for (const auto& entry : std::filesystem::directory_iterator(temp_.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> UpdaterTest::InstallerRuns() const {
  std::vector<std::string> lines;
  // Without a record file the result is empty, the same as no runs.
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace orvi::updater
