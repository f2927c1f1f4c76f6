/*
 * Reports the state of the Feishu app connection and sets it up, signs in, cancels a sign-in and
 * signs out. Set-up and sign-in first settle which app credentials count, the ones sent or the
 * chat channel's, then deal with the port and hand the work to mcpapps. The live sign-in is held
 * in the shared s.feishu_oauth, the lasting marks in the store's settings. Each handler makes its
 * change first and builds the status afterwards, so the answer shows the state it leaves behind.
 */
#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "bridge/manager.h"
#include "mcpapps/app_save.h"
#include "mcpapps/feishu_app.h"
#include "mcpapps/feishu_signin.h"
#include "mcpapps/feishu_status.h"
#include "mcpclient/protocol.h"
#include "server/body.h"
#include "server/fresh_lists.h"
#include "server/handler.h"
#include "server/reply.h"
#include "server/routes/routes.h"
#include "server/services.h"
#include "store/mcp_apps.h"
#include "store/settings.h"

namespace orvi::server {
namespace {

// The Feishu chat channel's app credentials, which the bridge Manager lends;
// none when the service runs without a Manager, whose channel then counts as
// unconfigured.
std::optional<mcpapps::FeishuAppCredentials> channelCredentials(Services& s) {
  if (s.bridge == nullptr) return std::nullopt;
  channels::FeishuCredentials lent = s.bridge->FeishuCredentials();
  return mcpapps::FeishuAppCredentials{.AppID = std::move(lent.app_id),
                                       .AppSecret = std::move(lent.app_secret),
                                       .Domain = std::move(lent.domain)};
}

// Joins three sources on each call: the store, the channel's present credentials and the live
// sign-in state. Nothing is cached, so a handler must call this after its change, or the page is
// shown the earlier state.
base::Json oauthStatus(Services& s) {
  return mcpapps::FeishuSignInStatus(s.store, channelCredentials(s), s.feishu_oauth.State());
}

// The credentials a set-up or sign-in asks for; reusing the channel's is the
// default exactly when no app id is given.
mcpapps::FeishuAppCredentials askedCredentials(Services& s, const ObjectBody& body) {
  mcpapps::FeishuCredsRequest asked;
  asked.AppID = body.Text("appid");
  asked.AppSecret = body.Text("appsecret");
  asked.Domain = body.Text("domain");
  // A reusechannelcreds that is sent wins even against the app id. Only when it is absent does the
  // trimmed id decide: an appid of two spaces counts as blank and gives true, while "abc" gives
  // false.
  asked.Reuse =
      body.OptionalBool("reusechannelcreds").value_or(base::TrimSpace(asked.AppID).empty());
  // Credentials that cannot be resolved end the request with 400. Both callers come here before
  // storePort, so such a request leaves the stored port alone.
  return orReply(
      400, [&] { return mcpapps::ResolveFeishuMCPCreds(s.store, channelCredentials(s), asked); });
}

// A failed write ends the request with 500, so neither caller goes on to save the app or start a
// sign-in. Settings hold text, hence the conversion.
void storePort(Services& s, int port) {
  orReply(500, [&] {
    store::UpdateSettings(s.store, {{"feishu_mcp_oauth_port", std::to_string(port)}});
  });
}

void handleFeishuMCPOAuthStatus(Services& s, Request& /*req*/, Response& res) {
  writeJSON(res, 200, oauthStatus(s));
}

void handleFeishuMCPSetup(Services& s, Request& req, Response& res) {
  const ObjectBody body(req);
  mcpapps::FeishuAppSetup setup;
  setup.Creds = askedCredentials(s, body);
  const std::optional<std::int64_t> port = body.Integer("port");
  // An absent or unusable port is passed over and the stored one stays, whereas a sign-in replaces
  // it with the default. The cast to int is reached only by a value the check accepts.
  if (port && mcpapps::UsableSignInPort(*port)) storePort(s, static_cast<int>(*port));
  setup.Permission = body.Text("permission");
  // Use of OAuth, the enabled state and the probe are all on unless the body turns them off.
  setup.OAuth = body.OptionalBool("useoauth").value_or(true);
  setup.Enabled = body.OptionalBool("enabled").value_or(true);
  setup.Probe = body.OptionalBool("autoprobe").value_or(true) ? mcpapps::ProbeAfterSave::Yes
                                                              : mcpapps::ProbeAfterSave::No;
  // The port was written on its own above, so it stays changed even when this save ends in 400.
  const mcpapps::SavedApp saved = orReply(400, [&] {
    return mcpapps::UpsertAndSyncFeishuMCP(s.store, {}, mcpapps::ResolveFeishuMCPCommand(), setup);
  });
  // The record is masked before it becomes JSON, because the stored one can hold secrets. A null
  // probe means none was made.
  base::Json answer = {
      {"app", store::ToJson(store::Masked(saved.App))},
      {"mcpApps", freshMCPApps(s.store)},
      {"ok", true},
      {"probe", saved.Probe ? mcpclient::ToJson(*saved.Probe) : base::Json(nullptr)},
      {"syncError", saved.SyncError}};
  s.reloadWarmAgyAsync();
  s.broadcastSync("mcp_changed", "web", "已更新飞书日历与云文档 MCP 配置");
  answer["oauth"] = oauthStatus(s);
  writeJSON(res, 200, byteOrdered(answer));
}

void handleFeishuMCPOAuthLogin(Services& s, Request& req, Response& res) {
  const ObjectBody body(req);
  mcpapps::SignInRequest request;
  request.Command = mcpapps::ResolveFeishuMCPCommand();
  // Tested before the credentials and the port, so a machine without the command is refused with
  // nothing stored.
  if (!request.Command.Available) {
    throw ReplyError(400,
                     "本机未检测到 lark-mcp 或 Node.js / npx，请先安装 Node.js（如 brew install "
                     "node）后再发起授权");
  }
  request.Creds = askedCredentials(s, body);
  const std::optional<std::int64_t> port = body.Integer("port");
  request.Port = port && mcpapps::UsableSignInPort(*port) ? static_cast<int>(*port)
                                                          : mcpapps::kDefaultSignInPort;
  // Stores the port really used, the default included, and must stay above the call that moves the
  // request away.
  storePort(s, request.Port);
  request.Permission = mcpapps::NormalizePermission(body.Text("permission"));
  // The callback captures only s and none of this request's locals, so it can run after the
  // handler has returned, provided Services outlives the sign-in.
  s.feishu_oauth.Start(s.store, std::move(request), [&s] {
    s.reloadWarmAgyAsync();
    s.broadcastSync("mcp_changed", "feishu-oauth", "飞书日历与云文档用户授权完成");
  });
  writeJSON(res, 200, {{"oauth", oauthStatus(s)}, {"ok", true}});
}

void handleFeishuMCPOAuthCancel(Services& s, Request& /*req*/, Response& res) {
  s.feishu_oauth.Cancel();
  s.reloadWarmAgyAsync();
  writeJSON(res, 200, {{"oauth", oauthStatus(s)}, {"ok", true}});
}

void handleFeishuMCPOAuthLogout(Services& s, Request& /*req*/, Response& res) {
  const mcpapps::ServerCommand command = mcpapps::ResolveFeishuMCPCommand();
  // The command's own logout runs only where the command exists; the stored marks below are
  // cleared in either case.
  if (command.Available) mcpapps::RunFeishuLogout(command, channelCredentials(s));
  // A sign-out never fails: a setting that cannot be cleared shows as still
  // signed in, and the owner can sign out again.
  orEmpty([&] {
    return store::UpdateSettings(s.store,
                                 {{"feishu_mcp_oauth_at", ""}, {"feishu_mcp_oauth_app_id", ""}});
  });
  // The live state is reset after the stored marks, and both before oauthStatus, which reads the
  // two together.
  s.feishu_oauth.SignedOut();
  s.reloadWarmAgyAsync();
  writeJSON(res, 200, {{"oauth", oauthStatus(s)}, {"ok", true}});
}

}  // namespace

void RegisterFeishuMCPRoutes(Router& mux, Services& services) {
  AddRoute(mux, services, "GET /api/apps/feishu-oauth/status", handleFeishuMCPOAuthStatus);
  AddRoute(mux, services, "POST /api/apps/feishu-oauth/setup", handleFeishuMCPSetup);
  AddRoute(mux, services, "POST /api/apps/feishu-oauth/login", handleFeishuMCPOAuthLogin);
  AddRoute(mux, services, "POST /api/apps/feishu-oauth/cancel", handleFeishuMCPOAuthCancel);
  AddRoute(mux, services, "POST /api/apps/feishu-oauth/logout", handleFeishuMCPOAuthLogout);
}

}  // namespace orvi::server
