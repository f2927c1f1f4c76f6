/*
 * Turns a voice recording into text, either by running a local command on a temporary copy or by
 * posting it to a Whisper-compatible HTTP API, and reports which of the two is available.
 * Transcribe reads the settings and picks the route; the command route writes the audio to a
 * scratch folder, tries to convert it to WAV, runs the templated command and cleans what it
 * printed. CheckStatus goes through the same template, key and lookup helpers, so both judge
 * availability alike. Two things outlive a call: a per-thread copy of the last host comparison and
 * a process-wide cache of program lookups.
 */
#include "asr/asr.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <curl/curl.h>

#include "base/http_client.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/kept_while_unchanged.h"

namespace orvi::asr {
namespace {

constexpr std::size_t kLongAudio = 2 * 1024 * 1024;
constexpr std::size_t kMaxAPIBody = 1024 * 1024;
constexpr std::string_view kDefaultTemplate = "whisper-zh {file}";
constexpr std::string_view kNotConfigured =
    "后端录音转写未配置：请在「设置」中选择本地 CLI（如本机已装的 whisper-zh {file}）或填写 "
    "Whisper 兼容 API。";

std::string envOf(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A blank setting means the default command, so a local program is looked for even when none has
// been configured.
std::string templateOf(const store::Settings& settings) {
  std::string tmpl = store::TrimmedSetting(settings, "asr_cli_cmd");
  return tmpl.empty() ? std::string(kDefaultTemplate) : tmpl;
}

// Tries the transcription key, then the chat key if both addresses name the same server, then the
// environment. An address that cannot be parsed matches no server, so the chat key is then left
// out.
std::string apiKeyOf(const store::Settings& settings) {
  std::string key = store::TrimmedSetting(settings, "asr_api_key");
  // The chat API's key is for the chat API's own server; the default
  // transcription address is another company's when the chat API is not.
  if (key.empty() && sameHost(store::TrimmedSetting(settings, "asr_api_url"),
                              store::TrimmedSetting(settings, "api_base_url"))) {
    key = store::TrimmedSetting(settings, "api_key");
  }
  if (key.empty()) key = base::TrimSpace(envOf("OPENAI_API_KEY"));
  return key;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  // Copied because curl allocated the string and it must go back through curl_free.
  std::string out(value);
  curl_free(value);
  return out;
}

// "host:port" of an absolute URL, the host lower-cased and the port the
// scheme's default when none is given; empty when it is none.
std::string serverOf(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return "";
  }
  const std::string host = base::AsciiLower(urlPart(u.get(), CURLUPART_HOST));
  // With the default filled in, an https URL without a port compares equal to one that spells out
  // 443. A scheme for which curl knows no default port yields nothing here, and the address then
  // counts as having no server.
  const std::string port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (host.empty() || port.empty()) return "";
  return host + ":" + port;
}

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because X_OK also succeeds on a folder that may be searched.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// `dir/name` for each folder of the search path `list` in order, once each.
// Relative entries would find programs in whatever folder we run in.
std::vector<std::string> candidatesOf(const std::string& list, std::string_view name) {
  std::vector<std::string> dirs;
  std::vector<std::string> candidates;
  std::size_t start = 0;
  // The bound includes size() so that the last piece is handled even when it is empty; end is then
  // size() and start passes it, which ends the loop. For example, "/a:b:/a:" yields only
  // "/a/name": "b" is relative, the second "/a" a repeat and the tail empty.
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) continue;
    candidates.push_back(dir + "/" + std::string(name));
    dirs.push_back(std::move(dir));
  }
  return candidates;
}

std::string systemError(const std::string& what, int code) {
  return what + ": " + std::strerror(code);
}

// A private folder (0700) for one call's files, removed with everything in
// it when the call ends.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "orvi-asr-XXXXXX").string();
    // mkdtemp rewrites the X characters in place, so pattern holds the real name afterwards. On
    // failure the constructor throws and the destructor does not run, which is fine as no folder
    // exists yet.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw orvi::Error(systemError("无法创建临时目录", errno));
    }
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing, which would
    // end the program if it escaped a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writePrivateFile(const std::string& path, std::string_view data) {
  // O_EXCL refuses a name that already exists, symbolic links included, so the recording never
  // overwrites another file.
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.is_open()) throw orvi::Error(systemError("无法写入临时音频文件", errno));
  try {
    base::WriteAll(fd, data);
  } catch (const base::ProcessError& e) {
    throw orvi::Error(systemError("无法写入临时音频文件", e.code()));
  }
}

std::vector<std::string> childEnv() {
  std::vector<std::string> env = base::CurrentEnv();
  // Appended behind the inherited entries, so the child gets the enriched path only if DedupEnv
  // lets the later PATH win.
  env.push_back("PATH=" + buildEnrichedPath());
  return base::DedupEnv(env);
}

