#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/envelope.h"
#include "base/error.h"
#include "base/json.h"

namespace orvi::ai {

// From a model's free-text answer to a CommandResponse: find the JSON in it,
// decode the envelope, unwrap the agent tools' own result objects, and clean
// the used tools and memory suggestions. Pure functions; any thread.

// The answer held no JSON envelope that could be used. what() is
// "模型输出未能解析为 JSON: …" or "未识别的 JSON 响应格式: …".
class ReplyFormatError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// How many wrapper objects deep an answer is unwrapped; deeper counts as
// unrecognised.
inline constexpr int kMaxUnwrapDepth = 32;

// The JSON text in `text`: the whole trimmed text when it is JSON, else the
// trimmed content of the first ``` (or ```json) fenced block when that is
// JSON, else the span from the first "{" to the last "}" when that is JSON.
std::optional<std::string> extractJSONObject(std::string_view text);

// Decodes a back end's final answer. Member names match without regard to
// case (the last of several counts), unknown members are ignored, a member of
// the wrong type fails the envelope, null leaves a field empty. Answers
// wrapped under "structured_output", "result", "response", "output", "text"
// or "content" (as an object or a string) are unwrapped, merging the
// wrapper's own tool labels after the inner ones. Actions pass unchanged.
// Throws ReplyFormatError.
CommandResponse unwrapReply(std::string_view text);

// The tool labels a wrapper object lists under "usedTools", "used_tools",
// "tools_used" and "tool_calls" (texts, or objects with a "name" or "tool"),
// cleaned by sanitizeUsedTools.
std::vector<std::string> extractEnvelopeTools(const base::Json& object);

// The "reply" string decoded so far from an answer that is still arriving;
// empty when the text does not yet show one. A UTF-8 sequence cut off at the
// end of the text is left for the next call.
std::string extractPartialReplyJSON(std::string_view text);

}  // namespace orvi::ai
