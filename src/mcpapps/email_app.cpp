/*
 * Drives the mailbox accounts of an outside server through its tools and builds the app record
 * that starts that server. Adding, testing, listing and removing go through callAccountTool, which
 * makes a throwaway app from the server command; the text that comes back is read by tolerant
 * parsers that give an empty value instead of throwing. A failed tool call surfaces in two ways:
 * adding and removing throw EmailToolError, while listing, testing and the check after an add put
 * the reason in their result. Nothing is kept between calls, so an account is reached only by the
 * id the server reports.
 */
#include "mcpapps/email_app.h"

#include <utility>
#include <vector>

#include "base/text.h"
#include "mcpapps/secrets.h"
#include "mcpclient/stdio_transport.h"

namespace orvi::mcpapps {
namespace {

// BuildEmailMCPApp writes this key and EmailAppReadOnly reads it back, so both must use the same
// name.
constexpr char kReadOnlyVar[] = "IMAP_MCP_READ_ONLY";

// One account as the server reports it, typed as the server's own record
// is: a member of the wrong type fails the whole reading. Null counts as
// absent, and names match in any case.
class AccountShapeError {};

// The pointer aims into `object`, so it is good only while that object lives unchanged.
const base::Json* given(const base::Json& object, std::string_view name) {
  const base::Json* v = base::FindMember(object, name);
  return v == nullptr || v->is_null() ? nullptr : v;
}

std::string textOf(const base::Json& object, std::string_view name) {
  const base::Json* v = given(object, name);
  if (v == nullptr) return "";
  if (!v->is_string()) throw AccountShapeError();
  return v->get<std::string>();
}

// Only a JSON integer passes: 993.0 or "993" fails the whole reading. An absent number gives 0,
// which is how account() knows to leave smtpPort out.
std::int64_t numberOf(const base::Json& object, std::string_view name) {
  const base::Json* v = given(object, name);
  if (v == nullptr) return 0;
  if (!v->is_number_integer()) throw AccountShapeError();
  return v->get<std::int64_t>();
}

// Keeps absent apart from false. account() needs the difference for smtpSecure, which is left out
// when not given, but folds both into false for tls.
std::optional<bool> flagOf(const base::Json& object, std::string_view name) {
  const base::Json* v = given(object, name);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) throw AccountShapeError();
  return v->get<bool>();
}

// Builds a new object instead of copying `v`, so a member spelled "Host" comes out as "host". The
// keys id, name, host, port, user and tls are present in every result, as "", 0 or false when the
// server left them out.
base::Json account(const base::Json& v) {
  if (!v.is_object()) throw AccountShapeError();
  base::Json out = base::Json::object();
  out["id"] = textOf(v, "id");
  out["name"] = textOf(v, "name");
  out["host"] = textOf(v, "host");
  out["port"] = numberOf(v, "port");
  out["user"] = textOf(v, "user");
  if (std::string email = textOf(v, "email"); !email.empty()) out["email"] = email;
  out["tls"] = flagOf(v, "tls").value_or(false);
  if (std::string host = textOf(v, "smtpHost"); !host.empty()) out["smtpHost"] = host;
  if (std::int64_t port = numberOf(v, "smtpPort"); port != 0) out["smtpPort"] = port;
  if (std::optional<bool> secure = flagOf(v, "smtpSecure")) out["smtpSecure"] = *secure;
  return out;
}

// All or nothing: one account of the wrong shape gives nullopt for the whole list, not a shorter
// list. Nullopt is also distinct from an empty array, which is a valid answer of no accounts.
std::optional<base::Json> accountList(const base::Json* list) {
  if (list == nullptr || !list->is_array()) return std::nullopt;
  try {
    base::Json out = base::Json::array();
    for (const base::Json& v : *list) out.push_back(account(v));
    return out;
  } catch (const AccountShapeError&) {
    return std::nullopt;
  }
}

std::string callAccountTool(const mcpclient::CallContext& ctx, const ServerCommand& command,
                            std::string_view tool, const base::Json& arguments) {
  return mcpclient::CallToolStdio(ctx, tool, arguments, BuildEmailMCPAdminApp(command));
}

}  // namespace

