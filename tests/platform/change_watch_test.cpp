/*
 * Checks that an answer held by KeptWhileUnchanged is reused while the paths it depends on stay as
 * they are, and computed again once one changes. Probe ties the two together: it names the paths,
 * describes them and counts the computations, while Fresh gives the same description straight from
 * the file system for comparison. The quiet cases count computations between two asks during which
 * ChangeEpoch did not move. The change cases compare the next answer with Fresh, and the last test
 * does so with threads asking while a file's mode changes.
 */
#include "platform/change_watch.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kept_while_unchanged.h"
#include "support/temp_home.h"

namespace orvi::platform {
namespace {

namespace fs = std::filesystem;
using orvi::testing::TempDir;

// The mode is set by chmod because the stream creates files under the umask and leaves an existing
// file's mode alone. The temporary stream closes at the end of its statement, so the text is
// written before the mode changes.
void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// What a lookup of `path` finds, following links: "missing", "folder", or
// the file's permission bits in octal.
std::string describe(const std::string& path) {
  struct stat st {};
  // Any failed lookup counts as missing, including a dangling link and a path that goes on below a
  // regular file.
  if (::stat(path.c_str(), &st) != 0) return "missing";
  if (S_ISDIR(st.st_mode)) return "folder";
  // After the mask at most three octal digits remain, as in "755", so the buffer has room to
  // spare.
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", st.st_mode & 0777);
  return mode;
}

// A kept description of some paths, counting how often it is computed.
struct Probe {
  std::vector<std::string> paths;
  KeptWhileUnchanged<std::string> kept;
  // Atomic because one Probe can be asked from several threads at once.
  std::atomic<int> computes{0};

  // Gives one entry for each path, closed by a semicolon: a single file of mode 0755 reads "755;".
  // The count goes up only when Get runs the second function, so an unchanged count means the kept
  // text was returned.
  std::string Ask() {
    return kept.Get(
        "probe", [this] { return paths; },
        [this] {
          ++computes;
          std::string text;
          for (const std::string& path : paths) text += describe(path) + ";";
          return text;
        });
  }
  // Builds the text as Ask does but past the kept value and without counting, which makes it the
  // reference for what Ask ought to return.
  std::string Fresh() const {
    std::string text;
    for (const std::string& path : paths) text += describe(path) + ";";
    return text;
  }
};

// How often asking again computes, with `between` done between the two
// asks. Other tests change folders on the way to ours (the shared scratch
// folder) at any time, and any change moves the epoch; so this tries until
// one pair of asks ran with the epoch unmoved, and only then counts.
// -1 when no try was quiet.
int computesOfAnotherAsk(
    Probe& probe, const std::function<void()>& between = [] {}) {
  // The result is 0 when the second ask was served from the kept answer and 1 when it had to
  // compute. `between` may run many times, so it has to be repeatable, and it must not move the
  // epoch itself or no try would count.
  for (int attempt = 0; attempt < 200; ++attempt) {
    const std::optional<std::uint64_t> before = ChangeEpoch();
    probe.Ask();
    // Read after the first ask, whose own computation must not be counted.
    const int computed = probe.computes;
    between();
    probe.Ask();
    // Two empty optionals compare equal, so when there is no epoch at all the first try counts.
    if (ChangeEpoch() == before) return probe.computes - computed;
  }
  return -1;
}

class ChangeWatchTest : public ::testing::Test {
 protected:
  TempDir dir_;

