#include "server/reply.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

namespace {

constexpr char kJSONType[] = "application/json; charset=utf-8";

void setJSONHead(Response& res, int status) {
  res.status = status;
  res.headers.erase("Cache-Control");
  res.set_header("Cache-Control", "no-store");
  res.headers.erase("Content-Type");
}

}  // namespace

void writeJSONText(Response& res, int status, std::string json) {
  json.push_back('\n');
  setJSONHead(res, status);
  // What set_content does, without its copy of the body.
  res.body = std::move(json);
  res.set_header("Content-Type", kJSONType);
}

void writeJSONText(Response& res, int status, std::string json,
                   std::vector<base::JsonText::Splice> splices) {
  if (splices.empty()) return writeJSONText(res, status, std::move(json));
  json.push_back('\n');
  // The reply's parts in order: the written text between the splices, and
  // the spliced texts themselves.
  struct Parts {
    std::string text;
    std::vector<base::JsonText::Splice> splices;
    std::vector<std::string_view> views;
  };
  auto parts = std::make_shared<Parts>();
  parts->text = std::move(json);
  parts->splices = std::move(splices);
  std::size_t from = 0;
  for (const base::JsonText::Splice& splice : parts->splices) {
    parts->views.emplace_back(parts->text.data() + from, splice.at - from);
    parts->views.emplace_back(*splice.json);
    from = splice.at;
  }
  parts->views.emplace_back(parts->text.data() + from, parts->text.size() - from);
  std::size_t total = 0;
  for (const std::string_view view : parts->views) total += view.size();

  setJSONHead(res, status);
  res.set_content_provider(
      total, kJSONType,
      [parts](std::size_t offset, std::size_t /*length*/, httplib::DataSink& sink) {
        // The part that holds byte `offset`, written from there to its end.
        std::size_t start = 0;
        for (const std::string_view view : parts->views) {
          if (offset < start + view.size()) {
            const std::string_view rest = view.substr(offset - start);
            return sink.write(rest.data(), rest.size());
          }
          start += view.size();
        }
        return false;
      });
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
