#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvi::testing {

// The folder of the fake outside tools of this build (<build>/fakes/bin, the
// sibling of $ORVI_TEST_BIN_DIR). Throws std::runtime_error when
// ORVI_TEST_BIN_DIR is not set.
std::string FakeBinDir();

// The path of one fake tool: "agy", "claude", "codex", "kimi" or "dsh".
std::string FakeTool(const std::string& name);

// Makes `link` (creating its folders) a symbolic link to the fake `name`.
void LinkFake(const std::string& name, const std::string& link);

// The lines the fakes appended to the record file (ORVI_FAKE_RECORD), each
// parsed; empty when there is no such file yet.
std::vector<nlohmann::ordered_json> ReadFakeRecords(const std::string& path);

// Records with the given "event" ("start", "stdin", "turn", "grandchild").
std::vector<nlohmann::ordered_json> FakeRecordsOf(const std::string& path,
                                                  const std::string& event);

// Waits until some record satisfies `pred` and returns it; throws
// std::runtime_error when none did within `timeout`.
nlohmann::ordered_json WaitForFakeRecord(
    const std::string& path, const std::function<bool(const nlohmann::ordered_json&)>& pred,
    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// True while the process exists and has not ended (a zombie counts as
// ended).
bool ProcessAlive(int pid);

// Waits until ProcessAlive(pid) is false; false when it still runs after
// `timeout`.
bool WaitProcessGone(int pid, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace orvi::testing