// The file the command reads: a 16 kHz mono WAV copy beside the recording
// when ffmpeg is there and succeeds, else the recording itself. The copy
// lives in the call's scratch folder, so it goes with it.
std::string normalizeToWavIfNeeded(const std::string& path, const std::string& ext,
                                   const std::vector<std::string>& env, const Limits& limits) {
  // Decided by the extension alone: a WAV recording is passed on at whatever sample rate it has.
  if (ext == ".wav") return path;
  const std::string ffmpeg = findExecutable("ffmpeg");
  if (ffmpeg.empty()) return path;
  // Appending to the full name keeps the copy distinct from its source: "x.webm" becomes
  // "x.webm.16k.wav".
  const std::string output = path + ".16k.wav";
  base::RunOptions run;
  run.argv = {ffmpeg, "-y", "-loglevel", "error", "-i", path, "-ar", "16000", "-ac", "1", output};
  run.env = env;
  run.group = base::ProcessGroup::New;
  run.timeout = limits.convert;
  if (base::RunProcess(run).Success()) return output;
  // A failed or timed-out conversion may leave a partial file. It is removed, and an error in
  // doing so is ignored because ffmpeg may not have created one.
  std::error_code ec;
  std::filesystem::remove(output, ec);
  return path;
}

Result transcribeCLI(std::string_view audio, const std::string& ext, const std::string& tmpl,
                     const Limits& limits) {
  // Has to live until the command has finished, since the recording and its WAV copy are in it.
  // Its destructor clears both on every way out, including the throws below.
  ScratchFolder scratch;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string recording = scratch.path() + "/orvi-voice-" + std::to_string(nanos) + ext;
  writePrivateFile(recording, audio);

  const std::vector<std::string> env = childEnv();
  const std::string input = normalizeToWavIfNeeded(recording, ext, env, limits);
  std::vector<std::string> words = splitArgs(tmpl, input);
  if (words.empty()) throw ASRError("ASR CLI 模板为空");
  // A name that is not found stays as the template gave it, and the run itself then reports the
  // failure.
  if (std::string found = findExecutable(words[0]); !found.empty()) words[0] = std::move(found);

  base::RunOptions run;
  run.argv = std::move(words);
  run.env = env;
  run.group = base::ProcessGroup::New;
  // Goes by the size of the original recording, not of the WAV copy, which can be far larger than
  // a compressed source.
  run.timeout = cliTimeLimit(audio.size(), limits);
  const base::RunResult result = base::RunProcess(run);
  if (!result.Success()) {
    // Standard error is preferred for the message; standard output is the fallback for tools that
    // print their errors there.
    std::string said = base::TrimSpace(result.err);
    if (said.empty()) said = base::TrimSpace(result.out);
    const std::string why = result.started ? result.status.Describe() : result.start_error;
    throw ASRError("本地 ASR CLI 执行失败: " + said + " (" + why + ")");
  }
  std::string text = CleanCLIOutput(result.out);
  // A successful exit without text still counts as a failure, so callers never receive an empty
  // transcript from here.
  if (text.empty()) throw ASRError("本地 ASR CLI 未输出任何文字");
  return {std::move(text), "asr_cli"};
}

// The transcription API as the settings configure it.
struct APIEndpoint {
  std::string url;
  std::string key;
  std::string model;
};

Result transcribeHTTP(std::string_view audio, const std::string& ext, const APIEndpoint& api,
                      const Limits& limits) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = api.url;
  request.headers.Set("Authorization", "Bearer " + api.key);
  // The recording is sent with a generic content type, so the extension in its file name is what
  // tells the server the format. The language is fixed to Chinese.
  request.parts = {
      {"file", std::string(audio), "voice" + ext, "application/octet-stream"},
      {"model", api.model, "", ""},
      {"language", "zh", "", ""},
  };
  request.deadline = base::SteadyClock::now() + limits.api;
  request.max_body = kMaxAPIBody;
  const base::HttpResponse response = base::HttpClient(limits.api).Send(request);
  // Only 400 and above fail here. Any lower status is judged by its body, so a reply without a
  // transcript ends in the empty-result error below.
  if (response.status >= 400) {
    throw ASRError("ASR API 返回 " + std::to_string(response.status) + ": " +
                   base::TruncateRunes(base::ToValidUTF8(response.body), 200));
  }
  // Stays empty when the body is not JSON, is not an object, or has a missing, non-string or blank
  // "text"; all of these end in the same error.
  std::string text;
  if (std::optional<base::Json> reply = base::TryParse(response.body);
      reply && reply->is_object()) {
    if (const base::Json* member = base::FindMember(*reply, "text");
        member != nullptr && member->is_string()) {
      text = base::TrimSpace(member->get<std::string>());
    }
  }
  if (text.empty()) throw ASRError("ASR 返回转写结果为空");
  return {std::move(text), "asr_api"};
}

}  // namespace

