/*
 * Finds and links the fake tools, reads the JSON lines they append to a record file, and watches
 * processes through /proc. Both waits poll: one reads the whole record file again in each round,
 * the other asks ProcessAlive again, with a short sleep between rounds and a steady-clock deadline
 * that changes of the system time cannot move.
 */
#include "support/fakes.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ios>
#include <stdexcept>
#include <time.h>

namespace orvi::testing {
namespace {

using Clock = std::chrono::steady_clock;

void shortPause() {
  // 5 ms. A signal may cut the sleep short, which only makes the caller look again sooner.
  timespec ts{0, 5 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

}  // namespace

std::string FakeBinDir() {
  const char* dir = std::getenv("ORVI_TEST_BIN_DIR");
  if (dir == nullptr || *dir == '\0') {
    throw std::runtime_error("ORVI_TEST_BIN_DIR is not set (run the tests through ctest)");
  }
  // With /b/tests in the variable this gives /b/fakes/bin. The value must not end in a slash,
  // since parent_path() would then drop only the slash.
  return (std::filesystem::path(dir).parent_path() / "fakes" / "bin").string();
}

std::string FakeTool(const std::string& name) {
  return FakeBinDir() + "/" + name;
}

void LinkFake(const std::string& name, const std::string& link) {
  std::filesystem::create_directories(std::filesystem::path(link).parent_path());
  // Throws when something already exists at the link path.
  std::filesystem::create_symlink(FakeTool(name), link);
}

std::vector<nlohmann::ordered_json> ReadFakeRecords(const std::string& path) {
  std::vector<nlohmann::ordered_json> records;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // A fake may be in the middle of its write: a cut line is not read yet.
    auto value = nlohmann::ordered_json::parse(line, nullptr, false);
    if (!value.is_discarded()) records.push_back(std::move(value));
  }
  return records;
}

std::vector<nlohmann::ordered_json> FakeRecordsOf(const std::string& path,
                                                  const std::string& event) {
  std::vector<nlohmann::ordered_json> out;
  for (auto& r : ReadFakeRecords(path)) {
    // A record without an "event" counts as having an empty one.
    if (r.value("event", "") == event) out.push_back(std::move(r));
  }
  return out;
}

nlohmann::ordered_json WaitForFakeRecord(
    const std::string& path, const std::function<bool(const nlohmann::ordered_json&)>& pred,
    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (const auto& r : ReadFakeRecords(path)) {
      if (pred(r)) return r;
    }
    // Checked after a full pass over the records, so even a zero timeout looks once.
    if (Clock::now() >= deadline) {
      throw std::runtime_error("no such fake record in " + path + " in time");
    }
    shortPause();
  }
}

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string all;
  try {
    all.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    // Reaped between the open and the read (ESRCH): it has gone.
    return false;
  }
  // The state follows the command name, which is in brackets.
  std::size_t close = all.rfind(')');
  // The name may itself hold brackets, so the last one counts: in "7 (a) b) S 1" the state S is
  // two places after it.
  if (close == std::string::npos || close + 2 >= all.size()) return false;
  char state = all[close + 2];
  // Z is a zombie, which has ended but still has its /proc entry until its parent reaps it.
  return state != 'Z' && state != 'X';
}

bool WaitProcessGone(int pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (ProcessAlive(pid)) {
    if (Clock::now() >= deadline) return false;
    shortPause();
  }
  return true;
}

}  // namespace orvi::testing