ServerCommand ResolveEmailMCPCommand() {
  return ResolveServerCommand("imap-mcp-server", "imap-mcp-server");
}

store::MCPApp BuildEmailMCPApp(const ServerCommand& command, bool read_only,
                               std::string_view permission, bool enabled) {
  store::MCPApp app;
  app.ID = std::string(kEmailAppID);
  app.Name = "企业 / 个人邮箱（IMAP / SMTP）";
  app.Description =
      "按需检索收件箱、汇总重要邮件、读取邮件正文与起草回复草稿；支持多邮箱 AES-256 "
      "本机加密存储，默认只读保护。";
  app.Transport = "stdio";
  app.Command = command.Command;
  app.Args = command.Args;
  // The switch and the permission are set apart from each other, and both must allow writing: with
  // read_only false and a Permission other than "read_write", EmailAppReadOnly still says true.
  app.Env = {{kReadOnlyVar, read_only ? "true" : "false"}};
  app.Permission = NormalizePermission(permission);
  app.Enabled = enabled;
  return app;
}

store::MCPApp BuildEmailMCPAdminApp(const ServerCommand& command) {
  store::MCPApp app;
  app.ID = std::string(kEmailAppID);
  app.Transport = "stdio";
  app.Command = command.Command;
  app.Args = command.Args;
  return app;
}

// Either sign is enough. " TRUE " with "read_write" gives true; "false", or no variable at all,
// with "read_write" gives false.
bool EmailAppReadOnly(const store::MCPApp& app) {
  const auto it = app.Env.find(kReadOnlyVar);
  const bool switched_on =
      it != app.Env.end() && base::EqualFold(base::TrimSpace(it->second), "true");
  return switched_on || app.Permission != "read_write";
}

SavedApp UpsertAndSyncEmailMCP(store::Store& store, const mcpclient::CallContext& ctx,
                               const ServerCommand& command, bool read_only,
                               std::string_view permission, bool enabled, ProbeAfterSave probe) {
  return SaveBuiltInApp(store, ctx, BuildEmailMCPApp(command, read_only, permission, enabled),
                        probe);
}

base::Json ParseEmailAccountsOutput(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return base::Json::array();
  const std::optional<base::Json> parsed = base::TryParse(trimmed);
  if (!parsed) return base::Json::array();
  if (parsed->is_object()) {
    // When "accounts" is missing, null or malformed, control falls through to the last line, where
    // an object is no array and so gives the empty list.
    if (std::optional<base::Json> list = accountList(given(*parsed, "accounts"))) return *list;
  }
  return accountList(&*parsed).value_or(base::Json::array());
}

EmailAccountList ListEmailMCPAccounts(const mcpclient::CallContext& ctx,
                                      const ServerCommand& command) {
  EmailAccountList list;
  // Checked before any launch, so the owner reads the real cause and not a failed process start.
  if (!command.Available) {
    list.Error = "本机未检测到 Node.js / npx 环境";
    return list;
  }
  try {
    list.Accounts = ParseEmailAccountsOutput(
        callAccountTool(ctx, command, "imap_list_accounts", base::Json::object()));
  } catch (const mcpclient::MCPError& e) {
    list.Error = e.what();
  }
  return list;
}

base::Json AddAccountArguments(const EmailAccountRequest& a) {
  base::Json args = base::Json::object();
  args["name"] = a.Name;
  args["host"] = a.Host;
  args["port"] = a.Port;
  args["user"] = a.User;
  args["password"] = a.Password;
  args["tls"] = a.TLS;
  if (!a.Email.empty()) args["email"] = a.Email;
  if (!a.SMTPHost.empty()) args["smtpHost"] = a.SMTPHost;
  // The default 0 means not given. A number out of range, such as 70000, is left out of the
  // arguments and not refused.
  if (a.SMTPPort >= 1 && a.SMTPPort <= 65535) args["smtpPort"] = a.SMTPPort;
  if (a.SMTPSecure) args["smtpSecure"] = *a.SMTPSecure;
  return args;
}

