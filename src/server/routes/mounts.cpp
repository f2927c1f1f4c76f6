#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "mounts/browse.h"
#include "mounts/local_dirs.h"
#include "mounts/picker.h"
#include "mounts/safe_path.h"
#include "mounts/search.h"
#include "server/body.h"
#include "server/bootstrap.h"
#include "server/disk_files.h"
#include "server/fresh_lists.h"
#include "server/handler.h"
#include "server/reply.h"
#include "server/routes/routes.h"
#include "server/services.h"
#include "store/mounts_store.h"

namespace orvi::server {
namespace {

constexpr char kMountMissing[] = "挂载目录不存在";
constexpr char kNoFolderChosen[] = "请至少选择一个本地目录";
constexpr long long kPreviewBytes = 49152;
constexpr int kSearchLimit = 30;

// Every mount as JSON; null when they cannot be read (the follow-up lists
// of an answer never fail it).
base::Json mountsOrNull(Services& s) {
  try {
    return ListJson(store::ListMounts(s.store));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The answer of a change: the members given, every mount, the stats.
void replyWithMounts(Services& s, Response& res, int status, base::Json answer) {
  answer["mounts"] = mountsOrNull(s);
  replyWithLists(s, res, status, std::move(answer), {"stats"});
}

// The mount a path names; a missing one, or one that cannot be read, is 404.
store::Mount mountOf(Services& s, const Request& req) {
  std::optional<store::Mount> mount;
  try {
    mount = store::GetMountByAlias(s.store, req.PathValue("alias"));
  } catch (const std::exception&) {
    // Answered as missing: the owner sees the mount is not reachable now.
  }
  return requireFound(std::move(mount), kMountMissing);
}

// The last element of a path, as a file-path base: trailing separators
// dropped, "/" for a path of separators only, "." for an empty one.
std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

template <class T>
base::Json jsonList(const std::vector<T>& items) {
  base::Json list = base::Json::array();
  for (const T& item : items) list.push_back(mounts::ToJson(item));
  return list;
}

void handleListMounts(Services& s, Request& /*req*/, Response& res) {
  const auto mounts = orReply(500, [&] { return store::ListMounts(s.store); });
  writeJSON(res, 200, {{"mounts", ListJson(mounts)}});
}

void handleAddMount(Services& s, Request& req, Response& res) {
  const ObjectBody body(req);
  const store::Mount mount = orReply(400, [&] {
    return store::AddMount(s.store, body.Text("alias"), body.Text("path"),
                           body.Text("description"));
  });
  replyWithMounts(s, res, 201, {{"mount", store::ToJson(mount)}});
}

void handleBatchAddMounts(Services& s, Request& req, Response& res) {
  struct Item {
    std::string alias;
    std::string path;
    std::string description;
  };
  std::vector<Item> items;
  try {
    const ObjectBody body(req);
    if (const base::Json* list = body.List("items")) {
      for (const base::Json& entry : *list) {
        const base::Json* item = objectBody(entry);
        items.push_back(
            {textMember(item, "alias"), textMember(item, "path"), textMember(item, "description")});
      }
    }
  } catch (const BodyError&) {
    // A body that names no folder the way the page sends them chose none.
    items.clear();
  }
  if (items.empty()) throw ReplyError(400, kNoFolderChosen);

  std::set<std::string> used;
  try {
    for (const store::Mount& m : store::ListMounts(s.store)) used.insert(base::AsciiLower(m.Alias));
  } catch (const std::exception&) {
    // Without the stored aliases the suggestions avoid only each other;
    // a clash replaces the stored mount, as an explicit alias would.
  }
  base::Json added = base::Json::array();
  for (const Item& item : items) {
    std::string alias = base::TrimSpace(item.alias);
    if (alias.empty()) alias = mounts::SuggestAlias(item.path, used);
    std::string description = base::TrimSpace(item.description);
    if (description.empty()) description = lastElement(item.path) + " 资料目录";
    added.push_back(store::ToJson(
        orReply(400, [&] { return store::AddMount(s.store, alias, item.path, description); })));
  }
  replyWithMounts(s, res, 201, {{"added", added}});
}

void handlePickFolder(Services& s, Request& /*req*/, Response& res) {
  // Without the stored mounts the suggestions avoid nothing; the choice stands.
  const auto existing = orEmpty([&] { return store::ListMounts(s.store); });
  const mounts::FolderPick pick = orReply(400, [&] { return mounts::PickLocalFolders(existing); });
  writeJSON(res, 200, {{"canceled", pick.Canceled}, {"folders", jsonList(pick.Folders)}});
}

void handleListLocalDirs(Services& s, Request& req, Response& res) {
  const mounts::LocalDirs dirs =
      orReply(400, [&] { return mounts::ListLocalDirs(req.Query("path")); });
  base::Json mounted = base::Json::object();
  // Nothing is marked as mounted when the mounts cannot be read.
  for (const store::Mount& m : orEmpty([&] { return store::ListMounts(s.store); })) {
    mounted[m.Path] = m.Alias;
  }
  writeJSON(res, 200,
            {{"path", dirs.Current},
             {"parent", dirs.Parent},
             {"dirs", jsonList(dirs.Dirs)},
             {"shortcuts", jsonList(dirs.Shortcuts)},
             {"mountedPaths", mounted}});
}

void handleRemoveMount(Services& s, Request& req, Response& res) {
  requireFound(orReply(500, [&] { return store::RemoveMount(s.store, req.PathValue("alias")); }),
               kMountMissing);
  replyWithMounts(s, res, 200, {{"deleted", true}});
}

void handleBrowseMount(Services& s, Request& req, Response& res) {
  const store::Mount mount = mountOf(s, req);
  const std::string rel = req.Query("path");
  const auto entries = orReply(400, [&] { return mounts::ListDir(mount, rel); });
  writeJSON(res, 200,
            {{"mount", store::ToJson(mount)}, {"path", rel}, {"entries", jsonList(entries)}});
}

void handlePreviewMount(Services& s, Request& req, Response& res) {
  const store::Mount mount = mountOf(s, req);
  const std::string alias = req.PathValue("alias");
  const std::string rel = req.Query("path");
  const mounts::Preview preview =
      orReply(400, [&] { return mounts::ReadPreview(mount, rel, kPreviewBytes); });
  std::string url_path = rel;
  std::replace(url_path.begin(), url_path.end(), '\\', '/');
  if (!url_path.empty() && url_path.front() == '/') url_path.erase(0, 1);
  writeJSON(res, 200,
            {{"alias", alias},
             {"path", rel},
             {"ext", preview.Ext},
             {"content", preview.Text},
             {"url", "/mounts/" + alias + "/" + url_path}});
}

void handleSearchMounts(Services& s, Request& req, Response& res) {
  // A failed read of the mounts searches none.
  const auto all = orEmpty([&] { return store::ListMounts(s.store); });
  writeJSON(res, 200, {{"hits", jsonList(mounts::Search(all, req.Query("q"), kSearchLimit))}});
}

void handleServeMountFile(Services& s, Request& req, Response& res) {
  std::optional<store::Mount> mount;
  try {
    mount = store::GetMountByAlias(s.store, req.PathValue("alias"));
  } catch (const std::exception&) {
    // Answered as a missing file, as for an unknown alias.
  }
  std::error_code ec;
  if (!mount || !std::filesystem::is_directory(mount->Path, ec)) {
    PlainAnswer(res, 404, "404 page not found");
    return;
  }
  const std::string rest = req.PathValue("rest");
  try {
    (void)mounts::ResolveSafePath(mount->Path, rest);
  } catch (const std::exception&) {
    // A path that leaves the folder (or cannot be resolved) is refused.
    PlainAnswer(res, 403, "Forbidden");
    return;
  }
  ServeBeneath(req, res, mount->Path, mounts::CleanRelPath(rest));
}

}  // namespace

void RegisterMountRoutes(Router& mux, Services& services) {
  AddRoute(mux, services, "GET /api/mounts", handleListMounts);
  AddRoute(mux, services, "POST /api/mounts", handleAddMount);
  AddRoute(mux, services, "POST /api/mounts/batch", handleBatchAddMounts);
  AddRoute(mux, services, "POST /api/mounts/pick-folder", handlePickFolder);
  AddRoute(mux, services, "DELETE /api/mounts/{alias}", handleRemoveMount);
  AddRoute(mux, services, "GET /api/mounts/{alias}/browse", handleBrowseMount);
  AddRoute(mux, services, "GET /api/mounts/{alias}/preview", handlePreviewMount);
  AddRoute(mux, services, "GET /api/mounts/search", handleSearchMounts);
  AddRoute(mux, services, "GET /api/fs/dirs", handleListLocalDirs);
  AddRoute(mux, services, "GET /mounts/{alias}/{rest...}", handleServeMountFile);
}

}  // namespace orvi::server
