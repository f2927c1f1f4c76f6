// The local channel API: loosely typed request bodies turned into calls on
// the channels' configuration operations. Every outcome is an answer.

#include <exception>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "bridge/hub.h"
#include "bridge/local_path.h"

namespace orvi::bridge {
namespace {

// A text field counts only when it is a JSON string; trimmed.
std::string textField(const base::Json& body, const char* key) {
  // DispatchLocal gets a null body when the request has none; each text field then reads as
  // absent.
  if (!body.is_object()) return "";
  const auto it = body.find(key);
  // An absent field and a mistyped one both give "", so a numeric user_id of 42 is not turned into
  // "42".
  if (it == body.end() || !it->is_string()) return "";
  return base::TrimSpace(it->get<std::string>());
}

// A flag counts only when it is a JSON boolean.
bool flagField(const base::Json& body, const char* key, bool fallback) {
  if (!body.is_object()) return fallback;
  const auto it = body.find(key);
  // The string "false" is no boolean and gives the fallback, which for "connect" is true.
  if (it == body.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

// Either key is enough: "clear_config": false together with "clear": true still clears.
bool clearRequested(const base::Json& body) {
  return flagField(body, "clear_config", false) || flagField(body, "clear", false);
}

// Telegram and Slack take this enum on disconnect, while Feishu takes the plain flag.
channels::Forget forgetFor(const base::Json& body) {
  return clearRequested(body) ? channels::Forget::Credentials : channels::Forget::Nothing;
}

LocalReply okOrRefused(base::Json answer) {
  // The presence of the key decides, whatever its value, and it has to be looked up before the
  // answer is moved into the reply.
  const bool refused = answer.is_object() && answer.contains("error");
  return {refused ? 400 : 200, std::move(answer)};
}

// For channels whose Configure returns its error as a value. A refusal carries the status along
// with the error, so the caller still sees the channel's state; on success the status itself is
// the body.
LocalReply configured(const channels::ConfigureOutcome& outcome) {
  if (outcome.error) return {400, {{"error", *outcome.error}, {"status", outcome.status}}};
  return {200, outcome.status};
}

}  // namespace

LocalReply Hub::DispatchLocal(std::string_view method, std::string_view path,
                              const base::Json& body) {
  // The path comes back unescaped and without its query, ready for the comparisons below; the
  // query stays escaped until FirstQueryValue reads it.
  const std::optional<LocalPath> parsed = ParseLocalPath(path);
  if (!parsed) return {400, {{"error", "bad path"}}};
  const std::string& route = parsed->path;
  // The comparison is exact: "get" in lower case matches no route and ends in the 404 below.
  const bool get = method == "GET";
  const bool post = method == "POST";

  try {
    if (post && route == "/channels/wechat/bind/start") {
      return okOrRefused(wechat_.StartBind(textField(body, "user_id")));
    }
    if (get && route == "/channels/wechat/bind/status") {
      return {200, wechat_.Status(FirstQueryValue(parsed->raw_query, "user_id"))};
    }
    if (post && route == "/channels/wechat/bind/unbind") {
      return okOrRefused(wechat_.Unbind(textField(body, "user_id")));
    }
    if (get && route == "/channels/feishu/status") return {200, feishu_.Status()};
    if (post && route == "/channels/feishu/config") {
      channels::FeishuConfigureRequest request;
      request.app_id = textField(body, "app_id");
      request.app_secret = textField(body, "app_secret");
      request.domain = textField(body, "domain");
      request.user_id = textField(body, "user_id");
      // Connecting is the default; a request must send a JSON false to store settings without it.
      request.connect = flagField(body, "connect", true);
      // Caught here so that a failed configuration answers 400; the outer handler would turn it
      // into a 500.
      try {
        return {200, feishu_.Configure(request)};
      } catch (const channels::FeishuConfigureError& e) {
        // This exception brings the channel's status with it, which the general handler below
        // cannot supply.
        return {400, {{"error", e.what()}, {"status", e.status()}}};
      } catch (const std::exception& e) {
        // Sends a null status so that both refusals have the same two keys.
        return {400, {{"error", e.what()}, {"status", nullptr}}};
      }
    }
    if (post && route == "/channels/feishu/disconnect") {
      return {200, feishu_.Disconnect(clearRequested(body))};
    }
    if (post && route == "/channels/feishu/allowlist") {
      // An absent list is passed on as an empty text, with "reset" false unless the body holds a
      // JSON true.
      return {200, feishu_.SetAllowedOpenIDs(textField(body, "allowed_open_ids"),
                                             flagField(body, "reset", false))};
    }
    if (get && route == "/channels/telegram/status") return {200, telegram_.Status()};
    if (post && route == "/channels/telegram/config") {
      channels::telegram::TelegramSettings settings;
      settings.bot_token = textField(body, "bot_token");
      settings.api_base = textField(body, "api_base");
      settings.allowed_user_ids = textField(body, "allowed_user_ids");
      settings.connect = flagField(body, "connect", true);
      return configured(telegram_.Configure(settings));
    }
    if (post && route == "/channels/telegram/disconnect") {
      return {200, telegram_.Disconnect(forgetFor(body))};
    }
    if (get && route == "/channels/slack/status") return {200, slack_.Status()};
    if (post && route == "/channels/slack/config") {
      channels::slack::SlackSettings settings;
      settings.bot_token = textField(body, "bot_token");
      settings.app_token = textField(body, "app_token");
      settings.api_base = textField(body, "api_base");
      settings.allowed_user_ids = textField(body, "allowed_user_ids");
      settings.connect = flagField(body, "connect", true);
      return configured(slack_.Configure(settings));
    }
    if (post && route == "/channels/slack/disconnect") {
      return {200, slack_.Disconnect(forgetFor(body))};
    }
    if (post && route == "/channels/send") {
      // Send picks the status itself: 200, 400 or 503. A body without "channel" passes "", which
      // Send takes as "all", so {"text": "hi"} goes to all four channels.
      return Send(textField(body, "channel"), textField(body, "text"), textField(body, "user_id"),
                  textField(body, "chat_id"), textField(body, "open_id"));
    }
  } catch (const std::exception& e) {
    // The channels answer their own failures; one that escapes still gets an
    // answer rather than failing the caller's request.
    base::LogLine("local channel request " + route, e.what());
    return {500, {{"error", e.what()}}};
  }
  // A known path with the wrong method ends here too: GET on /channels/send gives 404. The route
  // in the text is the unescaped path without its query.
  return {404, {{"error", "unknown native channel route: " + route}}};
}

}  // namespace orvi::bridge
