/*
 * Wraps the service's two handlers so that a call from a channel first takes a pass at gate_, then
 * installs, starts and stops the four channels together. Handlers go in before Start;
 * ReleaseHandlers shuts the gate for good, while Stop ends the connections and leaves the gate
 * alone. Send asks the chosen channels in turn and folds their JSON answers into one status, and
 * HealthSummary adds up their counts. A missing or mistyped key in those answers counts as
 * nothing.
 */
#include "bridge/hub.h"

#include <utility>

#include "base/error.h"
#include "base/text.h"

namespace orvi::bridge {
namespace {

int countOf(const channels::ChannelSummary& summary, const char* key) {
  const base::Json* value = summary.is_object() ? base::FindMember(summary, key) : nullptr;
  return value != nullptr && value->is_number_integer() ? value->get<int>() : 0;
}

// Needs a JSON true: a result with "ok": 1 or "ok": "true" counts as not sent.
bool sent(const channels::SendResult& result) {
  const base::Json* ok = result.is_object() ? base::FindMember(result, "ok") : nullptr;
  return ok != nullptr && ok->is_boolean() && ok->get<bool>();
}

// Empty when there is no error string, which lets Send go on to a later failure that has one.
std::string errorText(const channels::SendResult& result) {
  const base::Json* error = result.is_object() ? base::FindMember(result, "error") : nullptr;
  return error != nullptr && error->is_string() ? error->get<std::string>() : "";
}

}  // namespace

Hub::Hub(std::string data_dir, HubOptions options)
    : data_dir_(std::move(data_dir)),
      wechat_(data_dir_, std::move(options.wechat)),
      feishu_(data_dir_, std::move(options.feishu)),
      telegram_(data_dir_, std::move(options.telegram)),
      slack_(data_dir_, std::move(options.slack)) {}

Hub::~Hub() = default;

void Hub::SetHandlers(channels::InboundHandler on_inbound,
                      channels::CardActionHandler on_card_action) {
  // Every call passes the gate, so that ReleaseHandlers can wait for the
  // calls under way before the service that answers them goes.
  channels::InboundHandler inbound =
      [this, handler = std::move(on_inbound)](
          const channels::CallContext& call,
          const channels::InboundEvent& event) -> std::optional<channels::InboundReply> {
    // Held until the handler has returned, so the gate's count covers the whole call.
    HandlerGate::Pass pass(gate_);
    // Calling an empty std::function would throw, so a missing handler is treated like a closed
    // gate.
    if (!pass.entered() || !handler) return std::nullopt;
    return handler(call, event);
  };
  channels::CardActionHandler card_action = [this, handler = std::move(on_card_action)](
                                                const channels::CallContext& call,
                                                const std::string& action, std::int64_t message_id,
                                                int index) {
    HandlerGate::Pass pass(gate_);
    // A refused press is reported by throwing, whereas a refused message just gets no reply.
    if (!pass.entered() || !handler) throw orvi::Error("服务正在停止，请稍后再试");
    return handler(call, action, message_id, index);
  };
  wechat_.SetHandler(inbound);
  feishu_.SetHandlers(inbound, card_action);
  telegram_.SetHandlers(inbound, card_action);
  // Moves the handlers, so it has to come after the three calls that copy them.
  slack_.SetHandlers(std::move(inbound), std::move(card_action));
}

// Must not be called from within a handler: that call's own pass would keep the count above zero
// and the wait would never end.
void Hub::ReleaseHandlers() {
  gate_.Close();
}

void Hub::Start() {
  wechat_.Restore();
  feishu_.StartIfConfigured();
  telegram_.StartIfConfigured();
  slack_.StartIfConfigured();
}

void Hub::Stop() {
  wechat_.StopAll();
  feishu_.Stop();
  telegram_.Stop();
  slack_.Stop();
}

HealthSummaryResult Hub::HealthSummary() const {
  HealthSummaryResult result;
  result.summaries = {wechat_.Summary(), feishu_.Summary(), telegram_.Summary(), slack_.Summary()};
  for (const channels::ChannelSummary& summary : result.summaries) {
    result.accounts += countOf(summary, "accountsCount");
    result.connected += countOf(summary, "connectedCount");
  }
  return result;
}

LocalReply Hub::Send(std::string_view channel, std::string_view text, std::string_view user_id,
                     std::string_view chat_id, std::string_view open_id) {
  const std::string message = base::TrimSpace(text);
  if (message.empty()) {
    return {400, {{"error", kEmptyPush}, {"ok", false}}};
  }
  std::string name = base::ToLower(base::TrimSpace(channel));
  if (name.empty()) name = "all";
  const bool all = name == "all";

  // Every chosen channel is asked, also after an earlier one failed.
  base::Json results = nullptr;
  // The array is made on the first answer, so an unknown channel name leaves "results" null
  // instead of empty.
  auto add = [&results](channels::SendResult result) {
    if (results.is_null()) results = base::Json::array();
    results.push_back(std::move(result));
  };
  if (all || name == "wechat") add(wechat_.SendText(user_id, message));
  if (all || name == "feishu" || name == "lark") add(feishu_.SendText(chat_id, open_id, message));
  if (all || name == "telegram") add(telegram_.SendText(chat_id, message));
  if (all || name == "slack") add(slack_.SendText(chat_id, message));

  int sent_count = 0;
  std::string first_error;
  if (results.is_array()) {
    for (const base::Json& result : results) {
      if (sent(result)) {
        ++sent_count;
      } else if (first_error.empty()) {
        // Keeps the earliest error text. With WeChat failing and Slack sending, sent_count is 1
        // and the reply is 200; this text is then dropped, though "results" still holds both
        // answers.
        first_error = errorText(result);
      }
    }
  }
  if (sent_count > 0) {
    return {200, {{"ok", true}, {"results", std::move(results)}, {"sentCount", sent_count}}};
  }
  // Reached for an unknown channel name, or when the failures carried no text.
  if (first_error.empty()) first_error = kNoConnectedChannel;
  return {
      503,
      {{"error", first_error}, {"ok", false}, {"results", std::move(results)}, {"sentCount", 0}}};
}

}  // namespace orvi::bridge
