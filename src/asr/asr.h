#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/settings.h"

namespace orvi::asr {

// Speech to text: a local speech-recognition command (after converting the
// recording to 16 kHz mono WAV with ffmpeg when it is on the search path) or
// a Whisper-compatible transcription API. Keeps nothing but where programs
// were found, for as long as nothing in the folders searched changes; calls
// may run on several threads at once, each in its own private temporary
// folder.

struct Result {
  std::string Text;    // trimmed
  std::string Engine;  // "asr_cli" or "asr_api"

  bool operator==(const Result&) const = default;
};

struct Status {
  std::string Mode;
  bool LocalCLIReady = false;
  std::string LocalCLIBin;  // full path; left out when empty
  bool APIConfigured = false;

  bool operator==(const Status&) const = default;
};

// {"text", "engine"}.
base::Json ToJson(const Result& result);
// {"mode", "localCliReady", "localCliBin"?, "apiConfigured"}.
base::Json ToJson(const Status& status);

// A transcription failed. what() is the text shown to the owner.
class ASRError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// Time limits; tests shorten them.
struct Limits {
  std::chrono::milliseconds convert{std::chrono::seconds(20)};    // ffmpeg
  std::chrono::milliseconds cli_short{std::chrono::seconds(75)};  // audio up to 2 MiB
  std::chrono::milliseconds cli_long{std::chrono::seconds(240)};  // larger audio
  std::chrono::milliseconds api{std::chrono::seconds(45)};
};

// The recording as text, by the back end `asr_mode` chooses ("cli", "api"
// with an address and a key, else the local command when it is found and
// then the API). The key is `asr_api_key`, else the chat API's `api_key` when
// `asr_api_url` is on the server of `api_base_url`, else $OPENAI_API_KEY. Throws ASRError, or the
// system's error for a failed write or request.
Result Transcribe(std::string_view audio, std::string_view type_hint,
                  const store::Settings& settings, const Limits& limits = {});

// Which back end is usable. Never fails.
Status CheckStatus(const store::Settings& settings);
// The only settings CheckStatus reads.
inline constexpr std::array<std::string_view, 6> kStatusSettings = {
    "asr_mode", "asr_cli_cmd", "asr_api_url", "asr_api_key", "api_base_url", "api_key"};

// A command's output as the transcript: the "text" of a JSON object, else the
// trimmed non-empty lines without the "--- " lines that come before the first
// kept one.
std::string CleanCLIOutput(std::string_view output);

// The file extension of a recording from its type hint (".webm" when the
// hint names no known format).
std::string extFromMime(std::string_view hint);

// The template's words (blanks and tabs split, single or double quotes
// group, no escapes) with "{file}" replaced by `file` in each.
std::vector<std::string> splitArgs(std::string_view tmpl, std::string_view file);

// ~/.local/bin (when the home folder is known), /opt/homebrew/bin,
// /usr/local/bin and then $PATH, joined with ":".
std::string buildEnrichedPath();

// The full path of a program: a name holding "/" when it is an executable
// file; else the first executable file of that name along the enriched
// search path; empty when none. The answer is kept until something in the
// folders it was read from changes (platform/kept_while_unchanged.h).
std::string findExecutable(std::string_view name);

// Whether two addresses name the same server, as a URL parser reads them:
// the same host in any letter case and the same port (the scheme's default
// when none is given). False when either is no absolute URL.
bool sameHost(std::string_view a, std::string_view b);

// The command's time limit for a recording of `audio_bytes` bytes: the short
// one up to 2 MiB, the long one above.
std::chrono::milliseconds cliTimeLimit(std::size_t audio_bytes, const Limits& limits = {});

}  // namespace orvi::asr