  // The switch is not part of the fixture, so it is put back even after a failed test. Otherwise
  // later tests would run without a watch.
  void TearDown() override { SetChangeWatchUnavailableForTesting(false); }
  std::string Sub(const std::string& name) const { return dir_.Sub(name); }
};

// "Missing" is an answer like any other and is kept as well. Appending to a file leaves its mode
// alone, so that must not cause a new computation either.
TEST_F(ChangeWatchTest, AnAnswerIsKeptWhileNothingItDependsOnChanges) {
  fs::create_directories(Sub("bin"));
  writeFile(Sub("bin/tool"), "#!/bin/true\n", 0755);
  fs::create_symlink(Sub("bin/tool"), Sub("link"));
  const struct {
    const char* label;
    std::vector<std::string> paths;
    std::function<void()> between;
  } cases[] = {
      {"a file", {Sub("bin/tool")}, [] {}},
      {"a missing file below a missing folder", {Sub("none/deeper/tool")}, [] {}},
      {"a symbolic link", {Sub("link")}, [] {}},
      {"what is written into a file does not count",
       {Sub("bin/tool")},
       [this] { std::ofstream(Sub("bin/tool"), std::ios::app) << "# more\n"; }},
      {"a quiet system folder", {"/usr/bin/env"}, [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Probe probe;
    probe.paths = c.paths;
    // A result of -1, meaning that no try was quiet, fails here too.
    EXPECT_EQ(computesOfAnotherAsk(probe, c.between), 0);
    EXPECT_EQ(probe.Ask(), probe.Fresh());
  }
}

// Where changes cannot be noticed, keeping an answer would risk a stale one, so the second ask has
// to compute again: exactly 1.
TEST_F(ChangeWatchTest, NothingIsKeptWhatCannotBeWatched) {
  writeFile(Sub("tool"), "x", 0755);
  const struct {
    const char* label;
    std::vector<std::string> paths;
    bool unavailable;
  } cases[] = {
      {"inotify cannot be used", {Sub("tool")}, true},
      {"a relative path", {"relative/tool"}, false},
      {"a file system that does not report changes", {"/proc/self/status"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Set for each case, which also turns the watch back on after the first one.
    SetChangeWatchUnavailableForTesting(c.unavailable);
    Probe probe;
    probe.paths = c.paths;
    EXPECT_EQ(computesOfAnotherAsk(probe), 1);
  }
}

TEST_F(ChangeWatchTest, PathsThatDifferAfterComputingKeepNothing) {
  KeptWhileUnchanged<int> kept;
  int asked = 0;
  int computes = 0;
  const auto ask = [&] {
    // The path flips at each call, Sub("1") first and Sub("0") next, so no two calls in a row
    // agree on what the answer depends on.
    return kept.Get(
        "k", [&] { return std::vector<std::string>{Sub(std::to_string(++asked % 2))}; },
        [&] { return ++computes; });
  };
  ask();
  ask();
  EXPECT_EQ(computes, 2);
}

TEST_F(ChangeWatchTest, AFailedComputeKeepsNothing) {
  KeptWhileUnchanged<int> kept;
  const auto paths = [this] { return std::vector<std::string>{Sub("x")}; };
  // The exception has to reach the caller and leave nothing behind under "k", so the next Get with
  // the same key and paths computes 7.
  EXPECT_THROW(kept.Get("k", paths, []() -> int { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(kept.Get("k", paths, [] { return 7; }), 7);
}

TEST_F(ChangeWatchTest, EveryChangeShowsAtTheNextAsk) {
  // Each case: the path asked about, what is there first, and the change.
  const struct {
    const char* label;
    std::string path;
    std::function<void()> before;
    std::function<void()> change;
  } cases[] = {
      {"mode changed", Sub("a/tool"),
       [this] {
         fs::create_directories(Sub("a"));
         writeFile(Sub("a/tool"), "x", 0644);
       },
       [this] { ::chmod(Sub("a/tool").c_str(), 0755); }},
      {"mode changed through another hard link", Sub("b/tool"),
       [this] {
         // Both names share one inode. The chmod goes through the other folder, so nothing happens
         // in the folder that was asked about, yet the mode there turns from 644 to 700.
         fs::create_directories(Sub("b"));
         writeFile(Sub("b/tool"), "x", 0644);
         fs::create_directories(Sub("elsewhere"));
         fs::create_hard_link(Sub("b/tool"), Sub("elsewhere/tool"));
       },
       [this] { ::chmod(Sub("elsewhere/tool").c_str(), 0700); }},
      {"a missing folder two levels deep made with the file", Sub("c/d/e/tool"),
       [this] { fs::create_directories(Sub("c")); },
       [this] {
         // Only c exists at first, so the nearest thing to watch lies two levels above the file's
         // folder. The answer goes from "missing;" to "755;".
         fs::create_directories(Sub("c/d/e"));
         writeFile(Sub("c/d/e/tool"), "x", 0755);
       }},
      {"a folder on the way replaced by another", Sub("f/g/tool"),
       [this] {
         fs::create_directories(Sub("f/g"));
         writeFile(Sub("f/g/tool"), "x", 0755);
         fs::create_directories(Sub("f/new"));
       },
       [this] {
         // The file itself is never touched. The empty folder takes the place of g, so the path no
         // longer leads to a tool.
         fs::rename(Sub("f/g"), Sub("f/old"));
         fs::rename(Sub("f/new"), Sub("f/g"));
       }},
      {"a link on the way pointed elsewhere", Sub("h/via/tool"),
       [this] {
         fs::create_directories(Sub("h/one"));
         fs::create_directories(Sub("h/two"));
         writeFile(Sub("h/one/tool"), "x", 0755);
         fs::create_directory_symlink("one", Sub("h/via"));
       },
       [this] {
         // Renaming over the old link swaps it in one step. Folder two holds no tool, so the
         // answer becomes "missing;".
         fs::create_directory_symlink("two", Sub("h/via.new"));
         fs::rename(Sub("h/via.new"), Sub("h/via"));
       }},
      {"the target of a chain of links removed", Sub("i/first"),
       [this] {
         fs::create_directories(Sub("i/deep"));
         writeFile(Sub("i/deep/target"), "x", 0755);
         // The relative link resolves from folder i, so first leads to second and second to the
         // target. Removing the target leaves both links untouched.
         fs::create_symlink("../i/second", Sub("i/first"));
         fs::create_symlink(Sub("i/deep/target"), Sub("i/second"));
       },
       [this] { fs::remove(Sub("i/deep/target")); }},
      {"a path through \"..\"", Sub("j/k/../tool"), [this] { fs::create_directories(Sub("j/k")); },
       [this] { writeFile(Sub("j/tool"), "x", 0755); }},
      {"a path below a file, the file replaced by a folder", Sub("l/tool/inner"),
       [this] {
         fs::create_directories(Sub("l"));
         writeFile(Sub("l/tool"), "x", 0644);
       },
       [this] {
         // While l/tool is a file the lookup of inner fails and reads "missing"; afterwards it
         // reads "folder".
         fs::remove(Sub("l/tool"));
         fs::create_directories(Sub("l/tool/inner"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.before();
    Probe probe;
    probe.paths = {c.path};
    const std::string first = probe.Ask();
    EXPECT_EQ(probe.Ask(), first);
    c.change();
    // Guards the table itself: a change that leaves the description as it was would make the next
    // check pass without proving anything.
    ASSERT_NE(probe.Fresh(), first) << "the case changes nothing";
    // There is no wait between the change and this ask, so a change that shows only after a delay
    // fails.
    EXPECT_EQ(probe.Ask(), probe.Fresh());
  }
}

TEST_F(ChangeWatchTest, AnAskThatBeginsAfterAChangeSeesIt) {
  writeFile(Sub("tool"), "x", 0644);
  Probe probe;
  probe.paths = {Sub("tool")};
  constexpr int kAsks = 200;
  std::atomic<bool> changed{false};
  std::atomic<int> stale{0};
  std::vector<std::atomic<int>> asks(4);
  {
    // The threads live in an inner scope: leaving it, also through a failed ASSERT, stops and
    // joins them before `stale` is read.
    std::vector<std::jthread> askers;
    for (auto& count : asks) {
      askers.emplace_back([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          // The flag has to be read before asking. It is set only after the chmod has returned, so
          // true here proves that the ask began after the change; an old answer to an earlier ask
          // is fine.
          const bool after = changed.load();
          if (probe.Ask() != "755;" && after) ++stale;
          ++count;
        }
      });
    }
    // Waits until every asker has asked kAsks more times than it had when
    // this began.
    const auto everyAskerAskedAgain = [&] {
      // Counts from where each asker stands now, so the same check works before and after the
      // change. It gives false if 60 seconds pass first.
      std::vector<int> from;
      for (auto& count : asks) from.push_back(count.load());
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (;;) {
        bool all = true;
        for (std::size_t i = 0; i < asks.size(); ++i) all = all && asks[i] >= from[i] + kAsks;
        if (all || std::chrono::steady_clock::now() > deadline) return all;
        std::this_thread::yield();
      }
    };
    // Makes sure the old answer has been asked for many times before the mode changes.
    ASSERT_TRUE(everyAskerAskedAgain());
    ::chmod(Sub("tool").c_str(), 0755);
    changed = true;
    ASSERT_TRUE(everyAskerAskedAgain());
  }
  EXPECT_EQ(stale.load(), 0);
}

}  // namespace
}  // namespace orvi::platform
