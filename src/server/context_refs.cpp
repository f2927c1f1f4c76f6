/*
 * Turns the references given with a command into labelled snippets of text by looking each one up
 * in the records. enrichContextRefs builds one index per kind of record, then passes each
 * reference with its match to a describe function, or fills in a memory itself. Those functions
 * overwrite the label and snippet in place, so a reference without a match goes on with its own
 * trimmed text. Tasks, mounts, memories and apps come from the caller; projects are read here.
 */
#include "server/context_refs.h"

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "base/text.h"
#include "mounts/browse.h"
#include "store/projects.h"

namespace orvi::server {
namespace {

constexpr long long kMountPreviewBytes = 4096;
constexpr std::size_t kProjectOpenTasks = 5;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

void describeTask(const store::Task& t, ai::ContextRef& ref) {
  ref.Label = "[" + base::ToUpper(t.Quad) + "] " + t.Title + " (" + t.Sector + " / " + t.Status +
              " / " + t.Owner + ")";
  std::vector<std::string> parts;
  if (!t.DueDate.empty()) {
    parts.push_back("截止:" + t.DueDate);
  } else if (!t.Due.empty()) {
    parts.push_back("截止:" + t.Due);
  }
  if (!t.Note.empty()) parts.push_back("备注:" + t.Note);
  if (t.LatestUpdate && !t.LatestUpdate->Content.empty()) {
    parts.push_back("最新进展:" + t.LatestUpdate->Content);
  }
  // This replaces the given snippet even when no part was added, so a task without due date, note
  // or update ends up with an empty one.
  ref.Snippet = join(parts, " | ");
}

void describeMount(const std::map<std::string, const store::Mount*>& mounts, ai::ContextRef& ref) {
  std::string alias = ref.ID;
  std::string rel;
  const std::size_t colon = ref.ID.find(':');
  // Only the first colon splits: "docs:a/b:c.txt" gives the alias "docs" and the path "a/b:c.txt".
  // Without a colon, or with one in front, the whole ID is the alias; "docs:" has an empty path
  // and means the mount itself.
  if (colon != std::string::npos && colon > 0) {
    alias = ref.ID.substr(0, colon);
    rel = ref.ID.substr(colon + 1);
  }
  const auto it = mounts.find(base::ToLower(alias));
  if (it == mounts.end()) return;
  const store::Mount& m = *it->second;
  if (!rel.empty()) {
    // The label is set before the file is read, so a preview that fails still leaves the reference
    // named after the mount's file.
    ref.Label = "@" + m.Alias + "/" + rel;
    try {
      ref.Snippet = mounts::ReadPreview(m, rel, kMountPreviewBytes).Text;
    } catch (const std::exception&) {
      // The given snippet stays.
    }
    return;
  }
  ref.Label = "@" + m.Alias + " (" + m.Path + ")";
  ref.Snippet = m.Description;
}

void describeProject(const store::Project& p, const std::vector<store::Task>& tasks,
                     ai::ContextRef& ref) {
  ref.Label = p.Name;
  std::vector<std::string> parts;
  parts.push_back("状态:" + p.Status);
  // The counts come from the project's record, while the titles below come from the task list and
  // stop at five, so the two numbers need not agree.
  parts.push_back("待办:" + std::to_string(p.OpenTasks) + "未完/" + std::to_string(p.TotalTasks) +
                  "总");
  if (!p.Sector.empty()) parts.push_back("板块:" + p.Sector);
  if (!p.DueDate.empty()) parts.push_back("目标日期:" + p.DueDate);
  if (!p.MountAlias.empty()) parts.push_back("挂载目录:@" + p.MountAlias);
  if (!p.ExternalSource.empty() && !p.ExternalID.empty()) {
    parts.push_back(p.ExternalSource + ":" + p.ExternalID);
  }
  if (!p.Goal.empty()) parts.push_back("目标:" + p.Goal);
  std::vector<std::string> open;
  for (const store::Task& t : tasks) {
    if (open.size() >= kProjectOpenTasks) break;
    if (t.ProjectID != p.ID || t.Status == "done") continue;
    open.push_back("[" + base::ToUpper(t.Quad) + "]" + t.Title);
  }
  if (!open.empty()) parts.push_back("活跃事项:" + join(open, "；"));
  ref.Snippet = join(parts, " | ");
}

void describeApp(const store::MCPApp& app, ai::ContextRef& ref) {
  ref.Label = app.Name + " (" + app.ID + ")";
  ref.Snippet = app.Description;
  if (!app.Tools.empty()) {
    std::vector<std::string> names;
    for (const store::MCPTool& tool : app.Tools) names.push_back(tool.Name);
    ref.Snippet += " | 可用工具：" + join(names, ", ");
  }
}

}  // namespace

std::vector<ai::ContextRef> enrichContextRefs(store::Store& store,
                                              const std::vector<ai::ContextRef>& refs,
                                              const ContextRecords& records) {
  std::vector<ai::ContextRef> kept;
  // Returning here saves the read of the projects when there is nothing to look up.
  if (refs.empty()) return kept;

  std::vector<store::Project> projects;
  try {
    projects = store::ListProjects(store, "all");
  } catch (const std::exception&) {
    // Project references then keep what the owner gave; the rest still resolve.
  }
  // The indexes point into the caller's records and into projects, so none of these lists may
  // change until the loop below is done. emplace keeps the first record when a key occurs twice.
  std::map<std::string, const store::Task*> task_by_id;
  for (const store::Task& t : records.Tasks) task_by_id.emplace(t.ID, &t);
  std::map<std::string, const store::Memory*> memory_by_id;
  // The key is the plain decimal text of the number, so "7" finds memory 7 and "007" does not.
  for (const store::Memory& m : records.Memories) memory_by_id.emplace(std::to_string(m.ID), &m);
  std::map<std::string, const store::Mount*> mount_by_alias;
  for (const store::Mount& m : records.Mounts) mount_by_alias.emplace(base::ToLower(m.Alias), &m);
  std::map<std::string, const store::MCPApp*> app_by_id;
  for (const store::MCPApp& a : records.Apps) app_by_id.emplace(base::ToLower(a.ID), &a);
  std::map<std::string, const store::Project*> project_by_key;
  // All IDs go in before any slug, so when one project's slug equals another's ID, the ID wins.
  for (const store::Project& p : projects) project_by_key.emplace(p.ID, &p);
  for (const store::Project& p : projects) {
    if (!p.Slug.empty()) project_by_key.emplace(base::ToLower(p.Slug), &p);
  }

  for (const ai::ContextRef& given : refs) {
    // The limit counts what was kept, so a dropped reference does not use up a place.
    if (kept.size() >= kMaxContextRefs) break;
    ai::ContextRef ref;
    ref.Kind = base::ToLower(base::TrimSpace(given.Kind));
    ref.ID = base::TrimSpace(given.ID);
    ref.Label = base::TrimSpace(given.Label);
    ref.Snippet = base::TrimSpace(given.Snippet);
    if (ref.Kind == "task") {
      if (const auto it = task_by_id.find(ref.ID); it != task_by_id.end()) {
        describeTask(*it->second, ref);
      }
    } else if (ref.Kind == "mount") {
      describeMount(mount_by_alias, ref);
    } else if (ref.Kind == "memory") {
      if (const auto it = memory_by_id.find(ref.ID); it != memory_by_id.end()) {
        ref.Label = "[" + it->second->Category + "] " + it->second->Title;
        ref.Snippet = it->second->Content;
      }
    } else if (ref.Kind == "project") {
      // IDs are stored as they are and slugs in lower case, hence two lookups: "Alpha" is first
      // tried as an exact key, then as "alpha".
      auto it = project_by_key.find(ref.ID);
      if (it == project_by_key.end()) it = project_by_key.find(base::ToLower(ref.ID));
      if (it != project_by_key.end()) describeProject(*it->second, records.Tasks, ref);
    } else if (ref.Kind == "mcp") {
      if (const auto it = app_by_id.find(base::ToLower(ref.ID)); it != app_by_id.end()) {
        describeApp(*it->second, ref);
      }
    }
    // A kind that no branch handles also gets here, and stays if it came with a label.
    if (!ref.Label.empty()) kept.push_back(std::move(ref));
  }
  return kept;
}

}  // namespace orvi::server
