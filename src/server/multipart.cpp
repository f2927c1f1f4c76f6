/*
 * Splits a multipart/form-data body into its parts in one forward pass, without copying the part
 * data. ParseMultipartForm takes the boundary from the Content-Type header, then goes from
 * delimiter to delimiter, giving each part's head to parseHead and keeping its data as a view into
 * the body. Both header levels share one parameter reader. The result is all or nothing: a
 * malformed part makes the whole form std::nullopt, and parts are returned once the closing
 * delimiter is reached.
 */
#include "server/multipart.h"

#include "base/text.h"

namespace orvi::server {
namespace {

// A parameter of a header value such as `form-data; name="file"`; quoted
// values have their backslash escapes undone.
std::optional<std::string> parameter(std::string_view value, std::string_view wanted) {
  // The text before the first semicolon is the main value and is skipped. Keys are lower-cased
  // before they are compared, so `wanted` must be given in lower case; the first match wins.
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    const std::size_t eq = value.find('=', pos);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string key = base::AsciiLower(base::TrimSpace(value.substr(pos, eq - pos)));
    std::size_t at = eq + 1;
    std::string text;
    if (at < value.size() && value[at] == '"') {
      ++at;
      // A quoted value is read to its closing quote, so a semicolon inside belongs to it:
      // `name="a;b"` gives a;b. A backslash is dropped and the character after it taken as it is,
      // so an escaped quote does not end the value.
      while (at < value.size() && value[at] != '"') {
        if (value[at] == '\\' && at + 1 < value.size()) ++at;
        text.push_back(value[at++]);
      }
      if (at >= value.size()) return std::nullopt;  // no closing quote
      ++at;
    } else {
      const std::size_t end = value.find(';', at);
      text = base::TrimSpace(value.substr(at, end == std::string_view::npos ? end : end - at));
      at = end == std::string_view::npos ? value.size() : end;
    }
    if (key == wanted) return text;
    pos = value.find(';', at);
  }
  return std::nullopt;
}

// Reads one part's head (up to its blank line) from `head`.
bool parseHead(std::string_view head, FormPart& part) {
  bool disposition = false;
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    // The caller cuts the head before its blank line, so the last line has no CRLF; `pos` then
    // lands past the end and the loop stops.
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string name = base::AsciiLower(base::TrimSpace(line.substr(0, colon)));
    const std::string_view value = line.substr(colon + 1);
    if (name == "content-disposition") {
      if (!base::StartsWith(base::AsciiLower(base::TrimSpace(value)), "form-data")) return false;
      const std::optional<std::string> field = parameter(value, "name");
      // A part must have a name, while a missing filename is fine and marks an ordinary field.
      if (!field) return false;
      part.name = *field;
      part.filename = parameter(value, "filename");
      disposition = true;
    } else if (name == "content-type") {
      part.content_type = base::TrimSpace(value);
    }
  }
  // Other header lines are skipped, but a head without Content-Disposition fails the form.
  return disposition;
}

}  // namespace

std::optional<std::vector<FormPart>> ParseMultipartForm(std::string_view body,
                                                        std::string_view content_type) {
  if (!base::StartsWith(base::AsciiLower(base::TrimSpace(content_type)), "multipart/form-data")) {
    return std::nullopt;
  }
  const std::optional<std::string> boundary = parameter(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  const std::string delimiter = "--" + *boundary;

  // The first delimiter may follow a preamble; every later one follows CRLF.
  std::size_t pos = body.find(delimiter);
  // Just the first occurrence is tried: it must open the body or follow a CRLF, otherwise the form
  // is refused.
  if (pos == std::string_view::npos ||
      (pos != 0 && (pos < 2 || body.substr(pos - 2, 2) != "\r\n"))) {
    return std::nullopt;
  }
  std::vector<FormPart> parts;
  const std::string next = "\r\n" + delimiter;
  while (true) {
    // At the top of each round `pos` is at the dashes of a delimiter already found in full, so
    // after this step it is at most body.size() and the substr calls cannot throw.
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    // Blanks may follow a delimiter before its line end.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;
    FormPart part;
    if (!parseHead(body.substr(pos, head_end - pos), part)) return std::nullopt;
    const std::size_t data_start = head_end + 4;
    // The CRLF before a delimiter belongs to the delimiter, not to the data. With boundary B, `hi`
    // CRLF `--B--` gives the two bytes of hi, and a part whose data is empty matches right at
    // data_start.
    const std::size_t data_end = body.find(next, data_start);
    if (data_end == std::string_view::npos) return std::nullopt;
    part.data = body.substr(data_start, data_end - data_start);
    parts.push_back(std::move(part));
    // Steps over that CRLF, so that the next round starts at the dashes again.
    pos = data_end + 2;
  }
}

// The pointer leads into `parts`, so it holds while that vector lives and is not changed.
const FormPart* FindPart(const std::vector<FormPart>& parts, std::string_view name) {
  for (const FormPart& part : parts) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

}  // namespace orvi::server
