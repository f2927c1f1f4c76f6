/*
 * Serves the /api/bridge routes by standing between HTTP requests and the bridge manager. Most
 * handlers take the manager from requireBridge, shape the body or query into JSON, let ProxyJSON
 * carry it to a local channel path, and hand the local status and body back through replyLocal.
 * Start, stop and restart act on the manager itself and then answer with its status. The proactive
 * push goes its own way: it sends through SendChannelMessage, then stores the text and broadcasts
 * it.
 */
#include <cctype>
#include <exception>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/text.h"
#include "bridge/manager.h"
#include "server/body.h"
#include "server/handler.h"
#include "server/reply.h"
#include "server/routes/routes.h"
#include "server/services.h"
#include "store/assistant_log.h"

namespace orvi::server {
namespace {

constexpr char kNoBridge[] = "bridge manager unavailable";
constexpr char kBlankPush[] = "请输入要主动推送的内容";
// The service's one owner, whose WeChat binding the routes mean by default.
constexpr char kDefaultUser[] = "ilvo";

// Handlers call this before they decode a body, so a missing manager answers 503 even when the
// body is malformed too.
bridge::Manager& requireBridge(Services& s) {
  if (s.bridge == nullptr) throw ReplyError(503, kNoBridge);
  return *s.bridge;
}

void replyStatus(Services& s, Response& res) {
  writeJSON(res, 200, {{"bridge", requireBridge(s).Status()}});
}

// The local status passes through unchanged, so a refusal by the channel reaches the caller with
// its own code and body.
void replyLocal(Response& res, const bridge::LocalReply& reply) {
  writeJSON(res, reply.status, reply.body);
}

// The body as an object to forward; a blank body forwards an empty one.
// Throws BodyError.
base::Json objectToForward(Request& req) {
  const ObjectBody body(req);
  // The object is copied out because body, which holds it, ends with this function.
  return body.object() != nullptr ? *body.object() : base::Json::object();
}

// As objectToForward, but a body that cannot be decoded forwards an empty
// object: a disconnect or unbind goes through whatever came with it.
base::Json lenientObject(Request& req) {
  try {
    // Only BodyError is swallowed here; any other exception still reaches the caller.
    return objectToForward(req);
  } catch (const BodyError&) {
    return base::Json::object();
  }
}

// Trims first, so a blank id counts as none: "  " gives "ilvo", while " amy " gives "amy".
std::string userIDOrOwner(std::string id) {
  id = base::TrimSpace(id);
  return id.empty() ? kDefaultUser : id;
}

std::string bodyUserID(Request& req) {
  const base::Json body = lenientObject(req);
  const auto it = body.find("user_id");
  // A missing user_id, one that is not text (such as 42) and an undecodable body all end as the
  // owner. The is_string test must come before get, which expects text.
  return userIDOrOwner(it != body.end() && it->is_string() ? it->get<std::string>() : "");
}

// A query value with every byte but the unreserved ones escaped.
std::string queryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    // A plain char may be negative for bytes above 0x7F. Unsigned, it is a valid argument to
    // isalnum and its high half stays within the 16 digits of kHex.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      // The high four bits come first, then the low four: a space (0x20) becomes "%20", and the
      // two UTF-8 bytes of "é" become "%C3%A9".
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    }
  }
  return out;
}

void handleBridgeStatus(Services& s, Request& /*req*/, Response& res) {
  replyStatus(s, res);
}

void handleBridgeStart(Services& s, Request& /*req*/, Response& res) {
  requireBridge(s).Start();
  // The status is read after Start returns, so the answer describes the bridge after the call, not
  // before it. Stop and Restart keep the same order.
  replyStatus(s, res);
}

void handleBridgeStop(Services& s, Request& /*req*/, Response& res) {
  requireBridge(s).Stop();
  replyStatus(s, res);
}

void handleBridgeRestart(Services& s, Request& /*req*/, Response& res) {
  requireBridge(s).Restart();
  replyStatus(s, res);
}

void handleWechatBindStart(Services& s, Request& req, Response& res) {
  bridge::Manager& manager = requireBridge(s);
  // The body is reduced to user_id here; whatever else the caller sent is not forwarded.
  replyLocal(res, manager.ProxyJSON("POST", "/channels/wechat/bind/start",
                                    {{"user_id", bodyUserID(req)}}));
}

void handleWechatBindStatus(Services& s, Request& req, Response& res) {
  bridge::Manager& manager = requireBridge(s);
  // A GET carries the id in its query, so it is read from there and not from a body.
  const std::string user_id = userIDOrOwner(req.Query("user_id"));
  replyLocal(
      res, manager.ProxyJSON("GET", "/channels/wechat/bind/status?user_id=" + queryEscape(user_id),
                             nullptr));
}

void handleWechatUnbind(Services& s, Request& req, Response& res) {
  bridge::Manager& manager = requireBridge(s);
  // Through bodyUserID an unreadable body does not stop the unbind; it then applies to the owner's
  // binding.
  replyLocal(res, manager.ProxyJSON("POST", "/channels/wechat/bind/unbind",
                                    {{"user_id", bodyUserID(req)}}));
}

// The status, configuration and disconnection of the token channels: each
// route forwards to the local path of the same name.
void forwardGet(Services& s, const char* path, Response& res) {
  replyLocal(res, requireBridge(s).ProxyJSON("GET", path, nullptr));
}

// A body that cannot be decoded is refused.
void forwardStrict(Services& s, const char* path, Request& req, Response& res) {
  bridge::Manager& manager = requireBridge(s);
  // The body is decoded before ProxyJSON runs, so a BodyError leaves this function with nothing
  // sent to the channel.
  replyLocal(res, manager.ProxyJSON("POST", path, objectToForward(req)));
}

