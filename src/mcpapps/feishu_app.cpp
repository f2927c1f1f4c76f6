/*
 * Settles which app id, secret and domain the calendar and documents server runs with, and turns
 * them into a saved app record. ResolveFeishuMCPCreds gathers them and throws if the id or the
 * secret is unusable; BuildFeishuMCPApp then writes them into the command line. That command line
 * is also the storage: ExtractFeishuArgs reads the same flags back from the stored record when a
 * later request leaves gaps, so the writer and the reader must agree on them.
 */
#include "mcpapps/feishu_app.h"

#include "base/text.h"
#include "store/mcp_apps.h"
#include "store/mcp_args.h"
#include "store/store.h"

namespace orvi::mcpapps {
namespace {

// The workbench's form shows placeholders that hold this.
constexpr std::string_view kPlaceholder = "填入";

bool holdsPlaceholder(std::string_view v) {
  return v.find(kPlaceholder) != std::string_view::npos;
}

bool usableID(std::string_view id) {
  return !id.empty() && !holdsPlaceholder(id);
}

// The masked value is what stands in for a hidden secret, so it can never serve as the secret
// itself.
bool usableSecret(std::string_view secret) {
  return !secret.empty() && secret != store::kMaskedValue && !holdsPlaceholder(secret);
}

std::optional<store::MCPApp> storedApp(store::Store& store) {
  try {
    return store::GetMCPApp(store, kFeishuAppID);
  } catch (const store::StoreError&) {
    // Without the stored app only the request and the channel count.
    return std::nullopt;
  }
}

}  // namespace

ServerCommand ResolveFeishuMCPCommand() {
  return ResolveServerCommand("lark-mcp", "@larksuiteoapi/lark-mcp");
}

FeishuArgs ExtractFeishuArgs(const std::vector<std::string>& args) {
  FeishuArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string arg = base::TrimSpace(args[i]);
    // A flag that stands last has no value and is ignored. Otherwise the ++i below steps over the
    // value, so a value that looks like a flag is not read as one.
    const bool has_value = i + 1 < args.size();
    if (arg == "--oauth") {
      out.OAuth = true;
    } else if ((arg == "-a" || arg == "--app-id") && has_value) {
      out.AppID = base::TrimSpace(args[++i]);
    } else if ((arg == "-s" || arg == "--app-secret") && has_value) {
      out.AppSecret = base::TrimSpace(args[++i]);
    } else if ((arg == "-d" || arg == "--domain") && has_value) {
      // The address written for Lark by BuildFeishuMCPArgs holds this word, so a saved domain
      // survives the round trip. Any other value leaves "feishu".
      if (base::AsciiLower(args[++i]).find("larksuite") != std::string::npos) out.Domain = "lark";
    }
  }
  return out;
}

std::vector<std::string> BuildFeishuMCPArgs(const std::vector<std::string>& base,
                                            const FeishuAppCredentials& creds, bool oauth) {
  // The command's own arguments go first: under npx they name the package to run, and what follows
  // is for the server.
  std::vector<std::string> args = base;
  args.insert(args.end(), {"mcp", "-a", creds.AppID, "-s", creds.AppSecret, "-t",
                           "preset.default,preset.calendar.default"});
  if (creds.Domain == "lark") args.insert(args.end(), {"-d", std::string(kLarkBaseURL)});
  if (oauth) args.push_back("--oauth");
  return args;
}

std::string MaskFeishuAppID(std::string_view id) {
  const std::string trimmed = base::TrimSpace(id);
  if (trimmed.empty()) return "";
  // "cli_a1b2c3d4e5" has 14 bytes and gives "cli_a1***d4e5"; "abcdefgh" has 8 and gives "abc***".
  if (trimmed.size() > 10) {
    return trimmed.substr(0, 6) + "***" + trimmed.substr(trimmed.size() - 4);
  }
  return trimmed.substr(0, 3) + "***";
}

FeishuAppCredentials ResolveFeishuMCPCreds(store::Store& store,
                                           const std::optional<FeishuAppCredentials>& channel,
                                           const FeishuCredsRequest& request) {
  const FeishuAppCredentials from_channel = channel.value_or(FeishuAppCredentials{});
  FeishuAppCredentials creds;
  if (request.Reuse) {
    // The other request fields and the stored app are not consulted here, but the checks at the
    // end still apply.
    creds = from_channel;
  } else {
    creds.AppID = base::TrimSpace(request.AppID);
    creds.AppSecret = base::TrimSpace(request.AppSecret);
    creds.Domain = base::ToLower(base::TrimSpace(request.Domain));
    const std::optional<store::MCPApp> app = storedApp(store);
    const FeishuArgs stored = app ? ExtractFeishuArgs(app->Args) : FeishuArgs{};
    if (creds.AppID.empty() && usableID(stored.AppID)) creds.AppID = stored.AppID;
    if (creds.AppSecret.empty() && usableSecret(stored.AppSecret)) {
      creds.AppSecret = stored.AppSecret;
    }
    // The channel steps in only when neither the request nor the stored app gave an id. With an id
    // typed and no secret typed or stored, the channel's secret is not borrowed and the check
    // below throws.
    if (creds.AppID.empty() && !from_channel.AppID.empty()) {
      creds.AppID = from_channel.AppID;
      if (creds.AppSecret.empty()) creds.AppSecret = from_channel.AppSecret;
      if (creds.Domain.empty()) creds.Domain = from_channel.Domain;
    }
    // ExtractFeishuArgs starts from "feishu", so this last source is never empty.
    if (creds.Domain.empty()) creds.Domain = stored.Domain;
  }
  // After this line the domain has one of two values, whatever was typed or came from the channel.
  if (creds.Domain != "lark") creds.Domain = "feishu";
  if (!usableID(creds.AppID)) {
    throw FeishuCredentialsError(
        "未找到飞书 App ID：请先在「消息通道 → 飞书」配置应用，或在下方填写 App ID 与 App Secret");
  }
  if (!usableSecret(creds.AppSecret)) {
    throw FeishuCredentialsError(
        "未找到飞书 App Secret：请复用已配置的飞书通道，或输入完整的 App Secret");
  }
  return creds;
}

store::MCPApp BuildFeishuMCPApp(const ServerCommand& command, const FeishuAppSetup& setup) {
  store::MCPApp app;
  app.ID = std::string(kFeishuAppID);
  app.Name = "飞书日历与云文档（官方 MCP）";
  app.Description =
      "读取飞书日历日程、忙闲状态、云文档、多维表格与群纪要；默认只读，创建/修改日程需二次确认。";
  app.Transport = "stdio";
  app.Command = command.Command;
  app.Args = BuildFeishuMCPArgs(command.Args, setup.Creds, setup.OAuth);
  app.Permission = NormalizePermission(setup.Permission);
  app.Enabled = setup.Enabled;
  return app;
}

SavedApp UpsertAndSyncFeishuMCP(store::Store& store, const mcpclient::CallContext& ctx,
                                const ServerCommand& command, const FeishuAppSetup& setup) {
  // The secret stands in the app's arguments, so it is handed on to be hidden.
  return SaveBuiltInApp(store, ctx, BuildFeishuMCPApp(command, setup), setup.Probe,
                        {setup.Creds.AppSecret});
}

}  // namespace orvi::mcpapps
