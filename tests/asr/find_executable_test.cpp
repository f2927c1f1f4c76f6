/*
 * Checks that looking up a program gives the answer that holds now, even if the same name was
 * looked up a moment before. Each case builds a small tree of folders, makes it the search path,
 * looks the name up twice, changes the tree and looks again. The changes cover permissions, files,
 * links and whole folders, including folders that did not exist at the first lookup. A second test
 * does the same for a program given by its path.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "asr/asr.h"
#include "support/temp_home.h"

namespace orvi::asr {
namespace {

namespace fs = std::filesystem;

constexpr char kName[] = "orvi-probe-tool";
// Where it may be, relative to the case's folder.
constexpr char kInA[] = "a/orvi-probe-tool";
constexpr char kInB[] = "b/orvi-probe-tool";
constexpr char kInNew[] = "new/bin/orvi-probe-tool";
constexpr char kInDeep[] = "deep/x/bin/orvi-probe-tool";

// Folders of one case: the search path is a, b, then two that do not exist
// yet, one and two levels below a missing folder.
struct Folders {
  std::string root;

  std::string At(const std::string& rel) const { return root + "/" + rel; }
  std::string SearchPath() const {
    return At("a") + ":" + At("b") + ":" + At("new/bin") + ":" + At("deep/x/bin");
  }
  // The mode is set by chmod after writing, since a newly written file is not executable. The
  // unnamed stream closes at the end of its statement, so the file is complete by then.
  void Program(const std::string& rel, mode_t mode = 0755) const {
    fs::create_directories(fs::path(At(rel)).parent_path());
    std::ofstream(At(rel)) << "#!/bin/true\n";
    ::chmod(At(rel).c_str(), mode);
  }
  // The link holds the full path of its target, so it stays valid when it is renamed into another
  // folder.
  void Link(const std::string& target_rel, const std::string& rel) const {
    fs::create_symlink(At(target_rel), At(rel));
  }
};

TEST(FindExecutableTest, EveryChangeOfTheFoldersShowsAtTheNextLookup) {
  orvi::testing::TestHome home;
  using Step = std::function<void(const Folders&)>;
  const struct {
    const char* label;
    Step before;
    Step change;
    std::string found_before;  // relative to the case's folder; "" for none
    std::string found_after;
  } cases[] = {
      {"made executable", [](auto& f) { f.Program(kInA, 0644); },
       [](auto& f) { ::chmod(f.At(kInA).c_str(), 0755); }, "", kInA},
      {"made not executable", [](auto& f) { f.Program(kInA); },
       [](auto& f) { ::chmod(f.At(kInA).c_str(), 0644); }, kInA, ""},
      {"created", [](auto&) {}, [](auto& f) { f.Program(kInB); }, "", kInB},
      {"removed", [](auto& f) { f.Program(kInB); }, [](auto& f) { fs::remove(f.At(kInB)); }, kInB,
       ""},
      {"renamed into place", [](auto& f) { f.Program("a/.new"); },
       [](auto& f) { fs::rename(f.At("a/.new"), f.At(kInA)); }, "", kInA},
      {"replaced by a symbolic link",
       [](auto& f) {
         f.Program(kInA, 0644);
         f.Program("elsewhere/real");
       },
       [](auto& f) {
         f.Link("elsewhere/real", "a/.link");
         // Renaming puts the link over the old file in one step, so the name in the folder is
         // never missing.
         fs::rename(f.At("a/.link"), f.At(kInA));
       },
       "", kInA},
      {"the target of a link removed",
       [](auto& f) {
         // The target lies outside the search path, so its removal changes nothing in the searched
         // folders themselves.
         f.Program("elsewhere/real");
         fs::create_directories(f.At("a"));
         f.Link("elsewhere/real", kInA);
       },
       [](auto& f) { fs::remove(f.At("elsewhere/real")); }, kInA, ""},
      {"a missing folder made with the program", [](auto&) {}, [](auto& f) { f.Program(kInNew); },
       "", kInNew},
      {"a folder two levels below a missing one made with the program", [](auto&) {},
       [](auto& f) { f.Program(kInDeep); }, "", kInDeep},
      {"an earlier folder gains the name", [](auto& f) { f.Program(kInB); },
       [](auto& f) { f.Program(kInA); }, kInB, kInA},
      {"a folder replaced by one holding the program",
       [](auto& f) {
         fs::create_directories(f.At("a"));
         // The program is made before the first lookup, so the later swap moves folders only and
         // leaves the file itself untouched.
         f.Program("a2/" + std::string(kName));
       },
       [](auto& f) {
         fs::rename(f.At("a"), f.At("a.old"));
         fs::rename(f.At("a2"), f.At("a"));
       },
       "", kInA},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A search path of its own: a new key, so nothing kept by another case.
    const Folders f{home.root() + "/case" + std::to_string(n++)};
    fs::create_directories(f.root);
    orvi::testing::ScopedEnv path("PATH", f.SearchPath());
    // An empty expectation means not found and stays empty, because findExecutable returns an
    // empty string then.
    const auto want = [&f](const std::string& rel) { return rel.empty() ? rel : f.At(rel); };
    c.before(f);
    EXPECT_EQ(findExecutable(kName), want(c.found_before));
    // The second lookup must agree with the first, and it gives a remembered answer the chance to
    // be used before the change.
    EXPECT_EQ(findExecutable(kName), want(c.found_before));
    c.change(f);
    EXPECT_EQ(findExecutable(kName), want(c.found_after));
  }
}

TEST(FindExecutableTest, AProgramNamedByItsPathIsLookedAtAfterEveryChange) {
  orvi::testing::TempDir dir;
  const std::string program = dir.Sub("tool");
  EXPECT_EQ(findExecutable(program), "");
  std::ofstream(program) << "#!/bin/true\n";
  ::chmod(program.c_str(), 0644);
  EXPECT_EQ(findExecutable(program), "");
  ::chmod(program.c_str(), 0755);
  EXPECT_EQ(findExecutable(program), program);
  fs::remove(program);
  // Folders normally carry execute permission, so a check of the permission bits alone would
  // accept this one.
  fs::create_directory(program);  // a folder is no program
  EXPECT_EQ(findExecutable(program), "");
}

}  // namespace
}  // namespace orvi::asr
