/*
 * Serves the archived meeting notes and the inbox over HTTP: listing, reading and deleting note
 * files, handing out inbox files, and turning a transcript or a recording into a new note.
 * Archiving reads either a multipart form or a JSON body into one ArchiveRequest, transcribes the
 * audio when no text came with it and has the text structured into a minute. It then writes the
 * note file, the assistant message and, for a stored recording, a digest, in that order, because
 * the message carries the note's file name and the digest carries the message's ID. Both folders
 * are worked out from the store's database path on each call, so no state is kept here.
 */
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "ai/minutes.h"
#include "asr/asr.h"
#include "base/base64.h"
#include "base/text.h"
#include "mounts/safe_path.h"
#include "notes/archive.h"
#include "notes/folders.h"
#include "notes/inbox.h"
#include "notes/names.h"
#include "server/body.h"
#include "server/bootstrap.h"
#include "server/disk_files.h"
#include "server/handler.h"
#include "server/multipart.h"
#include "server/reply.h"
#include "server/routes/routes.h"
#include "server/services.h"
#include "store/assistant_log.h"
#include "store/material_digests.h"
#include "store/memories.h"
#include "store/mount_paths.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/tasks.h"

namespace orvi::server {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
// What an archiving request may send: the multipart form as a whole, and the
// recording in it.
constexpr std::size_t kArchiveLimit = 52 * kMiB;
// Two MiB below the form's limit, which leaves room for the boundaries and text fields around a
// recording of full size: 52,428,800 of 54,525,952 bytes. Only the form reader compares against
// it. Base64 turns four characters into three bytes, so a 52 MiB JSON body decodes to at most 39
// MiB.
constexpr std::size_t kRecordingLimit = 50 * kMiB;
// Answers an oversized body, a form that does not parse and an oversized recording alike. The text
// spells out the recording limit, so it has to change together with kRecordingLimit.
constexpr char kFormRefused[] = "上传文件过大或格式无效（最大支持 50MB）";
constexpr char kBadNoteName[] = "无效的纪要文件名";
constexpr char kNoteMissing[] = "纪要不存在";
constexpr int kMessages = 40;

std::string notesDir(Services& s) {
  return notes::NotesDir(s.store.DBPath());
}

std::string inboxDir(Services& s) {
  return notes::InboxDir(s.store.DBPath());
}

base::Json inboxList(Services& s) {
  return notes::ToJson(notes::ListInboxFiles(s.store, inboxDir(s)));
}

// The note a path names, inside the notes folder: its last element, a
// ".md" file.
std::string notePath(Services& s, const Request& req) {
  std::string name = base::TrimSpace(req.PathValue("name"));
  // Both kinds of slash count as separators, so "a/b\c.md" is cut to "c.md". A name that ends in a
  // slash is empty after the cut and is refused below.
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  // The ending is tested on a lower-cased copy: "Plan.MD" passes and keeps its own case for the
  // file lookup.
  if (name.empty() || !base::EndsWith(base::ToLower(name), ".md")) {
    throw ReplyError(400, kBadNoteName);
  }
  // The resolver's exceptions become a 403 here, so callers either get a path they can open or are
  // left by a ReplyError.
  try {
    return mounts::ResolveSafePath(notesDir(s), name);
  } catch (const std::exception&) {
    throw ReplyError(403, "路径非法");
  }
}

void handleListNotes(Services& s, Request& /*req*/, Response& res) {
  const std::string notes_dir = notesDir(s);
  const std::string inbox_dir = inboxDir(s);
  writeJSON(res, 200,
            {{"notes", notes::ToJson(notes::ListArchivedNotes(notes_dir))},
             {"inbox", notes::ToJson(notes::ListInboxFiles(s.store, inbox_dir))},
             {"notesDir", notes_dir},
             {"inboxDir", inbox_dir}});
}

void handleGetNote(Services& s, Request& req, Response& res) {
  const std::string path = notePath(s, req);
  // Stays without a value when the file cannot be opened, which is the 404 below. An empty note
  // file gives an empty string instead and is answered with 200.
  std::optional<std::string> content;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      if (!in.bad()) content = text.str();
    }
  }
  if (!content) throw ReplyError(404, kNoteMissing);
  // The name sent back is taken from the resolved path, so it is the bare file name even when the
  // request held a longer one.
  writeJSON(res, 200, {{"name", store::BaseName(path)}, {"content", *content}});
}

void handleDeleteNote(Services& s, Request& req, Response& res) {
  const std::string path = notePath(s, req);
  // A failed unlink is answered as a missing note whatever errno holds. Only the file goes:
  // messages and digests made when the note was archived are not touched here.
  if (::unlink(path.c_str()) != 0) throw ReplyError(404, kNoteMissing);
  writeJSON(res, 200,
            {{"deleted", true}, {"notes", notes::ToJson(notes::ListArchivedNotes(notesDir(s)))}});
}

