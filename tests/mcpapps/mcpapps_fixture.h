#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcpapps/server_command.h"
#include "store/store.h"
#include "support/fakes.h"
#include "support/temp_home.h"

namespace orvi::mcpapps {

// A store in a private home folder whose ~/.local/bin holds the fake outside
// servers under their real names (so they are found before npx), and whose
// agent tool is the fake agy. Each fake appends to a record file of its own.
class MCPAppsTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
  const std::string agy_record_ = home_.root() + "/agy.jsonl";
  const std::string imap_record_ = home_.root() + "/imap.jsonl";
  const std::string lark_record_ = home_.root() + "/lark.jsonl";
  const std::string mcp_record_ = home_.root() + "/mcp.jsonl";
  testing::ScopedEnv agy_env_{"ORVI_FAKE_RECORD", agy_record_};
  testing::ScopedEnv imap_env_{"ORVI_FAKE_IMAP_RECORD", imap_record_};
  testing::ScopedEnv lark_env_{"ORVI_FAKE_LARK_RECORD", lark_record_};
  testing::ScopedEnv mcp_env_{"ORVI_FAKE_MCP_RECORD", mcp_record_};
  std::unique_ptr<store::Store> store_;

  void SetUp() override;

  // The path under which the fake `name` stands in for `program`.
  std::string bin(const std::string& program) const {
    return home_.user_home() + "/.local/bin/" + program;
  }
  // The records of one event of a record file.
  static std::vector<nlohmann::ordered_json> records(const std::string& file,
                                                     const std::string& event) {
    return testing::FakeRecordsOf(file, event);
  }
  // The arguments of each agy command the registry mirror ran.
  std::vector<std::vector<std::string>> agyCommands() const;
};

}  // namespace orvi::mcpapps
