#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "server/events.h"
#include "server_fixture.h"
#include "support/fakes.h"
#include "support/temp_home.h"

namespace orvi::server {

// The service with the fake agent tool as agy_bin and the fake outside
// servers of the built-in apps in ~/.local/bin (found before npx), each
// fake appending to a record file of its own; events are subscribed.
class MCPRoutesTest : public ServiceTest {
 protected:
  const std::string agy_record_ = home_.root() + "/agy.jsonl";
  const std::string imap_record_ = home_.root() + "/imap.jsonl";
  const std::string lark_record_ = home_.root() + "/lark.jsonl";
  const std::string mcp_record_ = home_.root() + "/mcp.jsonl";
  testing::ScopedEnv agy_env_{"ORVI_FAKE_RECORD", agy_record_};
  testing::ScopedEnv imap_env_{"ORVI_FAKE_IMAP_RECORD", imap_record_};
  testing::ScopedEnv lark_env_{"ORVI_FAKE_LARK_RECORD", lark_record_};
  testing::ScopedEnv mcp_env_{"ORVI_FAKE_MCP_RECORD", mcp_record_};
  std::unique_ptr<EventBroker::Subscription> events_;

  void SetUp() override;
  void TearDown() override;

  // One request with a JSON body (none when `body` is null).
  testing::HttpReply Send(const std::string& method, const std::string& target,
                          const base::Json& body = nullptr);
  // Send, expecting `status`; the reply's body parsed.
  base::Json SendJSON(const std::string& method, const std::string& target,
                      const base::Json& body = nullptr, int status = 200);
  // The arguments of each registry command the fake agy ran ("mcp", ...).
  std::vector<std::vector<std::string>> mirrorCommands() const;
  // The pids of the resident agent workers started so far, in order.
  std::vector<int> workerStarts() const;
  // Waits until `n` workers have started; their pids.
  std::vector<int> waitForWorkers(std::size_t n) const;
  // The "sync" events published so far.
  std::vector<base::Json> syncEvents();
  // The fake MCP server over stdio as an app record to save.
  base::Json stdioApp(const std::string& name) const;
};

}  // namespace orvi::server