void handleServeInboxFile(Services& s, Request& req, Response& res) {
  const std::string rest = req.PathValue("rest");
  // The resolved path is dropped because the call serves only as a test of the requested path.
  // ServeBeneath takes the folder and the cleaned relative path separately.
  try {
    (void)mounts::ResolveSafePath(inboxDir(s), rest);
  } catch (const std::exception&) {
    // This answer is written directly and not thrown, so the return is what keeps ServeBeneath
    // from running on a refused path.
    PlainAnswer(res, 403, "Forbidden");
    return;
  }
  ServeBeneath(req, res, inboxDir(s), mounts::CleanRelPath(rest));
}

// What an archiving request sent, in either of its forms.
struct ArchiveRequest {
  std::string title;
  // Takes precedence over the audio: when it is not empty, the recording is neither stored nor
  // transcribed.
  std::string transcript;
  // The raw bytes of the recording, already decoded if they came as Base64; empty when none was
  // sent.
  std::string audio;
  std::string audio_type;  // the type, or the file's extension as a hint
  std::string filename;
};

// Gives the file name without folders and without its last extension: "rec/a.b.wav" becomes "a.b".
// A name whose only dot comes first, such as ".wav", is kept whole, so the result is not emptied
// by the cut.
std::string stemOf(const std::string& name) {
  std::string base =
      name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
  const std::size_t dot = base.rfind('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

ArchiveRequest readMultipartArchive(Request& req) {
  const BodyText body = req.ReadBodyText(kArchiveLimit);
  if (body.over_limit) throw ReplyError(400, kFormRefused);
  const auto parts = ParseMultipartForm(body.bytes, req.Header("Content-Type"));
  if (!parts) throw ReplyError(400, kFormRefused);
  ArchiveRequest a;
  if (const FormPart* p = FindPart(*parts, "title")) a.title = base::TrimSpace(p->data);
  if (const FormPart* p = FindPart(*parts, "transcript")) a.transcript = base::TrimSpace(p->data);
  const FormPart* file = FindPart(*parts, "file");
  // A "file" part without a filename is passed over like a form without a recording; the request
  // can then still succeed on its transcript.
  if (file != nullptr && file->filename) {
    // A recording cut at the limit would be a different recording.
    if (file->data.size() > kRecordingLimit) throw ReplyError(400, kFormRefused);
    // Copied into a string of its own, since the body and its parts end with this function.
    a.audio = std::string(file->data);
    a.filename = *file->filename;
    a.audio_type = file->content_type;
    // The generic binary type says nothing about the audio format, so the file's extension is the
    // better hint for the transcriber.
    if (a.audio_type.empty() || a.audio_type == "application/octet-stream") {
      a.audio_type = notes::ExtensionOf(a.filename);
    }
    // A recording sent without a title is named after its file: "weekly sync.m4a" gives "weekly
    // sync". The JSON reader has no such fallback and passes an empty title on.
    if (a.title.empty()) a.title = stemOf(a.filename);
  }
  return a;
}

ArchiveRequest readJSONArchive(Request& req) {
  const ObjectBody body(req, kArchiveLimit);
  ArchiveRequest a;
  a.title = base::TrimSpace(body.Text("title"));
  a.transcript = base::TrimSpace(body.Text("transcript"));
  const std::string encoded = base::TrimSpace(body.Text("audiobase64"));
  // Blank audio text means that no recording was sent. Text that is present but does not decode
  // refuses the whole request, even when a transcript came with it.
  if (!encoded.empty()) {
    std::optional<std::string> audio = base::DecodeBase64(encoded);
    if (!audio) throw ReplyError(400, "音频 Base64 解码失败");
    a.audio = std::move(*audio);
  }
  // Passed on as sent; unlike the form reader, this one does not replace an empty or generic type
  // by the extension.
  a.audio_type = body.Text("audiomime");
  a.filename = body.Text("filename");
  return a;
}

void handleArchiveNote(Services& s, Request& req, Response& res) {
  const auto settings = orEmpty([&] { return store::GetSettings(s.store); });
  // Only the start of the header is compared, because a boundary parameter follows the type, and
  // the case is folded because media types ignore it. Every other type, a missing one included, is
  // read as JSON.
  ArchiveRequest a =
      base::StartsWith(base::AsciiLower(req.Header("Content-Type")), "multipart/form-data")
          ? readMultipartArchive(req)
          : readJSONArchive(req);

  std::optional<notes::StoredAttachment> recording;
  if (!a.audio.empty() && a.transcript.empty()) {
    s.broadcastProgress("transcribing", "note", "正在调用本机 whisper-zh 离线转写长语音/会议录音…");
    // The recording is stored before it is transcribed, so it stays in the inbox when the
    // transcription fails and the request is refused.
    try {
      recording = notes::SaveInboxAttachment(inboxDir(s), a.filename, a.audio_type, a.audio);
    } catch (const std::exception&) {
      // The note is written without its recording line and digest.
    }
    try {
      a.transcript = base::TrimSpace(asr::Transcribe(a.audio, a.audio_type, settings).Text);
    } catch (const std::exception& e) {
      // Sent before the throw so that clients showing the transcribing step see it end.
      s.broadcastProgress("done", "note", "");
      throw ReplyError(400, std::string("离线语音转写失败：") + e.what());
    }
  }
  if (a.transcript.empty()) throw ReplyError(400, "请上传音频文件或粘贴会议/语音记录文本");

  // Tasks and memories are only context for the minute. If they cannot be read, the note is made
  // without them and the request does not fail.
  const auto tasks = orEmpty([&] { return store::ListTasks(s.store, {}); });
  const auto memories = orEmpty([&] { return store::ListMemories(s.store, ""); });
  s.broadcastProgress("thinking", "note", "正在生成结构化会议纪要、拆解待办与提炼长期记忆…");
  const ai::MeetingNoteResult minute =
      ai::StructureMeetingNote(a.title, a.transcript, tasks, settings, memories);
  s.broadcastProgress("done", "note", "");

  const std::string markdown =
      notes::NoteFileText(minute.Markdown, recording ? recording->Item.RelPath : "", a.transcript);
  // A note that cannot be written is reported, and no message points to it.
  const std::string name =
      orReply(500, [&] { return notes::WriteNote(notesDir(s), minute.Title, markdown); });

  // The note file is on disk by now and is not taken back if this save fails: the client gets a
  // 500, and the note still shows in the next listing.
  const store::AssistantMessage message = orReply(500, [&] {
    // The used-tools entry joins the archive marker and the file name, which ties the message to
    // its note. Applied starts at 1 when the minute holds no actions, as nothing is left to apply;
    // with two actions it starts at 0.
    return store::SaveMessageWithMeta(
        s.store, {.Role = "assistant",
                  .InputMode = "note",
                  .Content = "已完成纪要归档：" + minute.Title + "（文件：" + name + "）\n\n" +
                             minute.Summary,
                  .Actions = minute.Actions,
                  .UsedTools = {std::string("录音") + notes::kArchiveMarker + name},
                  .MemorySuggestions =
                      minute.MemorySuggestions.value_or(std::vector<store::MemorySuggestion>{}),
                  .Applied = minute.Actions.empty() ? 1 : 0,
                  .Engine = minute.Engine});
  });

  if (recording) {
    store::MaterialDigest digest = store::BuildMaterialDigestFromAI(
        {.RelPath = recording->Item.RelPath,
         .Title = minute.Title,
         .Reply = minute.Markdown,
         .Actions = minute.Actions,
         .Suggestions = minute.MemorySuggestions.value_or(std::vector<store::MemorySuggestion>{}),
         .Source = "note",
         .Engine = minute.Engine,
         .MessageID = message.ID});
    // A summary from the minute replaces the one the digest was built with; a blank one leaves the
    // built one standing.
    if (const std::string summary = base::TrimSpace(minute.Summary); !summary.empty()) {
      digest.Summary = summary;
    }
    try {
      store::UpsertMaterialDigest(s.store, digest);
    } catch (const std::exception&) {
      // The recording is listed without its digest; the note holds the minute.
    }
  }

  // Sent after the note, message and digest have been dealt with, so a client that reloads on it
  // finds the finished result.
  s.broadcastSync("note_archived", "note", minute.Title);
  base::Json note{{"name", name},
                  {"title", minute.Title},
                  {"summary", minute.Summary},
                  {"markdown", markdown},
                  {"transcript", a.transcript},
                  {"engine", minute.Engine},
                  {"fallback", minute.Fallback}};
  writeJSON(
      res, 200,
      {{"note", note},
       {"assistantMessage", store::ToJson(message)},
       {"messages", ListJson(orEmpty([&] { return store::ListMessages(s.store, kMessages); }))},
       {"notes", notes::ToJson(notes::ListArchivedNotes(notesDir(s)))},
       {"inbox", inboxList(s)}});
}

}  // namespace

void RegisterNoteRoutes(Router& mux, Services& services) {
  AddRoute(mux, services, "GET /api/notes", handleListNotes);
  // The route and both body readers share one constant; raising the limit in only one place would
  // leave the smaller one in force.
  AddRoute(mux, services, "POST /api/notes/archive", handleArchiveNote,
           {.body_limit = kArchiveLimit});
  RegisterInboxDigestRoutes(mux, services);
  AddRoute(mux, services, "GET /api/notes/{name}", handleGetNote);
  AddRoute(mux, services, "DELETE /api/notes/{name}", handleDeleteNote);
  AddRoute(mux, services, "GET /inbox/{rest...}", handleServeInboxFile);
}

}  // namespace orvi::server
