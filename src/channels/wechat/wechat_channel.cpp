/*
 * Manages the WeChat accounts by local user id and keeps the list of bound ids in a registry file,
 * from which Restore brings them back. StartBind creates, registers and starts an account; Unbind
 * takes it out of the map, stops it and deletes its folder. mu_ guards the map, the handler and
 * the read-and-rewrite of the registry. Starting, stopping and sending happen after mu_ is
 * released, on a shared pointer that keeps the account alive if it is unbound meanwhile.
 */
#include "channels/wechat/wechat_channel.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <utility>

#include <re2/re2.h>

#include "base/text.h"
#include "channels/channel_files.h"
#include "channels/patterns.h"
#include "channels/web_address.h"

namespace orvi::channels {
namespace {

// The trimmed id, "ilvo" for a blank one; empty when it is not a valid id.
std::string localID(std::string_view given) {
  std::string id = base::TrimSpace(given);
  // A blank id means the one default user, so callers that name nobody share one account.
  if (id.empty()) id = "ilvo";
  // The id becomes a folder name, so the whole of it must match the pattern. Callers take the
  // empty result as the refusal.
  return RE2::FullMatch(id, WeChatUserIDPattern()) ? id : "";
}

SendResult failure(std::string_view code, std::string_view error) {
  return {{"ok", false}, {"channel", "wechat"}, {"code", code}, {"error", error}};
}

}  // namespace

WechatChannel::WechatChannel(const std::string& channels_dir, WechatChannelOptions options)
    : dir_(channels_dir + "/wechat"), registry_path_(dir_ + "/accounts.json") {
  std::error_code ignored;  // a missing folder shows when a file is written
  std::filesystem::create_directories(dir_, ignored);
  ::chmod(dir_.c_str(), 0755);
  env_.default_base_url = std::move(options.default_base_url);
  env_.cdn_base_url = WithoutTrailingSlashes(std::move(options.cdn_base_url));
  env_.timings = options.timings;
  env_.threads = &threads_;
  // Some methods here lock an account's mutex while holding mu_. This function takes mu_, so an
  // account must not call it with its own mutex held, or the two could deadlock.
  env_.handler = [this] {
    std::lock_guard lock(mu_);
    return on_inbound_;
  };
}

WechatChannel::~WechatChannel() {
  // Stopping only asks the loops to end; the join waits for them. Accounts keep a reference to
  // env_, so it must not go away while their threads run.
  StopAll();
  threads_.JoinAll();
}

void WechatChannel::SetHandler(InboundHandler on_inbound) {
  std::lock_guard lock(mu_);
  on_inbound_ = std::move(on_inbound);
}

std::vector<std::string> WechatChannel::readRegistry() const {
  std::optional<base::Json> file = ReadChannelFile(registry_path_);
  if (!file) return {};
  // A registry that is missing or not a list of strings counts as empty.
  return base::StringList(*file).value_or(std::vector<std::string>{});
}

void WechatChannel::writeRegistry(const std::vector<std::string>& ids) const {
  SaveChannelFile(registry_path_, ids);  // a failure is logged; the accounts still run
}

std::shared_ptr<WechatAccount> WechatChannel::getOrCreateLocked(const std::string& id) {
  auto it = accounts_.find(id);
  if (it != accounts_.end()) return it->second;
  // The account reads its store while mu_ is held, so two callers cannot create two accounts for
  // one folder.
  auto account = std::make_shared<WechatAccount>(id, dir_ + "/" + id, env_);
  accounts_[id] = account;
  return account;
}

void WechatChannel::Restore() {
  std::vector<std::shared_ptr<WechatAccount>> start;
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : readRegistry()) {
      // The file may hold anything, so its ids are checked again before they become folder names.
      if (!RE2::FullMatch(id, WeChatUserIDPattern())) continue;
      std::shared_ptr<WechatAccount> account = getOrCreateLocked(id);
      // An account without a token stays in the map but is not started, since starting it would
      // begin a QR login.
      if (account->HasToken()) start.push_back(std::move(account));
    }
  }
  for (auto& account : start) account->Start();
}

void WechatChannel::StopAll() {
  std::vector<std::shared_ptr<WechatAccount>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, account] : accounts_) all.push_back(account);
  }
  for (auto& account : all) account->Stop();
}

