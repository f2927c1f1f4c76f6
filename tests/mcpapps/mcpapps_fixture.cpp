/*
 * Opens the test's store, puts the fake servers in place and reads back the commands the fake
 * agent recorded.
 */
#include "mcpapps_fixture.h"

#include "store/settings.h"

namespace orvi::mcpapps {

void MCPAppsTest::SetUp() {
  store_ = store::Store::Open(home_.home() + "/data/orvi.db", home_.home() + "/mounts", "");
  testing::LinkFake("fake-imap-mcp", bin("imap-mcp-server"));
  testing::LinkFake("fake-lark-mcp", bin("lark-mcp"));
  // The agent's path is a setting kept in the store, so the store has to be open first.
  store::UpdateSettings(*store_, {{"agy_bin", testing::FakeTool("agy")}});
}

std::vector<std::vector<std::string>> MCPAppsTest::agyCommands() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : testing::FakeRecordsOf(agy_record_, "start")) {
    out.push_back(r["argv"].get<std::vector<std::string>>());
  }
  return out;
}

}  // namespace orvi::mcpapps