// A body that cannot be decoded forwards an empty object.
void forwardLenient(Services& s, const char* path, Request& req, Response& res) {
  bridge::Manager& manager = requireBridge(s);
  replyLocal(res, manager.ProxyJSON("POST", path, lenientObject(req)));
}

void handleFeishuStatus(Services& s, Request& /*req*/, Response& res) {
  forwardGet(s, "/channels/feishu/status", res);
}
// Configuration takes the strict path: were a garbled body turned into an empty object, the
// channel would receive that as its new configuration.
void handleFeishuConfig(Services& s, Request& req, Response& res) {
  forwardStrict(s, "/channels/feishu/config", req, res);
}
void handleFeishuDisconnect(Services& s, Request& req, Response& res) {
  forwardLenient(s, "/channels/feishu/disconnect", req, res);
}
// Strict for the same reason as the configuration: an unreadable list must not arrive as an empty
// object.
void handleFeishuAllowlist(Services& s, Request& req, Response& res) {
  forwardStrict(s, "/channels/feishu/allowlist", req, res);
}
void handleTelegramStatus(Services& s, Request& /*req*/, Response& res) {
  forwardGet(s, "/channels/telegram/status", res);
}
void handleTelegramConfig(Services& s, Request& req, Response& res) {
  forwardStrict(s, "/channels/telegram/config", req, res);
}
void handleTelegramDisconnect(Services& s, Request& req, Response& res) {
  forwardLenient(s, "/channels/telegram/disconnect", req, res);
}
void handleSlackStatus(Services& s, Request& /*req*/, Response& res) {
  forwardGet(s, "/channels/slack/status", res);
}
void handleSlackConfig(Services& s, Request& req, Response& res) {
  forwardStrict(s, "/channels/slack/config", req, res);
}
void handleSlackDisconnect(Services& s, Request& req, Response& res) {
  forwardLenient(s, "/channels/slack/disconnect", req, res);
}

// A proactive push; a sent one is kept in the assistant log.
void handleBridgeSend(Services& s, Request& req, Response& res) {
  // The checks run in order: manager (503), body, then blank text (400). Nothing is sent until all
  // of them pass.
  bridge::Manager& manager = requireBridge(s);
  const ObjectBody body(req);
  const std::string channel = body.Text("channel");
  const std::string text = base::TrimSpace(body.Text("text"));
  if (text.empty()) throw ReplyError(400, kBlankPush);

  const bridge::SendOutcome outcome = manager.SendChannelMessage(channel, text);
  // A failed send ends here with the manager's status and message, so it is neither stored nor
  // broadcast.
  if (outcome.error) throw ReplyError(outcome.status, *outcome.error);

  // The trimmed channel serves as the label of the log entry and the broadcast; the manager was
  // given the channel as sent. A blank one is labelled "channels".
  std::string mode = base::TrimSpace(channel);
  if (mode.empty()) mode = "channels";
  // A storage failure must not turn a delivered push into an error answer, since a caller who
  // retried would send the message twice.
  try {
    store::SaveMessageWithMeta(s.store, {.Role = "assistant",
                                         .InputMode = mode,
                                         .Content = "[主动推送] " + text,
                                         .Applied = 1,
                                         .Engine = "proactive_push"});
  } catch (const std::exception&) {
    // The push went out; only its line in the assistant log is missing.
    base::LogCaught("proactive push: storing the message");
  }
  // Runs whether or not the message was stored, and carries the text without the prefix that the
  // log entry has.
  s.broadcastSync("proactive_push", mode, text);
  writeJSON(res, outcome.status, outcome.body);
}

}  // namespace

// Public and local paths differ for WeChat: "wechat/bind" leads to "/channels/wechat/bind/start"
// and "wechat/unbind" to "/channels/wechat/bind/unbind". The other channels keep the same tail on
// both sides.
void RegisterBridgeRoutes(Router& mux, Services& services) {
  AddRoute(mux, services, "GET /api/bridge/status", handleBridgeStatus);
  AddRoute(mux, services, "POST /api/bridge/start", handleBridgeStart);
  AddRoute(mux, services, "POST /api/bridge/stop", handleBridgeStop);
  AddRoute(mux, services, "POST /api/bridge/restart", handleBridgeRestart);
  AddRoute(mux, services, "POST /api/bridge/wechat/bind", handleWechatBindStart);
  AddRoute(mux, services, "GET /api/bridge/wechat/status", handleWechatBindStatus);
  AddRoute(mux, services, "POST /api/bridge/wechat/unbind", handleWechatUnbind);
  AddRoute(mux, services, "GET /api/bridge/feishu/status", handleFeishuStatus);
  AddRoute(mux, services, "POST /api/bridge/feishu/config", handleFeishuConfig);
  AddRoute(mux, services, "POST /api/bridge/feishu/disconnect", handleFeishuDisconnect);
  AddRoute(mux, services, "POST /api/bridge/feishu/allowlist", handleFeishuAllowlist);
  AddRoute(mux, services, "GET /api/bridge/telegram/status", handleTelegramStatus);
  AddRoute(mux, services, "POST /api/bridge/telegram/config", handleTelegramConfig);
  AddRoute(mux, services, "POST /api/bridge/telegram/disconnect", handleTelegramDisconnect);
  AddRoute(mux, services, "GET /api/bridge/slack/status", handleSlackStatus);
  AddRoute(mux, services, "POST /api/bridge/slack/config", handleSlackConfig);
  AddRoute(mux, services, "POST /api/bridge/slack/disconnect", handleSlackDisconnect);
  AddRoute(mux, services, "POST /api/bridge/send", handleBridgeSend);
}

}  // namespace orvi::server
