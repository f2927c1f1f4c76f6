/*
 * Digs a structured reply out of a model's answer, which may be bare JSON, fenced, set in prose or
 * nested in wrapper objects. unwrapText finds the JSON and unwrapValue either accepts it as an
 * envelope or tries its wrapper members, calling itself for objects and unwrapText for strings.
 * Both pass on one depth count, so mixed nesting shares a single limit. unwrapReply starts the
 * chain and turns its failure into an exception. extractPartialReplyJSON stands apart: it scans
 * the raw characters, because an answer still arriving cannot be parsed yet.
 */
#include "ai/reply_decode.h"

#include <array>

#include "ai/reply_clean.h"
#include "base/text.h"
#include "store/json_fields.h"

namespace orvi::ai {
namespace {

using base::Json;

constexpr std::size_t kErrorExcerptRunes = 180;

std::string excerpt(std::string_view text) {
  return base::TruncateRunes(text, kErrorExcerptRunes);
}

std::string notJSONMessage(std::string_view trimmed) {
  return "模型输出未能解析为 JSON: " + excerpt(trimmed);
}

std::string unrecognisedMessage(std::string_view json_text) {
  return "未识别的 JSON 响应格式: " + excerpt(json_text);
}

// JSON text found in an answer, with its parsed value.
struct Found {
  std::string text;
  Json value;
};

// The text is kept beside its value because unwrapText quotes it when the value has no usable
// shape.
std::optional<Found> parsed(std::string text) {
  std::optional<Json> value = base::TryParse(text);
  if (!value) return std::nullopt;
  return Found{std::move(text), std::move(*value)};
}

std::optional<Found> findJSON(std::string_view answer) {
  std::string trimmed = base::TrimSpace(answer);
  if (trimmed.empty()) return std::nullopt;
  // Any JSON value ends the search here, even a bare number. An answer of 42 is therefore reported
  // later as unrecognised, not as failing to parse.
  if (std::optional<Found> whole = parsed(trimmed)) return whole;

  constexpr std::string_view kFence = "```";
  if (std::size_t open = trimmed.find(kFence); open != std::string::npos) {
    std::size_t start = open + kFence.size();
    // Only this exact tag is skipped. Another tag stays in the content, which then fails to parse,
    // and the search moves on to the braces. `start` is at most the text's length, so substr
    // cannot throw.
    if (std::string_view(trimmed).substr(start, 4) == "json") start += 4;
    std::size_t close = trimmed.find(kFence, start);
    if (close != std::string::npos) {
      std::string_view content = std::string_view(trimmed).substr(start, close - start);
      if (std::optional<Found> fenced = parsed(base::TrimSpace(content))) return fenced;
    }
  }

  // The widest span is taken: `Sure {"reply":"a"} bye` gives the object, but two separate objects
  // with words between them give a span that does not parse.
  std::size_t first = trimmed.find('{');
  std::size_t last = trimmed.rfind('}');
  // When the last "}" stands before the first "{", the length below would wrap around.
  if (first != std::string::npos && last != std::string::npos && first < last) {
    return parsed(trimmed.substr(first, last - first + 1));
  }
  return std::nullopt;
}

// The one decoder of the envelope: the same member rules as every record.
// std::nullopt when a member has the wrong type (or the value is no object).
std::optional<ReplyEnvelope> decodeEnvelope(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ReplyEnvelope env;
  try {
    store::JsonReader r(value);
    r.Text("reply", env.Reply);
    r.List("actions", env.Actions);
    r.List("usedTools", env.UsedTools);
    r.List("memorySuggestions", env.MemorySuggestions);
  } catch (const base::JsonError&) {
    // A wrong type rules out only the envelope; unwrapValue still looks for wrapper members in the
    // same object.
    return std::nullopt;
  }
  return env;
}

// Declared ahead because the two unwrapping steps call each other.
std::optional<CommandResponse> unwrapText(std::string_view text, int depth, std::string* error);

// Steps after the JSON was found: the envelope itself, else a wrapper.
std::optional<CommandResponse> unwrapValue(const Json& value, int depth) {
  if (depth > kMaxUnwrapDepth) return std::nullopt;

  if (std::optional<ReplyEnvelope> env = decodeEnvelope(value)) {
    const Json* actions = base::FindMember(value, "actions");
    // Decoding also succeeds for an object with none of these members, so a reply or an actions
    // array must prove that it is an envelope. {"actions": []} is accepted with an empty reply,
    // while {"result": {…}} goes on to the wrapper keys.
    if (!env->Reply.empty() || (actions != nullptr && actions->is_array())) {
      CommandResponse r;
      r.Reply = std::move(env->Reply);
      r.Actions = std::move(env->Actions);
      r.UsedTools = sanitizeUsedTools(env->UsedTools);
      r.MemorySuggestions = sanitizeMemorySuggestions(env->MemorySuggestions);
      return r;
    }
  }
  if (!value.is_object()) return std::nullopt;

  const std::vector<std::string> own_tools = extractEnvelopeTools(value);
  static constexpr std::array<std::string_view, 6> kWrapperKeys = {
      "structured_output", "result", "response", "output", "text", "content"};
  // The order of the keys is their priority. A member that yields nothing does not end the search;
  // the next key gets its turn.
  for (std::string_view key : kWrapperKeys) {
    const Json* member = base::FindMember(value, key);
    if (member == nullptr) continue;
    std::optional<CommandResponse> inner;
    if (member->is_object()) {
      inner = unwrapValue(*member, depth + 1);
    } else if (member->is_string()) {
      const std::string& s = member->get_ref<const std::string&>();
      inner = unwrapText(s, depth + 1, nullptr);
      // Under these three keys a string without a usable envelope is itself the reply, so
      // {"result": "Done"} answers "Done". Under the other keys such a string is passed over.
      if (!inner && (key == "result" || key == "response" || key == "text")) {
        std::string plain = base::TrimSpace(s);
        if (!plain.empty()) {
          CommandResponse r;
          r.Reply = std::move(plain);
          r.UsedTools = own_tools;
          return r;
        }
      }
    }
    if (inner) {
      // Inner labels go first, so they keep their places when the merged list reaches its cap.
      inner->UsedTools = mergeUsedTools(inner->UsedTools, own_tools);
      return inner;
    }
  }
  return std::nullopt;
}

// Only the outermost call asks for the error text; nested failures are
// silent, as the outer answer decides.
std::optional<CommandResponse> unwrapText(std::string_view text, int depth, std::string* error) {
  if (depth > kMaxUnwrapDepth) return std::nullopt;
  std::optional<Found> found = findJSON(text);
  if (!found) {
    // Two failures are told apart: no JSON at all quotes the answer, while JSON of an unknown
    // shape quotes only the part that was found.
    if (error != nullptr) *error = notJSONMessage(base::TrimSpace(text));
    return std::nullopt;
  }
  std::optional<CommandResponse> r = unwrapValue(found->value, depth);
  if (!r && error != nullptr) *error = unrecognisedMessage(found->text);
  return r;
}

// Appends the UTF-8 form of the four hexadecimal digits at `hex`; false when
// they are not four hexadecimal digits.
bool appendEscapedUnit(std::string_view hex, std::string& out) {
  // `hex` is the whole rest of the text, which can be short while an escape is still arriving.
  if (hex.size() < 4) return false;
  char32_t unit = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = hex[i];
    // Each digit moves the earlier ones up by four bits: "4e2d" passes through 0x4, 0x4E and 0x4E2
    // to 0x4E2D, "中".
    unit <<= 4;
    if (c >= '0' && c <= '9') {
      unit |= static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      unit |= static_cast<char32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      unit |= static_cast<char32_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  base::AppendRune(out, unit);  // a lone surrogate half becomes U+FFFD
  return true;
}

// The bytes of a UTF-8 sequence whose lead byte is `lead`; 1 for anything
// that cannot start a longer sequence.
std::size_t sequenceLength(unsigned char lead) {
  // The ranges leave out C0, C1 and everything above F4, which never begin a valid sequence.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}

// Drops a UTF-8 sequence that the end of the text cut short: its remaining
// bytes are still on their way.
void dropCutSequence(std::string& s) {
  const std::size_t n = s.size();
  // The longest sequence has four bytes, so a cut one shows at most three.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // With E4 B8 at the end, E4 is found at back = 2 and needs three bytes, so both are dropped.
    // With E4 B8 AD it is found at back = 3 and nothing is removed.
    if (sequenceLength(c) > back) s.resize(n - back);
    return;
  }
}

}  // namespace

// When the whole text is JSON it is returned whatever its kind, so callers cannot count on an
// object.
std::optional<std::string> extractJSONObject(std::string_view text) {
  std::optional<Found> found = findJSON(text);
  if (!found) return std::nullopt;
  return std::move(found->text);
}

CommandResponse unwrapReply(std::string_view text) {
  std::string error;
  std::optional<CommandResponse> r = unwrapText(text, 0, &error);
  // `error` is filled by now: at depth 0, unwrapText sets it on both of its failing paths.
  if (!r) throw ReplyFormatError(error);
  return std::move(*r);
}

std::vector<std::string> extractEnvelopeTools(const Json& object) {
  std::vector<std::string> labels;
  // All four lists are gathered in this order before cleaning, so earlier lists win repeats and
  // the capped places.
  for (std::string_view key : {"usedTools", "used_tools", "tools_used", "tool_calls"}) {
    const Json* list = base::FindMember(object, key);
    if (list == nullptr || !list->is_array()) continue;
    for (const Json& item : *list) {
      if (item.is_string()) {
        labels.push_back(item.get<std::string>());
        continue;
      }
      for (std::string_view field : {"name", "tool"}) {
        const Json* m = base::FindMember(item, field);
        // An empty "name" does not count, so "tool" is tried after it.
        if (m != nullptr && m->is_string() && !m->get_ref<const std::string&>().empty()) {
          labels.push_back(m->get<std::string>());
          break;
        }
      }
    }
  }
  return sanitizeUsedTools(labels);
}

std::string extractPartialReplyJSON(std::string_view text) {
  std::size_t key = text.find("\"reply\"");
  if (key == std::string_view::npos) return "";
  // 7 is the length of the key with its two quotes.
  std::size_t colon = text.find(':', key + 7);
  if (colon == std::string_view::npos) return "";
  std::size_t i = colon + 1;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) {
    ++i;
  }
  // Either the value has not begun to arrive or it is not a string, such as null.
  if (i >= text.size() || text[i] != '"') return "";
  ++i;

  std::string out;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') return out;  // the string is complete
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // The second half of the escape is not here yet, so the backslash is withheld; a call with
    // more text decodes it whole.
    if (i + 1 >= text.size()) return out;
    const char e = text[++i];
    switch (e) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u':
        // With digits missing or wrong, the text before the escape is still returned.
        if (!appendEscapedUnit(text.substr(i + 1), out)) return out;
        // `i` is on the "u"; this moves it to the last digit, and the loop steps past that.
        i += 4;
        break;
      default:  // '"', '/', '\\' and anything else stand for themselves
        out.push_back(e);
        break;
    }
  }
  // Reached only when the text ran out inside the string. The returns above stop at an ASCII quote
  // or backslash, before which a well-formed sequence is already complete.
  dropCutSequence(out);
  return out;
}

}  // namespace orvi::ai