base::Json WechatChannel::StartBind(std::string_view user_id) {
  const std::string id = localID(user_id);
  if (id.empty()) return {{"error", "user_id 必须为 1-64 位字母数字_-"}};
  std::shared_ptr<WechatAccount> account;
  {
    std::lock_guard lock(mu_);
    account = getOrCreateLocked(id);
    std::vector<std::string> ids = readRegistry();
    // Reading and writing under one lock keeps two binds at once from losing an entry, and the
    // search keeps a repeated bind from adding a second one.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
      ids.push_back(id);
      writeRegistry(ids);
    }
  }
  // Does nothing if the loop already runs, so binding again just reports the status. The loop
  // works on another thread, so the status read next may still be the earlier one.
  account->Start();
  return {{"ok", true}, {"user_id", id}, {"status", account->status()}};
}

base::Json WechatChannel::Status(std::string_view user_id) const {
  const std::string id = localID(user_id);
  if (id.empty()) return {{"error", "bad user_id"}};
  std::shared_ptr<WechatAccount> account;
  {
    std::lock_guard lock(mu_);
    auto it = accounts_.find(id);
    // An unknown id is answered without creating an account or its folder.
    if (it == accounts_.end()) return {{"user_id", id}, {"status", "idle"}};
    account = it->second;
  }
  return account->Snapshot();
}

base::Json WechatChannel::Unbind(std::string_view user_id) {
  const std::string id = localID(user_id);
  if (id.empty()) return {{"error", "bad user_id"}};
  std::shared_ptr<WechatAccount> account;
  {
    std::lock_guard lock(mu_);
    auto it = accounts_.find(id);
    if (it != accounts_.end()) {
      account = std::move(it->second);
      accounts_.erase(it);
    }
  }
  // Marked first, so that a loop still finishing its last poll cannot bring
  // the folder back.
  if (account) account->Unbind();
  std::error_code ignored;  // nothing left to remove is no failure
  // Done even if the map had no such account, which clears a leftover folder. An empty id would
  // name the whole channel folder here, so the early return above must stay.
  std::filesystem::remove_all(dir_ + "/" + id, ignored);
  std::lock_guard lock(mu_);
  std::vector<std::string> ids = readRegistry();
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  writeRegistry(ids);
  return {{"ok", true}, {"user_id", id}};
}

SendResult WechatChannel::SendText(std::string_view user_id, std::string_view text) {
  const std::string body = base::TrimSpace(text);
  if (body.empty()) return failure("empty_text", "发送内容不能为空");
  std::shared_ptr<WechatAccount> account;
  {
    std::lock_guard lock(mu_);
    // Unlike in the other methods, a blank id does not mean the default user here: it picks the
    // first connected account in the map's order.
    const std::string id = base::TrimSpace(user_id);
    if (!id.empty()) {
      // A named account is taken whatever its status; if it cannot send, the exception below
      // becomes "send_failed".
      if (auto it = accounts_.find(id); it != accounts_.end()) account = it->second;
    } else {
      for (auto& [name, a] : accounts_) {
        if (a->status() == "connected") {
          account = a;
          break;
        }
      }
    }
  }
  if (!account) return failure("not_connected", "暂无已连接的微信账号");
  try {
    account->SendText(body);
  } catch (const std::exception& e) {
    return failure("send_failed", e.what());
  }
  return {{"ok", true}, {"channel", "wechat"}, {"user_id", account->local_user()}};
}

ChannelSummary WechatChannel::Summary() const {
  base::Json snapshots = base::Json::array();
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, account] : accounts_) snapshots.push_back(account->Snapshot());
  }
  int connected = 0;
  // Counted from the same snapshots that are returned, so the number fits the list: two connected
  // accounts and one idle give 2 of 3.
  for (const base::Json& s : snapshots) connected += s["status"] == "connected" ? 1 : 0;
  return {{"id", "wechat"},
          {"name", "微信（WeChat iLink）"},
          {"implemented", true},
          {"mode", "outbound_poll"},
          {"description", "扫码绑定后长轮询微信 iLink 接口，无需外部进程，直接对接本机服务"},
          {"accountsCount", static_cast<int>(snapshots.size())},
          {"connectedCount", connected},
          {"accounts", snapshots}};
}

}  // namespace orvi::channels
