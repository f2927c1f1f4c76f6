#pragma once

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ai/on_step.h"
#include "fakes/fake_chat_server.h"
#include "store/settings.h"
#include "support/fakes.h"
#include "support/temp_home.h"

namespace orvi::ai {

// A private home, a temporary folder of the test's own for the runs' files,
// a record file for the fakes, and the progress reports of a run.
class RunFixture : public ::testing::Test {
 protected:
  orvi::testing::TestHome home_;
  orvi::testing::TempDir tmp_;
  orvi::testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
  const std::string record_ = home_.root() + "/record.jsonl";
  orvi::testing::ScopedEnv record_env_{"ORVI_FAKE_RECORD", record_};
  std::vector<std::unique_ptr<orvi::testing::ScopedEnv>> env_;
  std::vector<std::pair<std::string, std::string>> steps_;

  // A helper a fake left holding its output (ORVI_FAKE_HOLD_OUTPUT_MS) sleeps
  // far longer than the test; it ends with the test.
  ~RunFixture() override {
    for (const auto& r : orvi::testing::FakeRecordsOf(record_, "grandchild")) {
      const int pid = r["child"].get<int>();
      if (orvi::testing::ProcessAlive(pid)) ::kill(pid, SIGKILL);
    }
  }

  // The pid of the helper the last fake started.
  int Helper() const {
    auto helpers = orvi::testing::FakeRecordsOf(record_, "grandchild");
    return helpers.empty() ? -1 : helpers.back()["child"].get<int>();
  }

  // Sets ORVI_FAKE_<name> for the rest of the test.
  void Fake(const std::string& name, const std::string& value) {
    env_.push_back(std::make_unique<orvi::testing::ScopedEnv>("ORVI_FAKE_" + name, value));
  }

  // Configures the chat API as the second back end, on the fake server, with
  // a model name no default could produce.
  static constexpr const char* kChatModel = "retry-test-model";
  static void UseChatAPI(store::Settings& settings, orvi::testing::FakeChatServer& chat) {
    settings["api_base_url"] = chat.BaseUrl();
    settings["api_key"] = "sk-test";
    settings["api_model"] = kChatModel;
  }

  StepCallback Recorder() {
    return [this](const std::string& kind, const std::string& text) {
      steps_.emplace_back(kind, text);
    };
  }

  std::vector<std::string> StepsOf(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& [k, t] : steps_) {
      if (k == kind) out.push_back(t);
    }
    return out;
  }

  std::vector<nlohmann::ordered_json> Starts() const {
    return orvi::testing::FakeRecordsOf(record_, "start");
  }

  // The arguments of the last start (without the program).
  std::vector<std::string> Argv() const {
    auto starts = Starts();
    if (starts.empty()) return {};
    return starts.back()["argv"].get<std::vector<std::string>>();
  }

  // What the last tool read from its standard input.
  std::string Stdin() const {
    auto records = orvi::testing::FakeRecordsOf(record_, "stdin");
    return records.empty() ? "<none>" : records.back()["text"].get<std::string>();
  }

  // The names left in the temporary folder.
  std::vector<std::string> TmpFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  std::string Folder(const std::string& name) const {
    std::filesystem::create_directories(home_.root() + "/" + name);
    return home_.root() + "/" + name;
  }
};

}  // namespace orvi::ai
