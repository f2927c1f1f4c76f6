#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/agy_worker.h"
#include "channels/recorders.h"
#include "channels/types.h"
#include "notes/folders.h"
#include "notes/inbox.h"
#include "server/inbound_turn.h"
#include "server/services.h"
#include "store/assistant_log.h"
#include "store/memories.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/tasks.h"
#include "support/fakes.h"
#include "support/temp_home.h"

namespace orvi::channels {

// What the fake agent answers in these tests: one task to create and one
// memory candidate, and the same with a message to send to a chat (a risky
// action, listed for confirmation).
inline constexpr char kTaskAndMemory[] =
    R"({"reply":"好的","actions":[{"type":"create_task","summary":"新建 写周报","title":"写周报"}],)"
    R"("memorySuggestions":[{"category":"rule","title":"早会","content":"九点开早会"}]})";
inline constexpr char kRiskyMessage[] =
    R"({"reply":"这就发","actions":[{"type":"send_channel_message","summary":"发给团队",)"
    R"("channel":"feishu","message":"周会改到三点"}]})";

// A chat channel joined to the service's inbound road as the service joins
// it: a real store in a private home folder, the service's turn and button
// handlers, the fake agent tool on the search path and the fake speech
// command. The fake agent's answer is fixed per test, before any channel
// thread starts (Start).
class RoadTest : public ::testing::Test {
 protected:
  orvi::testing::TestHome home_;
  std::vector<std::unique_ptr<orvi::testing::ScopedEnv>> env_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<server::Services> services_;
  // Received messages and presses dealt with, taken or refused.
  channels::testing::Counter handled_;

  void SetUp() override {
    const char* path = std::getenv("PATH");
    env("PATH", orvi::testing::FakeBinDir() + ":" + (path ? path : "/usr/bin:/bin"));
    store_ = store::Store::Open(home_.home() + "/data/orvi.db", home_.home() + "/mounts", "");
    store::UpdateSettings(*store_,
                          {{"ai_provider", "agy"},
                           {"asr_mode", "cli"},
                           {"asr_cli_cmd", orvi::testing::FakeTool("fake-asr") + " {file}"}});
    // A fresh store comes with sample tasks; these tests count their own.
    for (const store::Task& t : store::ListTasks(*store_, {})) store::DeleteTask(*store_, t.ID);
    services_ = std::make_unique<server::Services>(*store_, nullptr, nullptr, "v");
  }

  // Every channel has ended before this runs (the subclasses' TearDown).
  void TearDown() override {
    ai::ShutdownAgyWorker();
    services_.reset();
    store_.reset();
    env_.clear();
  }

  void env(const std::string& name, const std::optional<std::string>& value) {
    env_.push_back(std::make_unique<orvi::testing::ScopedEnv>(name, value));
  }

  // The channel data folder.
  std::string dataDir() const { return home_.home() + "/bridge-data"; }

  InboundHandler inbound() {
    return [this](const CallContext&, const InboundEvent& event) -> std::optional<InboundReply> {
      return server::processInboundChannelEvent(*services_, event);
    };
  }
  CardActionHandler cardActions() {
    return [this](const CallContext&, const std::string& action, std::int64_t id, int index) {
      return server::handleNativeCardAction(*services_, action, id, index);
    };
  }

  std::vector<store::AssistantMessage> log() { return store::ListMessages(*store_, 40); }
  std::int64_t lastAssistantID() {
    const std::vector<store::AssistantMessage> all = log();
    return all.empty() ? 0 : all.back().ID;
  }
  std::size_t taskCount() { return store::ListTasks(*store_, {}).size(); }
  std::size_t memoryCount() { return store::ListMemories(*store_, "").size(); }
  std::vector<notes::InboxFileItem> inboxFiles() {
    return notes::ListInboxFiles(*store_, notes::InboxDir(store_->DBPath()));
  }
};

}  // namespace orvi::channels
