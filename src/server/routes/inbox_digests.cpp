/*
 * Lets the owner edit the digest of a file in the inbox, or has the file analysed to make one.
 * Both handlers begin with openInboxFile, which turns the sent relPath into a resolved path and an
 * open descriptor; reads here go through that descriptor, not through the path again. Analysis
 * then splits by kind: a recording is transcribed and the transcript becomes part of the command,
 * while any other file is handed over as a reference, with its text when that is small enough. The
 * trimmed relPath ties a file to its digest throughout.
 */
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "asr/asr.h"
#include "base/beneath.h"
#include "base/text.h"
#include "mounts/safe_path.h"
#include "notes/inbox.h"
#include "notes/names.h"
#include "server/assistant_road.h"
#include "server/body.h"
#include "server/bootstrap.h"
#include "server/handler.h"
#include "server/material_analysis.h"
#include "server/reply.h"
#include "server/routes/routes.h"
#include "server/services.h"
#include "store/assistant_log.h"
#include "store/material_digests.h"
#include "store/mount_paths.h"

namespace orvi::server {
namespace {

// The channel named in the analysis run and in every broadcast of these handlers.
constexpr char kChannel[] = "note";
constexpr char kNoRelPath[] = "relPath 不能为空";
constexpr char kBadPath[] = "路径非法";
constexpr char kFileMissing[] = "资料文件不存在";
// The history given to the engine as context; kMessages below is the longer list returned to the
// page.
constexpr int kHistoryMessages = 12;
constexpr int kMessages = 40;
// The most of a recording read for transcription: the largest the service
// itself keeps (an archived meeting recording).
constexpr std::int64_t kAudioLimit = std::int64_t{50} << 20;

// A received file a request names, open for reading.
struct InboxFile {
  std::string rel;  // as sent, trimmed: the digest's key
  MaterialFile file;
  std::string name;
  base::Fd fd;
};

// The file `relPath` names inside the inbox. Refuses a blank path (400), one
// that climbs or starts at a root, or that leads outside the inbox once
// links are followed (403), and anything but an existing regular file (404).
InboxFile openInboxFile(Services& s, const std::string& sent) {
  InboxFile f;
  f.rel = base::TrimSpace(sent);
  if (f.rel.empty()) throw ReplyError(400, kNoRelPath);
  // Any ".." is refused, even within a name, so "a..b.txt" gets 403 just as "../x" does. Calling
  // front() relies on the blank check above.
  if (f.rel.find("..") != std::string::npos || f.rel.front() == '/' || f.rel.front() == '\\') {
    throw ReplyError(403, kBadPath);
  }
  const std::string root = inboxFolder(s);
  try {
    // This path is kept as text, for the file's name and for the engine. The descriptor comes from
    // a separate open beneath the root, which checks the way again.
    f.file.Path = mounts::ResolveSafePath(root, f.rel);
  } catch (const std::exception&) {
    throw ReplyError(403, kBadPath);
  }
  int err = 0;
  // The file's type is not known yet: O_NONBLOCK keeps the open from hanging on a FIFO that has no
  // writer, and O_NOCTTY keeps a terminal from becoming the process's controlling one.
  f.fd =
      base::OpenBeneath(root, mounts::CleanRelPath(f.rel), O_RDONLY | O_NONBLOCK | O_NOCTTY, &err);
  // EXDEV reports a path that leaves the root and gives 403; every other failure, denied
  // permission included, is answered as a missing file.
  if (!f.fd.is_open())
    throw ReplyError(err == EXDEV ? 403 : 404, err == EXDEV ? kBadPath : kFileMissing);
  // Asks the open descriptor, not the path, so type and size belong to the very file that is read
  // later.
  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw ReplyError(404, kFileMissing);
  f.file.RelPath = f.rel;
  f.file.Size = static_cast<std::int64_t>(st.st_size);
  f.name = store::BaseName(f.file.Path);
  f.file.Kind = notes::DetectFileKind(f.name, "");
  return f;
}

// The whole file, when it reads and holds at most `limit` bytes.
std::optional<std::string> readWhole(const base::Fd& fd, std::int64_t limit) {
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    // Tested before appending, so data never grows past the limit: exactly `limit` bytes pass, one
    // more gives none. Counting the bytes read also catches a file that grew after its size was
    // taken.
    if (static_cast<std::int64_t>(data.size()) + n > limit) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

base::Json inboxList(Services& s) {
  return notes::ToJson(notes::ListInboxFiles(s.store, inboxFolder(s)));
}

void handleUpdateInboxDigest(Services& s, Request& req, Response& res) {
  const ObjectBody body(req);
  const InboxFile f = openInboxFile(s, body.Text("relpath"));

  // A failed read counts as no stored digest: the edit is still saved, but without the earlier
  // counts, engine and message id.
  const auto stored = orEmpty([&] { return store::GetMaterialDigest(s.store, f.rel); });
  store::MaterialDigest digest;
  digest.RelPath = f.rel;
  digest.Title = base::TrimSpace(body.Text("title"));
  digest.Summary = base::TrimSpace(body.Text("summary"));
  digest.Details = base::TrimSpace(body.Text("details"));
  digest.KeyPoints = body.TextList("keypoints");
  // Among the texts only the title falls back to the stored one. A blank summary, blank details or
  // an empty list of key points replaces what was there.
  if (stored) {
    // The owner edits the texts; what the analysis counted and who made it
    // stay.
    if (digest.Title.empty()) digest.Title = stored->Title;
    digest.ActionCount = stored->ActionCount;
    digest.MemoryCount = stored->MemoryCount;
    digest.Engine = stored->Engine;
    digest.MessageID = stored->MessageID;
    if (!stored->Source.empty()) digest.Source = stored->Source;
  }
  store::MaterialDigest saved;
  try {
    saved = store::UpsertMaterialDigest(s.store, digest);
  } catch (const std::exception& e) {
    throw ReplyError(500, std::string("保存资料摘要失败: ") + e.what());
  }
  // Sent only once the save has succeeded, so other pages do not reload for a failed edit.
  s.broadcastSync("material_digest_updated", kChannel, f.rel);
  writeJSON(res, 200, {{"digest", store::ToJson(saved)}, {"inbox", inboxList(s)}});
}

void handleAnalyzeInboxFile(Services& s, Request& req, Response& res) {
  const ObjectBody body(req);
  const InboxFile f = openInboxFile(s, body.Text("relpath"));
  const std::string instruction = base::TrimSpace(body.Text("instruction"));

  EngineContext context = readEngineContext(s.store);
  // The history is optional; when it cannot be read, the analysis runs without it.
  context.Options.History = orEmpty([&] { return store::ListMessages(s.store, kHistoryMessages); });

  MaterialRun run;
  run.Channel = kChannel;
  run.ThinkingText = "正在拆解资料「" + f.name + "」并生成摘要…";
  run.RelPath = f.rel;
  run.Name = f.name;
  if (f.file.Kind == "audio") {
    // The limit is 50 << 20 = 52,428,800 bytes. A longer recording and a failed read both give
    // 500, before any progress is announced that would have to be closed.
    const std::optional<std::string> audio = readWhole(f.fd, kAudioLimit);
    if (!audio) throw ReplyError(500, "读取音频文件失败");
    s.broadcastProgress("transcribing", kChannel, "正在离线转写资料「" + f.name + "」…");
    std::string transcript;
    try {
      transcript = base::TrimSpace(
          asr::Transcribe(*audio, notes::ExtensionOf(f.name), context.Settings).Text);
    } catch (const std::exception& e) {
      // Ends the "transcribing" progress before the error leaves; otherwise pages would go on
      // showing it.
      s.broadcastProgress("done", kChannel, "");
      throw ReplyError(400, std::string("语音转写失败：") + e.what());
    }
    run.Command = "请为音频资料「" + f.name +
                  "」提炼核心摘要、关键要点、待办行动项和值得记住的事实：\n\n" + transcript;
    // For a recording the instruction goes in front of the standard request, which carries the
    // transcript and so cannot be dropped. For other files it takes that request's place.
    if (!instruction.empty()) run.Command = instruction + "\n\n" + run.Command;
  } else {
    // A text the engine could not be shown whole is given by its path alone.
    std::optional<std::string> content;
    // The size test spares a useless read, and readWhole holds the same limit again while reading.
    // A file of exactly kExcerptLimit bytes is still read.
    if (f.file.Kind == "doc" && f.file.Size <= kExcerptLimit)
      content = readWhole(f.fd, kExcerptLimit);
    // The view borrows from content, which must therefore stay alive during this call.
    run.Ref =
        materialContextRef(f.file, "收纳资料 " + f.name,
                           content ? std::optional<std::string_view>(*content) : std::nullopt);
    if (instruction.empty()) {
      run.Command = "请读取并拆解已收纳资料「" + f.name + "」（本地路径：" + f.file.Path +
                    "）：先给出 2-3 句核心结论摘要，再用要点列出关键事实/数据/时间节点/风险；"
                    "如有需要跟进的待办或值得长期记住的信息，请一并提取。";
    } else {
      run.Command = instruction + "\n（资料「" + f.name + "」位于本机路径：" + f.file.Path +
                    "，请直接读取分析并给出结构化摘要与核心要点）";
    }
  }

  const MaterialAnalysis analysis = analyseMaterial(s, context, run);
  s.broadcastSync("material_analyzed", kChannel, f.name);
  // The inbox and the messages are read after the analysis, so they include what it stored. The
  // digest is null when it stored none.
  writeJSON(
      res, 200,
      {{"digest", analysis.Stored ? store::ToJson(*analysis.Stored) : base::Json(nullptr)},
       {"inbox", inboxList(s)},
       {"assistantMessage", messageOrNull(analysis.Message)},
       {"messages", ListJson(orEmpty([&] { return store::ListMessages(s.store, kMessages); }))}});
}

}  // namespace

void RegisterInboxDigestRoutes(Router& mux, Services& services) {
  AddRoute(mux, services, "PATCH /api/notes/inbox/digest", handleUpdateInboxDigest);
  AddRoute(mux, services, "POST /api/notes/inbox/analyze", handleAnalyzeInboxFile);
}

}  // namespace orvi::server
