/*
 * Stores the connections to MCP apps, with the API key, headers, arguments and environment
 * protected before they reach the table. A save normalises the app, restores from the stored row
 * what the sender did not have, and writes it, the read and the write sharing one transaction.
 * Masked and mergeStored are counterparts: what the first hides, the second must be able to put
 * back, so they change together. Saves, probe results and the enabled switch end by reading the
 * row again through GetMCPApp, while the list comes from rows kept between database changes.
 */
#include "store/mcp_apps.h"

#include <exception>
#include <map>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/protect.h"
#include "store/kept_reads.h"
#include "store/mcp_args.h"
#include "store/rows.h"
#include "store/store.h"

namespace orvi::store {
namespace {

// Bytes equal characters here, since an id that passes isIDChar is pure ASCII.
constexpr std::size_t kMaxIDBytes = 32;
constexpr char kIDMessage[] = "应用标识只能包含小写字母、数字、短横线或下划线（如 pms、github）";
constexpr char kURLMessage[] = "HTTP MCP 必须填写合法的 http:// 或 https:// 地址";
constexpr char kCommandMessage[] = "Stdio MCP 必须填写可执行命令";
constexpr char kSaveFailed[] = "保存应用连接失败: ";

bool isIDChar(char c) {
  // Plain ranges depend on no locale, and the bytes of non-ASCII characters fall outside them
  // whether char is signed or not.
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// "^[a-z0-9][a-z0-9_-]{0,31}$".
bool isAppID(const std::string& id) {
  // The empty test comes first because id[0] is read after it.
  if (id.empty() || id.size() > kMaxIDBytes || id[0] == '_' || id[0] == '-') return false;
  for (char c : id) {
    if (!isIDChar(c)) return false;
  }
  return true;
}

std::string lowerTrimmed(std::string_view s) {
  return base::ToLower(base::TrimSpace(s));
}

std::string mapJson(const std::map<std::string, std::string>& m) {
  // Created as an object up front, so an empty map is written as "{}" and not as null.
  base::Json object = base::Json::object();
  for (const auto& [k, v] : m) object[k] = v;
  return base::Dump(object);
}

std::string listJson(const std::vector<std::string>& items) {
  base::Json list = base::Json::array();
  for (const auto& item : items) list.push_back(item);
  return base::Dump(list);
}

std::string toolsJson(const std::vector<MCPTool>& tools) {
  base::Json list = base::Json::array();
  for (const auto& t : tools) list.push_back(ToJson(t));
  return base::Dump(list);
}

std::optional<MCPApp> findApp(SQLite::Database& db, const std::string& id) {
  // Takes no lock and catches nothing: the caller holds the connection or transaction and decides
  // what a failed read means. GetMCPApp reports it, UpsertMCPApp goes on as if there were no row.
  SQLite::Statement q(db, "SELECT * FROM mcp_apps WHERE id = ?");
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return ReadMCPAppRow(q);
}

// The app as it will be stored, before the merge with a stored one.
MCPApp normalized(const MCPApp& app) {
  MCPApp a;
  a.ID = NormalizeMCPID(app.ID);
  // A name can stand in for the id: "我的 GitHub" gives "github". A name with no usable character
  // gives an empty id, the one result of NormalizeMCPID that the next check refuses.
  if (a.ID.empty()) a.ID = NormalizeMCPID(app.Name);
  if (!isAppID(a.ID)) throw orvi::Error(kIDMessage);
  a.Name = base::TrimSpace(app.Name);
  if (a.Name.empty()) a.Name = a.ID;
  a.Description = base::TrimSpace(app.Description);
  // Any value but "stdio" becomes "http", and so must come with a URL.
  a.Transport = lowerTrimmed(app.Transport) == "stdio" ? "stdio" : "http";
  a.URL = base::TrimSpace(app.URL);
  a.Command = base::TrimSpace(app.Command);
  if (a.Transport == "http") {
    // The scheme is compared as written: "HTTP://" is refused.
    if (!base::StartsWith(a.URL, "http://") && !base::StartsWith(a.URL, "https://")) {
      throw orvi::Error(kURLMessage);
    }
  } else if (a.Command.empty()) {
    throw orvi::Error(kCommandMessage);
  }
  const std::string auth = lowerTrimmed(app.AuthType);
  a.AuthType = auth == "none" || auth == "header" ? auth : "bearer";
  a.AuthHeader = base::TrimSpace(app.AuthHeader);
  if (a.AuthHeader.empty()) a.AuthHeader = "Authorization";
  // Write access has to be spelled out; an unknown or blank value gives the narrower right.
  a.Permission = lowerTrimmed(app.Permission) == "read_write" ? "read_write" : "read_only";
  a.APIKey = base::TrimSpace(app.APIKey);
  a.Headers = app.Headers;
  a.Args = app.Args;
  a.Env = app.Env;
  a.Enabled = app.Enabled;
  return a;
}

// What the browser could not send back, taken from the stored app.
void mergeStored(MCPApp& a, const MCPApp& stored) {
  // An empty key means unchanged, not cleared, since Masked sends the key out empty.
  if (a.APIKey.empty()) a.APIKey = stored.APIKey;
  // All or nothing: with A and B stored, sending only A leaves only A.
  if (a.Env.empty()) a.Env = stored.Env;
  // Headers are matched one by one, by exact name. Only a value equal to the mask is restored, and
  // a stored header that was not sent is dropped.
  for (auto& [name, value] : a.Headers) {
    if (base::TrimSpace(value) != kMaskedValue) continue;
    auto it = stored.Headers.find(name);
    if (it != stored.Headers.end() && !it->second.empty()) value = it->second;
  }
  // An empty list stays empty, so arguments, unlike Env, can be cleared by sending none.
  if (!a.Args.empty() && !stored.Args.empty()) a.Args = RestoreMaskedArgs(a.Args, stored.Args);
}

}  // namespace

std::string NormalizeMCPID(std::string_view text) {
  const std::string lower = base::ToLower(base::TrimSpace(text));
  // Every byte of a non-ASCII character is outside the set, so a run of
  // bytes is a run of characters.
  std::string id;
  // Only a run of foreign characters shrinks to one dash; written dashes stay. "My  App!" gives
  // "my-app-" before trimming, but "a - b" gives "a---b".
  bool in_run = false;
  for (char c : lower) {
    if (isIDChar(c)) {
      id += c;
      in_run = false;
    } else if (!in_run) {
      id += '-';
      in_run = true;
    }
  }
  // Dashes and underscores go from both ends, as isAppID refuses an id that starts with one.
  const std::size_t first = id.find_first_not_of("-_");
  if (first == std::string::npos) return "";
  id = id.substr(first, id.find_last_not_of("-_") - first + 1);
  // Cut after the trimming, so a long id may end in a dash, which isAppID allows.
  if (id.size() > kMaxIDBytes) id.resize(kMaxIDBytes);
  return id;
}

std::vector<MCPApp> ListMCPApps(Store& store) {
  // The rows are kept until the database changes; the secret columns are
  // opened on every read, as they depend on the key file as well.
  const std::vector<StoredMCPApp> stored = store.Kept().mcp_apps.Get(store, [&] {
    std::vector<StoredMCPApp> rows;
    try {
      // Runs only when no rows are kept under the current stamp, and takes the lock for just this
      // read.
      auto conn = store.Lock();
      // "enabled <> 0" puts every non-zero value in one group, and the id settles equal creation
      // times, so the order is stable.
      SQLite::Statement q(conn.db(),
                          "SELECT * FROM mcp_apps ORDER BY (enabled <> 0) DESC, created_at ASC, "
                          "id ASC");
      while (q.executeStep()) rows.push_back(ReadStoredMCPAppRow(q));
    } catch (const SQLite::Exception& e) {
      ThrowStoreError(e);
    }
    return rows;
  });
  std::vector<MCPApp> out;
  out.reserve(stored.size());
  for (const StoredMCPApp& app : stored) out.push_back(OpenStoredMCPApp(app));
  return out;
}

std::optional<MCPApp> GetMCPApp(Store& store, std::string_view id) {
  // The id is only trimmed here, not put through NormalizeMCPID as in a save.
  const std::string key = base::TrimSpace(id);
  if (key.empty()) return std::nullopt;
  try {
    auto conn = store.Lock();
    return findApp(conn.db(), key);
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

MCPApp UpsertMCPApp(Store& store, const MCPApp& app) {
  // Done before the transaction, so a refused app throws its own message, without the save prefix,
  // and touches no row.
  MCPApp a = normalized(app);
  const std::string now = base::NowISO();
  try {
    // The merge reads the row the write then replaces, inside one
    // transaction, so a concurrent save cannot fall between them.
    auto txn = store.Begin();
    std::optional<MCPApp> stored;
    try {
      stored = findApp(txn.db(), a.ID);
    } catch (const SQLite::Exception&) {
      // An unreadable stored app counts as none: the save writes it anew.
    }
    if (stored) mergeStored(a, *stored);

    // The probe columns get their starting values only on insert. The update part leaves them and
    // created_at out, so editing an app keeps its last probe result.
    SQLite::Statement upsert(
        txn.db(),
        "INSERT INTO mcp_apps(id, name, description, transport, url, auth_type, auth_header, "
        "api_key, headers_json, command, args_json, env_json, permission, enabled, "
        "last_status, last_error, server_info, instructions, tools_json, last_checked_at, "
        "created_at, updated_at) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'unknown', '', '', '', '[]', '', ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
        "description = excluded.description, transport = excluded.transport, "
        "url = excluded.url, auth_type = excluded.auth_type, "
        "auth_header = excluded.auth_header, api_key = excluded.api_key, "
        "headers_json = excluded.headers_json, command = excluded.command, "
        "args_json = excluded.args_json, env_json = excluded.env_json, "
        "permission = excluded.permission, enabled = excluded.enabled, "
        "updated_at = excluded.updated_at");
    upsert.bind(1, a.ID);
    upsert.bind(2, a.Name);
    upsert.bind(3, a.Description);
    upsert.bind(4, a.Transport);
    upsert.bind(5, a.URL);
    upsert.bind(6, a.AuthType);
    upsert.bind(7, a.AuthHeader);
    // Protected after the merge, so a restored secret is protected anew along with the rest. If
    // Protect throws, Commit is not reached.
    upsert.bind(8, platform::Protect(a.APIKey));
    upsert.bind(9, platform::Protect(mapJson(a.Headers)));
    upsert.bind(10, a.Command);
    upsert.bind(11, platform::Protect(listJson(a.Args)));
    upsert.bind(12, platform::Protect(mapJson(a.Env)));
    upsert.bind(13, a.Permission);
    upsert.bind(14, a.Enabled ? 1 : 0);
    upsert.bind(15, now);
    upsert.bind(16, now);
    upsert.exec();
    txn.Commit();
  } catch (const SQLite::Exception& e) {
    throw StoreError(std::string(kSaveFailed) + e.what());
  } catch (const StoreError& e) {
    throw StoreError(std::string(kSaveFailed) + e.what());
  } catch (const platform::ProtectError& e) {
    throw StoreError(std::string(kSaveFailed) + e.what());
  }
  // Read after the commit, and returned unmasked.
  std::optional<MCPApp> saved = GetMCPApp(store, a.ID);
  if (!saved) throw StoreError("sql: no rows in result set");
  return std::move(*saved);
}

std::optional<MCPApp> UpdateMCPAppProbe(Store& store, std::string_view id,
                                        const MCPProbeOutcome& outcome) {
  const std::string key = base::TrimSpace(id);
  const std::string now = base::NowISO();
  try {
    auto conn = store.Lock();
    SQLite::Statement update(conn.db(),
                             "UPDATE mcp_apps SET last_status = ?, last_error = ?, "
                             "server_info = ?, instructions = ?, tools_json = ?, "
                             "last_checked_at = ?, updated_at = ? WHERE id = ?");
    update.bind(1, outcome.Status);
    update.bind(2, base::TrimSpace(outcome.Error));
    update.bind(3, base::TrimSpace(outcome.ServerInfo));
    update.bind(4, base::TrimSpace(outcome.Instructions));
    // The tool list is replaced whole: an outcome without tools stores "[]" over an earlier list.
    update.bind(5, toolsJson(outcome.Tools));
    update.bind(6, now);
    update.bind(7, now);
    update.bind(8, key);
    // An unknown id changes no row and is no error; the read below then gives none.
    update.exec();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return GetMCPApp(store, key);
}

std::optional<MCPApp> SetMCPAppEnabled(Store& store, std::string_view id, bool enabled) {
  const std::string key = base::TrimSpace(id);
  try {
    auto conn = store.Lock();
    SQLite::Statement update(conn.db(),
                             "UPDATE mcp_apps SET enabled = ?, updated_at = ? WHERE id = ?");
    update.bind(1, enabled ? 1 : 0);
    update.bind(2, base::NowISO());
    update.bind(3, key);
    // Touches only the switch and the update time, so settings and probe results stay as they
    // were.
    update.exec();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return GetMCPApp(store, key);
}

bool DeleteMCPApp(Store& store, std::string_view id) {
  try {
    auto conn = store.Lock();
    SQLite::Statement del(conn.db(), "DELETE FROM mcp_apps WHERE id = ?");
    del.bind(1, base::TrimSpace(id));
    // exec gives the number of rows deleted, so false means that no app had this id.
    return del.exec() > 0;
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

MCPApp Masked(const MCPApp& app) {
  MCPApp copy = app;
  // Read before the key is cleared on the next line. `app` must still hold its key: one masked
  // before would come out as having none.
  copy.APIKeySet = !base::TrimSpace(copy.APIKey).empty();
  copy.APIKey.clear();
  if (!copy.Args.empty()) copy.Args = MaskSensitiveArgs(copy.Args);
  for (auto& [name, value] : copy.Headers) {
    // Blank values stay blank, so the mask shows that a value is set.
    if (!base::TrimSpace(value).empty()) value = std::string(kMaskedValue);
  }
  // Only the names go out, in map order. With Env empty, EnvKeys stays as it came.
  if (!copy.Env.empty()) {
    copy.EnvKeys.clear();
    for (const auto& [name, value] : copy.Env) copy.EnvKeys.push_back(name);
    copy.Env.clear();
  }
  return copy;
}

}  // namespace orvi::store
