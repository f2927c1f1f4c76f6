/*
 * Serves the routes that set up the email MCP app and manage its mail accounts. Each handler that
 * touches accounts first resolves the server command, since listing, adding, testing and removing
 * are all done with it. Setup and adding an account also save the app in the store and answer
 * through savedAnswer. Changes end by reloading the warm engine, and those that save the app also
 * broadcast mcp_changed.
 */
#include <optional>
#include <string>

#include "base/text.h"
#include "mcpapps/email_app.h"
#include "mcpclient/protocol.h"
#include "server/body.h"
#include "server/fresh_lists.h"
#include "server/handler.h"
#include "server/reply.h"
#include "server/routes/routes.h"
#include "server/services.h"
#include "store/mcp_apps.h"

namespace orvi::server {
namespace {

constexpr char kNoAccountID[] = "缺少 accountId";
constexpr char kNoNpx[] = "本机未检测到 Node.js / npx";

// A blank permission follows the read-only switch.
std::string askedPermission(const ObjectBody& body, bool read_only) {
  std::string permission = base::TrimSpace(body.Text("permission"));
  // With no permission given, read_only true yields "read_only" and false yields "read_write". Any
  // other text is passed on as sent, apart from trimming.
  if (permission.empty()) permission = read_only ? "read_only" : "read_write";
  return permission;
}

base::Json savedAnswer(Services& s, const mcpapps::SavedApp& saved) {
  // The app goes through Masked before it is written out; keep that step in any answer that
  // carries an app. The list is read here, so call this after the save. A null probe means none
  // was made.
  return {{"app", store::ToJson(store::Masked(saved.App))},
          {"mcpApps", freshMCPApps(s.store)},
          {"probe", saved.Probe ? mcpclient::ToJson(*saved.Probe) : base::Json(nullptr)},
          {"syncError", saved.SyncError}};
}

// The account id of the path, and a command that can start; 400 otherwise.
std::string accountIDFor(const Request& req, const mcpapps::ServerCommand& command) {
  std::string id = base::TrimSpace(req.PathValue("accountId"));
  // The id is checked before the command, so a request that fails both is told about the id.
  if (id.empty()) throw ReplyError(400, kNoAccountID);
  if (!command.Available) throw ReplyError(400, kNoNpx);
  return id;
}

void handleEmailMCPStatus(Services& s, Request& req, Response& res) {
  const mcpapps::ServerCommand command = mcpapps::ResolveEmailMCPCommand();
  // A failed read looks like an app that was never configured: mcpConfigured is false and the
  // permission falls back to read-only.
  const std::optional<store::MCPApp> app =
      orEmpty([&] { return store::GetMCPApp(s.store, mcpapps::kEmailAppID); });
  mcpapps::EmailAccountList list;
  // Listing needs the command, so it is left out when that cannot start or when the caller sends
  // skipList=1. Only "1" counts; "true" still lists. When skipped, the answer carries the empty
  // list made above.
  if (command.Available && base::TrimSpace(req.Query("skipList")) != "1") {
    list = mcpapps::ListEmailMCPAccounts({}, command);
  }
  writeJSON(res, 200,
            {{"accounts", list.Accounts},
             {"error", list.Error},
             {"mcpConfigured", app.has_value()},
             {"npxAvailable", command.Available},
             {"permission", app ? app->Permission : "read_only"},
             {"readOnly", app ? mcpapps::EmailAppReadOnly(*app) : true}});
}

void handleEmailMCPSetup(Services& s, Request& req, Response& res) {
  const ObjectBody body(req);
  // Absent switches take the cautious or usual side: read-only, enabled and probed.
  const bool read_only = body.OptionalBool("readonly").value_or(true);
  const std::string permission = askedPermission(body, read_only);
  const bool enabled = body.OptionalBool("enabled").value_or(true);
  const bool probe = body.OptionalBool("autoprobe").value_or(true);
  // A failed save answers 400 and leaves the handler, so the reload and the broadcast below follow
  // only a successful one.
  const mcpapps::SavedApp saved = orReply(400, [&] {
    return mcpapps::UpsertAndSyncEmailMCP(
        s.store, {}, mcpapps::ResolveEmailMCPCommand(), read_only, permission, enabled,
        probe ? mcpapps::ProbeAfterSave::Yes : mcpapps::ProbeAfterSave::No);
  });
  base::Json answer = savedAnswer(s, saved);
  answer["ok"] = true;
  s.reloadWarmAgyAsync();
  s.broadcastSync("mcp_changed", "web", "已更新企业/个人邮箱 MCP 配置");
  writeJSON(res, 200, byteOrdered(answer));
}

mcpapps::EmailAccountRequest accountRequest(const ObjectBody& body) {
  mcpapps::EmailAccountRequest a;
  a.Host = base::TrimSpace(body.Text("host"));
  a.User = base::TrimSpace(body.Text("user"));
  a.Name = base::TrimSpace(body.Text("name"));
  // An account without a name is shown under its user.
  if (a.Name.empty()) a.Name = a.User;
  // Not trimmed, since spaces may belong to a password. The blank check in
  // handleEmailMCPAddAccount trims a copy and leaves this value as it is.
  a.Password = body.Text("password");
  a.Email = base::TrimSpace(body.Text("email"));
  a.SMTPHost = base::TrimSpace(body.Text("smtphost"));
  a.Port = body.Integer("port").value_or(0);
  // An absent port arrives as 0 and, like 70000, becomes 993, the standard port for IMAP over TLS.
  // A port in range, such as 143, is kept.
  if (a.Port < 1 || a.Port > 65535) a.Port = 993;
  a.TLS = body.OptionalBool("tls").value_or(true);
  a.SMTPPort = body.Integer("smtpport").value_or(0);
  // Stays optional so that "not given" remains distinct from false. An absent smtpport is likewise
  // passed on as 0.
  a.SMTPSecure = body.OptionalBool("smtpsecure");
  return a;
}

void handleEmailMCPAddAccount(Services& s, Request& req, Response& res) {
  const ObjectBody body(req);
  const mcpapps::EmailAccountRequest account = accountRequest(body);
  const bool read_only = body.OptionalBool("readonly").value_or(true);
  const std::string permission = askedPermission(body, read_only);
  // Missing fields are reported before the command is resolved, so the caller hears of them even
  // on a machine without npx.
  if (account.Host.empty() || account.User.empty() || base::TrimSpace(account.Password).empty()) {
    throw ReplyError(400, "请填写完整的 IMAP 服务器地址、邮箱账号与专用密码 / 授权码");
  }
  const mcpapps::ServerCommand command = mcpapps::ResolveEmailMCPCommand();
  if (!command.Available) {
    throw ReplyError(400, "本机未检测到 Node.js / npx，请先安装 Node.js（如 brew install node）");
  }
  // If adding fails, the 400 ends the request before the app is saved or anyone is notified.
  const mcpapps::AddedAccount added =
      orReply(400, [&] { return mcpapps::AddEmailAccount({}, command, account); });

  // The account is added whatever follows; a failed save shows as an empty app.
  mcpapps::SavedApp saved;
  try {
    // Here the app is always enabled and probed; the enabled and autoprobe switches belong to
    // setup and are not read.
    saved = mcpapps::UpsertAndSyncEmailMCP(s.store, {}, command, read_only, permission, true,
                                           mcpapps::ProbeAfterSave::Yes);
  } catch (const orvi::Error&) {
    saved = {};
  }
  // Listed after the add, so the answer shows the accounts as they now stand.
  const mcpapps::EmailAccountList list = mcpapps::ListEmailMCPAccounts({}, command);
  base::Json answer = savedAnswer(s, saved);
  answer["accounts"] = list.Accounts;
  answer["message"] = added.Message;
  answer["ok"] = true;
  // Separate from ok, which says the account was added: testOk carries the result of the test made
  // while adding it.
  answer["testOk"] = added.TestOK;
  s.reloadWarmAgyAsync();
  s.broadcastSync("mcp_changed", "web", "已添加并加密保存邮箱账号");
  writeJSON(res, 200, byteOrdered(answer));
}

void handleEmailMCPTestAccount(Services& /*s*/, Request& req, Response& res) {
  const mcpapps::ServerCommand command = mcpapps::ResolveEmailMCPCommand();
  const std::string id = accountIDFor(req, command);
  const mcpapps::AccountCheck check = mcpapps::TestEmailAccount({}, command, id);
  if (check.OK) {
    writeJSON(res, 200, {{"ok", true}, {"result", check.Text}});
  } else {
    // A failed test still answers 200, because the request itself worked; callers must look at ok,
    // and the text moves from "result" to "error".
    writeJSON(res, 200, {{"error", check.Text}, {"ok", false}});
  }
}

void handleEmailMCPRemoveAccount(Services& s, Request& req, Response& res) {
  const mcpapps::ServerCommand command = mcpapps::ResolveEmailMCPCommand();
  const std::string id = accountIDFor(req, command);
  // A failed removal answers 400 before the list is read or the engine reloaded. The saved app is
  // not changed by this route.
  orReply(400, [&] { mcpapps::RemoveEmailAccount({}, command, id); });
  const mcpapps::EmailAccountList list = mcpapps::ListEmailMCPAccounts({}, command);
  s.reloadWarmAgyAsync();
  writeJSON(res, 200, {{"accounts", list.Accounts}, {"ok", true}});
}

}  // namespace

// The {accountId} in the two account paths is the name accountIDFor passes to PathValue, so they
// must be renamed together.
void RegisterEmailMCPRoutes(Router& mux, Services& services) {
  AddRoute(mux, services, "GET /api/apps/email-mcp/status", handleEmailMCPStatus);
  AddRoute(mux, services, "POST /api/apps/email-mcp/setup", handleEmailMCPSetup);
  AddRoute(mux, services, "POST /api/apps/email-mcp/accounts", handleEmailMCPAddAccount);
  AddRoute(mux, services, "POST /api/apps/email-mcp/accounts/{accountId}/test",
           handleEmailMCPTestAccount);
  AddRoute(mux, services, "DELETE /api/apps/email-mcp/accounts/{accountId}",
           handleEmailMCPRemoveAccount);
}

}  // namespace orvi::server