// An "id" that is blank falls back to the nested one: {"id": " ", "account": {"id": "a1"}} gives
// "a1". An "id" of the wrong type, such as 7, ends the search with "", because textOf throws
// before "account" is looked at.
std::string AddedAccountID(std::string_view output) {
  const std::optional<base::Json> parsed = base::TryParse(output);
  if (!parsed || !parsed->is_object()) return "";
  try {
    std::string id = base::TrimSpace(textOf(*parsed, "id"));
    if (!id.empty()) return id;
    const base::Json* nested = given(*parsed, "account");
    if (nested == nullptr) return "";
    if (!nested->is_object()) return "";
    return base::TrimSpace(textOf(*nested, "id"));
  } catch (const AccountShapeError&) {
    return "";
  }
}

bool AccountCheckFailed(std::string_view output) {
  const std::string lower = base::ToLower(output);
  return lower.find("\"success\":false") != std::string::npos ||
         lower.find("\"connected\":false") != std::string::npos;
}

AddedAccount AddEmailAccount(const mcpclient::CallContext& ctx, const ServerCommand& command,
                             const EmailAccountRequest& account) {
  // Error texts and check output come from outside and may repeat the arguments, so each passes
  // through MaskSecrets before it goes into a message.
  const std::vector<std::string> secrets = {account.Password};
  std::string output;
  try {
    output = callAccountTool(ctx, command, "imap_add_account", AddAccountArguments(account));
  } catch (const mcpclient::MCPError& e) {
    throw EmailToolError("添加邮箱账号失败：" + MaskSecrets(e.what(), secrets));
  }
  const std::string id = AddedAccountID(output);
  // Without an id there is nothing to test by. The add still counts as good, and the message
  // speaks of saving only, not of a login.
  if (id.empty()) return {true, "已加密保存至本机 ~/.imap-mcp/"};
  // From here on the account exists, so a failure must be returned and not thrown: an
  // EmailToolError would tell the caller that nothing was added.
  try {
    const std::string check =
        callAccountTool(ctx, command, "imap_test_account", {{"accountId", id}});
    if (AccountCheckFailed(check)) {
      return {false, "账号已保存，但连接校验未通过：" + MaskSecrets(check, secrets)};
    }
  } catch (const mcpclient::MCPError& e) {
    return {false, "账号已保存，但 IMAP 连通测试失败：" + MaskSecrets(e.what(), secrets)};
  }
  return {true, "邮箱「" + account.Name + "」已 AES-256 加密保存，且 IMAP 登录校验通过"};
}

AccountCheck TestEmailAccount(const mcpclient::CallContext& ctx, const ServerCommand& command,
                              std::string_view account_id) {
  try {
    std::string output =
        callAccountTool(ctx, command, "imap_test_account", {{"accountId", account_id}});
    // Braces evaluate their parts from left to right, so the output is examined before it is moved
    // away. Swapping the two fields would examine a moved-from string.
    return {!AccountCheckFailed(output), std::move(output)};
  } catch (const mcpclient::MCPError& e) {
    return {false, e.what()};
  }
}

void RemoveEmailAccount(const mcpclient::CallContext& ctx, const ServerCommand& command,
                        std::string_view account_id) {
  try {
    // The tool's output is dropped; only an MCPError makes the removal fail.
    callAccountTool(ctx, command, "imap_remove_account", {{"accountId", account_id}});
  } catch (const mcpclient::MCPError& e) {
    throw EmailToolError(std::string("移除邮箱账号失败：") + e.what());
  }
}

}  // namespace orvi::mcpapps