// Compares host and port only, ignoring path and letter case of the host. An address without a
// recognisable server matches nothing, not even itself.
bool sameHost(std::string_view a, std::string_view b) {
  // Asked with the same two addresses on every health probe: the last
  // answer of this thread is kept with them, as parsing them is most of
  // the probe's speech status.
  struct Last {
    std::string a, b;
    bool same = false;
    bool set = false;
  };
  thread_local Last last;
  if (last.set && last.a == a && last.b == b) return last.same;
  const std::string server = serverOf(a);
  const bool same = !server.empty() && server == serverOf(b);
  // Stored as owned strings, because the views may point to memory that is gone by the next call.
  last = {std::string(a), std::string(b), same, true};
  return same;
}

base::Json ToJson(const Result& result) {
  return {{"text", result.Text}, {"engine", result.Engine}};
}

base::Json ToJson(const Status& status) {
  base::Json j = {{"mode", status.Mode}, {"localCliReady", status.LocalCLIReady}};
  // The member is left out, not sent empty, when no program was found.
  if (!status.LocalCLIBin.empty()) j["localCliBin"] = status.LocalCLIBin;
  j["apiConfigured"] = status.APIConfigured;
  return j;
}

// Mode "cli" commits to the command, even if its program is missing. Mode "api" uses the API when
// it has both address and key. Everything else, including "api" without one of them, tries the
// command if its program is found, then the API, then throws. With mode "browser", no local
// program and a configured API, for instance, the API is used. Once a route is chosen, its failure
// is passed on and the other is not tried.
Result Transcribe(std::string_view audio, std::string_view type_hint,
                  const store::Settings& settings, const Limits& limits) {
  if (audio.empty()) throw ASRError("音频数据为空");
  const std::string ext = extFromMime(type_hint);
  const std::string mode = store::TrimmedSetting(settings, "asr_mode");
  const std::string tmpl = templateOf(settings);
  APIEndpoint api{store::TrimmedSetting(settings, "asr_api_url"), apiKeyOf(settings),
                  store::TrimmedSetting(settings, "asr_model")};
  if (api.model.empty()) api.model = "whisper-1";
  const bool api_configured = !api.url.empty() && !api.key.empty();

  if (mode == "cli") return transcribeCLI(audio, ext, tmpl, limits);
  if (mode == "api" && api_configured) return transcribeHTTP(audio, ext, api, limits);
  // Split only to learn the program's name; the file name is a placeholder and nothing is run.
  const std::vector<std::string> words = splitArgs(tmpl, "input" + ext);
  if (!words.empty() && !findExecutable(words[0]).empty()) {
    return transcribeCLI(audio, ext, tmpl, limits);
  }
  if (api_configured) return transcribeHTTP(audio, ext, api, limits);
  throw ASRError(std::string(kNotConfigured));
}

// Runs no command and sends no request: ready means that an executable file was found, and
// configured that address and key are present, not that either works.
Status CheckStatus(const store::Settings& settings) {
  Status status;
  status.Mode = store::TrimmedSetting(settings, "asr_mode");
  if (status.Mode.empty()) status.Mode = "browser";
  // Uses the same splitting as Transcribe, so a quoted program path with spaces resolves to the
  // same file in both.
  const std::vector<std::string> words = splitArgs(templateOf(settings), "dummy.wav");
  if (!words.empty()) {
    status.LocalCLIBin = findExecutable(words[0]);
    status.LocalCLIReady = !status.LocalCLIBin.empty();
  }
  status.APIConfigured =
      !store::TrimmedSetting(settings, "asr_api_url").empty() && !apiKeyOf(settings).empty();
  return status;
}

std::string CleanCLIOutput(std::string_view output) {
  const std::string text = base::TrimSpace(output);
  if (text.empty()) return text;
  // Tools that print a JSON object have its non-blank "text" taken. An object without one falls
  // through and is returned as ordinary text lines.
  if (std::optional<base::Json> parsed = base::TryParse(text); parsed && parsed->is_object()) {
    auto it = parsed->find("text");
    if (it != parsed->end() && it->is_string() &&
        !base::TrimSpace(it->get<std::string>()).empty()) {
      return base::TrimSpace(it->get<std::string>());
    }
  }
  std::string out;
  bool kept_any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = base::TrimSpace(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    // Drops header lines only until the first kept line; later ones count as speech. "--- a",
    // "hi", "--- b" gives "hi" and "--- b". As the line is already trimmed, a bare "---" lacks the
    // space and is kept.
    if (!kept_any && base::StartsWith(line, "--- ")) continue;
    if (kept_any) out += '\n';
    out += line;
    kept_any = true;
  }
  return base::TrimSpace(out);
}

