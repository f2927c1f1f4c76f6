#include "server/reply.h"

#include <map>
#include <string>

namespace orvi::server {

std::string EncodeJSON(const base::Json& value) {
  std::string plain = base::Dump(value);
  // These bytes occur in JSON text only inside strings (never in structure
  // or numbers), so escaping them byte by byte is exact.
  std::size_t at = plain.find_first_of("<>&");
  if (at == std::string::npos) return plain;
  std::string out;
  out.reserve(plain.size() + 64);
  std::size_t from = 0;
  for (; at != std::string::npos; at = plain.find_first_of("<>&", from)) {
    out.append(plain, from, at - from);
    out += plain[at] == '<' ? "\\u003c" : plain[at] == '>' ? "\\u003e" : "\\u0026";
    from = at + 1;
  }
  out.append(plain, from, std::string::npos);
  return out;
}

void writeJSON(Response& res, int status, const base::Json& value) {
  std::string body;
  try {
    body = EncodeJSON(value);
  } catch (const std::exception&) {
    // Not reached with base::Dump; a reply that cannot be encoded goes out
    // empty rather than failing the request.
  }
  writeJSONText(res, status, std::move(body));
}

void writeJSONText(Response& res, int status, std::string json) {
  json.push_back('\n');
  res.status = status;
  res.headers.erase("Cache-Control");
  res.set_header("Cache-Control", "no-store");
  // What set_content does, without its copy of the body.
  res.body = std::move(json);
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", "application/json; charset=utf-8");
}

base::Json byteOrdered(const base::Json& object) {
  std::map<std::string, const base::Json*> sorted;
  for (const auto& [key, value] : object.items()) sorted[key] = &value;
  base::Json out = base::Json::object();
  for (const auto& [key, value] : sorted) out[key] = *value;
  return out;
}

void writeErr(Response& res, int status, std::string_view message) {
  base::Json body = base::Json::object();
  body["error"] = std::string(message);
  writeJSON(res, status, body);
}

}  // namespace orvi::server
