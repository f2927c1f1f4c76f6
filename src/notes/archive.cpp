/*
 * Writes meeting notes as Markdown files and lists them again. NoteFileText composes the text and
 * WriteNote stores it under a name built from the local time and the title. No index is kept
 * beside the files: ListArchivedNotes takes size and time from the file system and reads each
 * note's text again for its title and preview.
 */
#include "notes/archive.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "base/text.h"
#include "base/time.h"
#include "notes/names.h"

namespace orvi::notes {
namespace {

constexpr std::size_t kPreviewRunes = 100;

std::string twoDigits(int n) {
  return (n < 10 ? "0" : "") + std::to_string(n);
}

// Title and preview read back from a note's text.
void readTitleAndPreview(const std::string& path, ArchivedNoteItem& item) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  const std::string whole = base::TrimSpace(text.str());
  std::istringstream lines(whole);
  bool have_preview = false;
  for (std::string raw; std::getline(lines, raw);) {
    const std::string line = base::TrimSpace(raw);
    // A bare "#" has lost its blank to the trimming and does not match here, so it cannot replace
    // the title with an empty one.
    if (base::StartsWith(line, "# ")) {
      // The last such line names the note.
      item.Title = base::TrimSpace(line.substr(2));
      continue;
    }
    // The loop goes on after the preview is found, because a later "# " line can still change the
    // title.
    if (have_preview || line.empty() || line.front() == '>' || line.front() == '#') continue;
    have_preview = true;
    item.Preview = base::RuneCount(line) > kPreviewRunes
                       ? base::TruncateRunes(line, kPreviewRunes) + "…"
                       : line;
  }
}

}  // namespace

base::Json ToJson(const ArchivedNoteItem& item) {
  base::Json j = base::Json::object();
  j["name"] = item.Name;
  j["title"] = item.Title;
  j["size"] = item.Size;
  j["updatedAt"] = item.UpdatedAt;
  j["preview"] = item.Preview;
  return j;
}

base::Json ToJson(const std::vector<ArchivedNoteItem>& items) {
  base::Json list = base::Json::array();
  for (const ArchivedNoteItem& item : items) list.push_back(ToJson(item));
  return list;
}

std::vector<ArchivedNoteItem> ListArchivedNotes(const std::string& notes_dir) {
  std::vector<ArchivedNoteItem> items;
  std::error_code ec;
  // A failed step ends the loop through `ec`, and the notes gathered so far are still returned.
  for (std::filesystem::directory_iterator it(notes_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!base::EndsWith(base::ToLower(name), ".md")) continue;
    struct stat st {};
    // stat follows links, so a link to a folder is passed over like a folder, and a link without a
    // target is skipped.
    if (::stat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    ArchivedNoteItem item;
    item.Name = name;
    // This stands as the title unless readTitleAndPreview finds a heading; an unreadable file
    // keeps it and has no preview.
    item.Title = name.substr(0, name.size() - 3);
    item.Size = static_cast<std::int64_t>(st.st_size);
    item.UpdatedAt = base::FormatRFC3339(base::TimePoint{std::chrono::seconds(st.st_mtim.tv_sec)});
    readTitleAndPreview(it->path().string(), item);
    items.push_back(std::move(item));
  }
  // The stamps are UTC text in whole seconds, so comparing them as strings orders them by time.
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.UpdatedAt > b.UpdatedAt; });
  return items;
}

std::string NoteFileText(std::string_view markdown, std::string_view recording,
                         std::string_view transcript) {
  std::string text(markdown);
  if (!recording.empty()) {
    // The blank line before "---" matters: directly under a line of text, Markdown would read it
    // as a heading underline.
    text += "\n\n---\n\n- 原始录音归档：`";
    text += recording;
    text += "`\n";
  }
  // The blank line after the summary ends the HTML block, so the transcript is rendered as
  // Markdown.
  text += "\n\n<details>\n<summary>原始转写文本</summary>\n\n";
  text += base::TrimSpace(transcript);
  text += "\n\n</details>\n";
  return text;
}

std::string WriteNote(const std::string& notes_dir, std::string_view title, std::string_view text) {
  const base::CivilTime local = base::CurrentZone().ToCivil(base::Now());
  const std::string name = base::FormatDate(local) + "-" + twoDigits(local.hour) +
                           twoDigits(local.minute) + twoDigits(local.second) + "-" +
                           SanitizeArchiveName(title, "meeting-note") + ".md";
  NewFile file = CreateUniqueFile(notes_dir, name, 0644);
  // The file may have been given a numbered name, so the path is built from file.name and not from
  // the name asked for.
  const std::string path = notes_dir + "/" + file.name;
  try {
    WriteWhole(file.fd, text, path);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
  return file.name;
}

}  // namespace orvi::notes
