/*
 * Builds the JSON Schema for the assistant's replies and puts a copy on disk for the agent tool.
 * Small helpers make single schema nodes, buildSchema nests them into one document, and
 * ActionSchema keeps that document for the life of the process. ensureSchemaFile dumps it again at
 * each call, first under a temporary name and then renamed into place. Its failed system calls
 * come out as SchemaFileError, and TempFile clears up on the way out.
 */
#include "ai/action_schema.h"

#include <errno.h>
#include <fcntl.h>
#include <filesystem>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "ai/envelope.h"

namespace orvi::ai {
namespace {

using base::Json;

Json stringProperty(std::string_view description = {}) {
  Json p = {{"type", "string"}};
  if (!description.empty()) p["description"] = description;
  return p;
}

Json enumProperty(std::vector<std::string_view> values, std::string_view description = {}) {
  Json p = {{"type", "string"}, {"enum", Json::array()}};
  for (std::string_view v : values) p["enum"].push_back(v);
  if (!description.empty()) p["description"] = description;
  return p;
}

Json booleanProperty() {
  return {{"type", "boolean"}};
}

// Closes the object: a member not listed in `properties` makes a reply invalid, so a new reply
// field has to be added there too. Names in `required` are not checked against `properties`.
Json objectSchema(std::vector<std::string_view> required, Json properties) {
  Json o = {{"type", "object"}, {"additionalProperties", false}, {"required", Json::array()}};
  for (std::string_view r : required) o["required"].push_back(r);
  o["properties"] = std::move(properties);
  return o;
}

// Shared by the save action and the suggestions, so both accept the same categories.
const std::vector<std::string_view> kMemoryCategories = {"rule", "people", "preference", "context",
                                                         "decision"};

// One item shape serves all action types. Just "type" and "summary" are required, and the schema
// does not say which of the other members belong to which type.
Json actionItem() {
  std::vector<std::string_view> types;
  // Taken from kActionTypes, so a type added there is accepted here without another edit.
  for (ActionType t : kActionTypes) types.push_back(ActionTypeName(t));
  Json p = Json::object();
  p["type"] = enumProperty(types);
  p["summary"] = stringProperty();
  p["taskId"] = stringProperty();
  p["title"] = stringProperty();
  p["quad"] = enumProperty({"q1", "q2", "q3", "q4"});
  p["sector"] = stringProperty();
  p["projectId"] = stringProperty("可选：关联已有项目的 ID（留空则为独立待办）");
  p["projectName"] = stringProperty("可选：关联或新建项目的名称");
  p["projectSlug"] = stringProperty("可选：新建项目的英文短别名（便于 @ 引用）");
  p["projectGoal"] = stringProperty("可选：新建项目的一句话目标或说明");
  p["mountAlias"] = stringProperty("可选：新建项目关联的本地挂载目录别名");
  p["owner"] = stringProperty();
  p["due"] = stringProperty();
  p["dueDate"] = stringProperty("精确截止日期 YYYY-MM-DD");
  p["status"] = enumProperty({"open", "in_progress", "blocked", "done", "frozen"});
  p["note"] = stringProperty();
  p["progress"] = stringProperty();
  p["doneItem"] = stringProperty();
  p["done"] = booleanProperty();
  p["memoryCategory"] = enumProperty(kMemoryCategories);
  p["memoryContent"] = stringProperty();
  p["memoryPinned"] = booleanProperty();
  p["remindAt"] = stringProperty("提醒触发时间 YYYY-MM-DD HH:MM（24小时制）");
  p["remindBody"] = stringProperty();
  p["channel"] = enumProperty({"wechat", "feishu", "all"}, "主动发送消息的目标 IM 通道");
  p["message"] = stringProperty("要主动发送到微信/飞书的消息正文（严禁 Emoji）");
  return objectSchema({"type", "summary"}, std::move(p));
}

Json buildSchema() {
  Json suggestion = Json::object();
  suggestion["category"] = enumProperty(kMemoryCategories);
  suggestion["title"] = stringProperty();
  suggestion["content"] = stringProperty();
  suggestion["pinned"] = booleanProperty();

  Json p = Json::object();
  p["reply"] = stringProperty("给用户的简明中文回复、建议或复盘总结（严禁使用 Emoji）");
  p["usedTools"] = {
      {"type", "array"},
      {"items", {{"type", "string"}}},
      {"description",
       "本轮回复参考或调用的外部 MCP 工具与本地资料来源简短标签，如 PMS · query、@tormel"},
  };
  p["memorySuggestions"] = {
      {"type", "array"},
      {"description",
       "当用户在普通对话中自然透露了新的人物、偏好、规则或关键决策且尚未触发 save_memory "
       "时，可提炼 0-2 条候选长期记忆供用户一键存入"},
      {"items", objectSchema({"category", "title", "content"}, std::move(suggestion))},
  };
  p["actions"] = {{"type", "array"}, {"items", actionItem()}};
  return objectSchema({"reply", "actions"}, std::move(p));
}

// Closes and, unless released, removes the temporary file.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Runs on the throwing paths too. Close leaves fd_ at -1 and Release leaves path_ empty, which
  // turns off the matching step here.
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // fd_ becomes -1 before close() runs, so the destructor does not close the number again even
  // when close() fails; by then it may belong to another thread's file.
  int Close() { return ::close(std::exchange(fd_, -1)); }
  void Release() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

// Callers pass errno as a value, before building the message can change it. `path` is the final
// name, not the temporary one.
[[noreturn]] void throwWriteError(const std::string& path, int err) {
  throw SchemaFileError("写入动作 Schema 文件 " + path + " 失败：" +
                        std::generic_category().message(err));
}

}  // namespace

const Json& ActionSchema() {
  // Built once, at the first call, even when several threads arrive together.
  static const Json kSchema = buildSchema();
  return kSchema;
}

std::string ensureSchemaFile() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) throw SchemaFileError("找不到系统临时目录：" + ec.message());
  const std::string path = (dir / kSchemaFileName).string();
  const std::string text = base::Dump(ActionSchema(), 2);

  // Next to the target, because rename() cannot cross file systems. mkostemp overwrites the X's in
  // place, so `pattern` then holds the real name that TempFile takes over.
  std::string pattern = path + ".XXXXXX";
  // mkostemp creates the file exclusively with mode 0600.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throwWriteError(path, errno);
  TempFile tmp(fd, pattern);

  std::size_t written = 0;
  // write() may take less than it was given: if 4096 of 5000 bytes go out, the next round starts
  // at offset 4096 with 904 left.
  while (written < text.size()) {
    ssize_t n = ::write(tmp.fd(), text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwWriteError(path, errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // Closed before the rename, since close() can still report a write error and such a file must
  // not reach the final name.
  if (tmp.Close() != 0) throwWriteError(path, errno);
  // rename replaces whatever stands at the name, a symbolic link included,
  // without following it.
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) throwWriteError(path, errno);
  // The temporary name is gone after the rename, so the destructor must not unlink it.
  tmp.Release();
  return path;
}

}  // namespace orvi::ai
