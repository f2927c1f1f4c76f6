#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asr/asr.h"
#include "base/text.h"
#include "notes/inbox.h"
#include "notes/names.h"
#include "server/assistant_road.h"
#include "server/fresh_lists.h"
#include "server/handler.h"
#include "server/material_analysis.h"
#include "server/multipart.h"
#include "server/reply.h"
#include "server/routes/routes.h"
#include "server/services.h"
#include "store/assistant_log.h"

namespace orvi::server {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
// What an upload may send: the form as a whole, and the file in it.
constexpr std::size_t kFormLimit = 32 * kMiB;
constexpr std::size_t kFileLimit = 30 * kMiB;
constexpr char kFormRefused[] = "上传文件过大或格式无效（最大 30MB）";
constexpr char kNoFile[] = "请选择要上传的图片、PDF、文档或音频文件";
constexpr char kUnreadable[] = "读取文件内容失败";
constexpr char kChannel[] = "file";
constexpr char kVoiceChannel[] = "voice";
constexpr int kHistoryMessages = 12;
// The longest name kept of a sent one, as file systems keep names.
constexpr std::size_t kNameBytes = 255;

// What an upload sent: its file (pointing into the form) and its message.
struct Upload {
  std::string name;  // the file's base name, made safe to show
  std::string mime;  // as sent
  std::string_view bytes;
  std::string message;
};

// The base name of a file name as a browser or a script may send it: its
// last element ("/" and "\" both separate), without control characters
// (line breaks would reach the log and the prompt), valid UTF-8, at most
// kNameBytes; "attachment" when nothing, ".", or ".." is left. What is stored
// on disk is made safe again by the inbox.
std::string uploadName(std::string_view sent) {
  const std::size_t slash = sent.find_last_of("/\\");
  if (slash != std::string_view::npos) sent.remove_prefix(slash + 1);
  std::string name;
  for (const char c : sent) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    name.push_back(c);
  }
  name = base::TrimSpace(base::TruncateBytes(base::ToValidUTF8(name), kNameBytes));
  if (name.empty() || name == "." || name == "..") return "attachment";
  return name;
}

// Reads the form; what is over its limits is refused rather than cut, since
// a file cut short would be analysed as if it were whole.
Upload readUpload(Request& req, std::string& body) {
  BodyText text;
  try {
    text = req.ReadBodyText(kFormLimit);
  } catch (const BodyReadError&) {
    throw ReplyError(400, kFormRefused);
  }
  if (text.over_limit) throw ReplyError(400, kFormRefused);
  body = std::move(text.bytes);
  const auto parts = ParseMultipartForm(body, req.Header("Content-Type"));
  if (!parts) throw ReplyError(400, kFormRefused);
  const FormPart* file = FindPart(*parts, "file");
  if (file == nullptr || !file->filename) throw ReplyError(400, kNoFile);
  if (file->data.size() > kFileLimit) throw ReplyError(400, kFormRefused);
  if (file->data.empty()) throw ReplyError(400, kUnreadable);
  Upload u;
  u.name = uploadName(*file->filename);
  u.mime = file->content_type;
  u.bytes = file->data;
  if (const FormPart* m = FindPart(*parts, "message")) u.message = base::TrimSpace(m->data);
  return u;
}

void handleAssistantUpload(Services& s, Request& req, Response& res) {
  std::string body;
  const Upload u = readUpload(req, body);
  notes::StoredAttachment stored;
  try {
    stored = notes::SaveInboxAttachment(inboxFolder(s), u.name, u.mime, u.bytes);
  } catch (const std::exception& e) {
    throw ReplyError(500, std::string("保存附件失败: ") + e.what());
  }

  EngineContext context = readEngineContext(s.store);
  context.Options.History = orEmpty([&] { return store::ListMessages(s.store, kHistoryMessages); });

  MaterialRun run;
  run.Channel = kChannel;
  run.ThinkingText = "正在分析附件「" + u.name + "」…";
  run.RelPath = stored.Item.RelPath;
  run.Name = u.name;
  std::string user_text;
  if (stored.Item.Kind == "audio") {
    s.broadcastProgress("transcribing", kVoiceChannel, "正在离线转写上传的语音文件…");
    std::string transcript;
    try {
      const std::string hint = u.mime + " " + notes::ExtensionOf(stored.Item.Name);
      transcript = base::TrimSpace(asr::Transcribe(u.bytes, hint, context.Settings).Text);
    } catch (const std::exception& e) {
      // The file stays in the inbox; nothing else is stored.
      s.broadcastProgress("done", kVoiceChannel, "");
      throw ReplyError(400, std::string("语音转写失败：") + e.what());
    }
    user_text = "[语音文件 " + u.name + "] " + transcript;
    run.Command = u.message.empty() ? transcript : u.message + "\n\n语音转写内容：\n" + transcript;
  } else {
    run.Ref = materialContextRef({.RelPath = stored.Item.RelPath,
                                  .Path = stored.Path,
                                  .Kind = stored.Item.Kind,
                                  .Size = stored.Item.Size},
                                 "收件箱附件 " + u.name, u.bytes);
    if (u.message.empty()) {
      run.Command = "我上传了文件「" + u.name + "」（本地路径：" + stored.Path +
                    "），请读取并分析其中的关键信息；如有待办、时间节点或值得长期记住的事实，"
                    "请一并提取。";
      user_text = "[附件 " + u.name + "] 请读取分析并提取关键待办或记忆";
    } else {
      run.Command = u.message + "\n（附件「" + u.name + "」已归档于本机路径：" + stored.Path +
                    "，请直接读取分析）";
      user_text = "[附件 " + u.name + "] " + u.message;
    }
  }

  const auto user_message = trySaveMessage(
      s.store, {.Role = "user", .InputMode = "file", .Content = user_text, .Applied = 1});
  const MaterialAnalysis analysis = analyseMaterial(s, context, run);

  notes::InboxFileItem attachment = stored.Item;
  notes::FillFromDigest(attachment, analysis.Stored.value_or(analysis.Built));
  base::Json answer = base::Json::object();
  answer["attachment"] = notes::ToJson(attachment);
  answer["userMessage"] = messageOrNull(user_message);
  answer["assistantMessage"] = messageOrNull(analysis.Message);
  addFreshLists(s.store, answer, {"tasks", "stats", "recentUpdates", "memories", "reminders"});
  answer["inbox"] = notes::ToJson(notes::ListInboxFiles(s.store, inboxFolder(s)));
  s.broadcastSync("assistant_upload", kChannel, u.name);
  writeJSON(res, 200, answer);
}

}  // namespace

void RegisterAssistantUploadRoute(Router& mux, Services& services) {
  // The handler reads the form within its own limit and refuses a larger
  // one.
  AddRoute(mux, services, "POST /api/assistant/upload", handleAssistantUpload,
           {.body_limit = kFormLimit});
}

}  // namespace orvi::server
