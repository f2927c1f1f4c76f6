#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "mcpapps/app_save.h"
#include "mcpapps/server_command.h"
#include "mcpclient/protocol.h"
#include "store/records.h"

namespace orvi::store {
class Store;
}

namespace orvi::mcpapps {

// The built-in e-mail app: one MCP app record, "email-mcp", that starts the
// outside server "imap-mcp-server", whose mailbox accounts we manage by
// calling its account tools. The accounts and their passwords live only in
// that server's own encrypted store: a password is handed to its add tool
// once, never kept, and hidden in every text we give back. Every tool call
// starts a fresh server process. Any thread.

inline constexpr std::string_view kEmailAppID = "email-mcp";

// What an account tool's failure reads as; what() is the finished text.
class EmailToolError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// The installed imap-mcp-server, else npx with "-y imap-mcp-server".
ServerCommand ResolveEmailMCPCommand();

// The app record a set-up saves. Read-write sets IMAP_MCP_READ_ONLY to
// "false" rather than leaving it out, since the store keeps a stored
// environment when it is given an empty one.
store::MCPApp BuildEmailMCPApp(const ServerCommand& command, bool read_only,
                               std::string_view permission, bool enabled);

// The app the account tools are called on: never stored, and without the
// read-only switch, which does not apply to them.
store::MCPApp BuildEmailMCPAdminApp(const ServerCommand& command);

// Whether a stored e-mail app reads mail only: its IMAP_MCP_READ_ONLY,
// trimmed, is "true" in any case, or its permission is not "read_write".
bool EmailAppReadOnly(const store::MCPApp& app);

// Saves the e-mail app (a refusal of the store is thrown), mirrors it and,
// with ProbeAfterSave::Yes, probes it and records the outcome. The command's
// availability is not looked at: the app is saved even when it cannot start.
SavedApp UpsertAndSyncEmailMCP(store::Store& store, const mcpclient::CallContext& ctx,
                               const ServerCommand& command, bool read_only,
                               std::string_view permission, bool enabled, ProbeAfterSave probe);

// The accounts in the list tool's output: {"accounts": [...]} or a bare list,
// each account with the keys id, name, host, port, user, email, tls,
// smtpHost, smtpPort, smtpSecure (the optional ones left out when empty,
// other keys dropped). Anything else, a member of the wrong type included,
// gives an empty list. Always a JSON list.
base::Json ParseEmailAccountsOutput(std::string_view text);

struct EmailAccountList {
  base::Json Accounts = base::Json::array();
  std::string Error;  // why they could not be listed; "" when they could
};

// The server's accounts. Without an available command: none, and the
// error "本机未检测到 Node.js / npx 环境".
EmailAccountList ListEmailMCPAccounts(const mcpclient::CallContext& ctx,
                                      const ServerCommand& command);

// One mailbox to add, after the request's defaults and trimming.
struct EmailAccountRequest {
  std::string Name;
  std::string Host;
  std::int64_t Port = 993;
  bool TLS = true;
  std::string User;
  std::string Password;  // as sent
  std::string Email;
  std::string SMTPHost;
  std::int64_t SMTPPort = 0;
  std::optional<bool> SMTPSecure;
};

// The add tool's arguments: name, host, port, user, password, tls; email and
// smtpHost when not empty, smtpPort when in 1..65535, smtpSecure when given.
base::Json AddAccountArguments(const EmailAccountRequest& account);

// The account id in the add tool's output: its trimmed "id", else its
// "account"."id"; "" when the output is no such object.
std::string AddedAccountID(std::string_view output);

// Whether a check tool's output says the check failed: lower-cased, it holds
// "\"success\":false" or "\"connected\":false".
bool AccountCheckFailed(std::string_view output);

struct AddedAccount {
  bool TestOK = false;
  std::string Message;
};

// Adds the account and, when the server names its id, checks that it can
// log in. Throws EmailToolError "添加邮箱账号失败：<why>" when the add tool
// fails; a failed check is no failure (the account stays added). The
// password never appears in what is thrown or given.
AddedAccount AddEmailAccount(const mcpclient::CallContext& ctx, const ServerCommand& command,
                             const EmailAccountRequest& account);

struct AccountCheck {
  bool OK = false;
  std::string Text;  // the check's output, or why it could not run
};

// Runs the check tool on an account.
AccountCheck TestEmailAccount(const mcpclient::CallContext& ctx, const ServerCommand& command,
                              std::string_view account_id);

// Removes an account. Throws EmailToolError "移除邮箱账号失败：<why>".
void RemoveEmailAccount(const mcpclient::CallContext& ctx, const ServerCommand& command,
                        std::string_view account_id);

}  // namespace orvi::mcpapps