// Looks for substrings, so the order of the tests matters: "audio/webm;codecs=opus" must give
// ".webm", the container, and not ".opus". The result is always one of these fixed extensions, so
// no text from the hint reaches a file name.
std::string extFromMime(std::string_view hint) {
  const std::string h = base::ToLower(base::TrimSpace(hint));
  const auto has = [&h](std::string_view w) { return h.find(w) != std::string::npos; };
  if (has("webm")) return ".webm";
  if (has("wav")) return ".wav";
  if (has("mp4") || has("m4a")) return ".m4a";
  if (has("ogg")) return ".ogg";
  if (has("opus")) return ".opus";
  if (has("mpeg") || has("mp3")) return ".mp3";
  if (has("aac")) return ".aac";
  if (has("flac")) return ".flac";
  if (has("amr")) return ".amr";
  return ".webm";
}

// Splits at spaces and tabs without a shell: quotes only group, and there are no escapes,
// variables or pipes. '"/my app/run" -f {file}' becomes three words. The file is put in after
// splitting, so a path with spaces or quotes remains one argument.
std::vector<std::string> splitArgs(std::string_view tmpl, std::string_view file) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  const auto keep = [&] {
    // Skipping empty words absorbs runs of blanks, and also drops an argument written as an empty
    // pair of quotes.
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (char c : tmpl) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t') {
      keep();
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      word += c;
    }
  }
  // Adds the last word; an unclosed quote simply runs to the end of the template.
  keep();
  for (std::string& w : words) {
    std::string replaced;
    std::size_t pos = 0;
    // Searches the original word and steps over the 6 characters of "{file}", so a file name that
    // itself contains "{file}" is not expanded again. "--in={file}" with "a.wav" becomes
    // "--in=a.wav".
    for (std::size_t at; (at = w.find("{file}", pos)) != std::string::npos; pos = at + 6) {
      replaced.append(w, pos, at - pos).append(file);
    }
    replaced.append(w, pos);
    w = std::move(replaced);
  }
  return words;
}

// Order decides which program wins: the user's own folder, then the two fixed ones, then the
// inherited PATH. Repeated folders may remain here; candidatesOf drops them when searching.
std::string buildEnrichedPath() {
  std::vector<std::string> entries;
  if (const std::string home = envOf("HOME"); !home.empty())
    entries.push_back(home + "/.local/bin");
  entries.push_back("/opt/homebrew/bin");
  entries.push_back("/usr/local/bin");
  if (const std::string path = envOf("PATH"); !path.empty()) entries.push_back(path);
  std::string joined;
  for (const std::string& e : entries) {
    if (!joined.empty()) joined += ':';
    joined += e;
  }
  return joined;
}

std::string findExecutable(std::string_view name) {
  if (name.empty()) return {};
  // Asked on every health probe: the answer is kept while nothing in the
  // folders it was read from changes. The search path is part of the key,
  // so a changed environment asks again.
  static platform::KeptWhileUnchanged<std::string> kept;
  // A name with a slash is taken as a path and not searched for; a relative one is resolved
  // against the working folder.
  if (name.find('/') != std::string_view::npos) {
    const std::string path(name);
    return kept.Get(
        path, [&path] { return std::vector<std::string>{path}; },
        [&path] { return isExecutableFile(path) ? path : std::string(); });
  }
  const std::string list = buildEnrichedPath();
  const auto candidates = [&list, name] { return candidatesOf(list, name); };
  // The separator cannot occur in an environment value, so name and search path cannot run
  // together into another pair's key. The first executable candidate wins, and an empty answer is
  // a result like any other.
  return kept.Get(std::string(name) + '\0' + list, candidates, [&candidates] {
    for (const std::string& candidate : candidates()) {
      if (isExecutableFile(candidate)) return candidate;
    }
    // The system's own lookup goes over PATH, whose folders the enriched
    // list ends with and which have all been tried (here it adds no
    // executable extensions, as it does on Windows): asking it again would
    // only repeat every check.
    return std::string();
  });
}

// The limit is inclusive: 2,097,152 bytes still get the short time limit, one byte more the long
// one.
std::chrono::milliseconds cliTimeLimit(std::size_t audio_bytes, const Limits& limits) {
  return audio_bytes <= kLongAudio ? limits.cli_short : limits.cli_long;
}

}  // namespace orvi::asr
