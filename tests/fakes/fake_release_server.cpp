/*
 * Answers manifest, file and event requests from state that tests may change between requests,
 * guarded by mu_. The setters only store what to answer, and the routes registered in the
 * constructors look it up when a request comes. A file entry is copied out and sent without the
 * lock, in the way serveFile picks from it.
 */
#include "fakes/fake_release_server.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace orvi::testing {
namespace {

// Upper bound on what one provider call makes and writes, so a large generated file is never held
// in memory whole.
constexpr std::size_t kPiece = 64 * 1024;

}  // namespace

FakeReleaseServer::FakeReleaseServer() {
  server_.Route("GET", "/releases/latest.json",
                [this](const httplib::Request&, httplib::Response& res) {
                  std::lock_guard lock(mu_);
                  res.status = manifest_status_;
                  res.set_content(manifest_body_, "application/json");
                });
  server_.Route("GET", "/files/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
    File file;
    {
      std::lock_guard lock(mu_);
      const auto it = files_.find(req.matches[1].str());
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      // The copy lets the lock go before sending; a hanging file would otherwise block the setters
      // and other handlers for the whole pause.
      file = it->second;
    }
    serveFile(file, res);
  });
}

void FakeReleaseServer::SetManifest(int status, std::string body) {
  std::lock_guard lock(mu_);
  manifest_status_ = status;
  manifest_body_ = std::move(body);
}

void FakeReleaseServer::ServeFile(const std::string& name, std::string bytes, Send how) {
  std::lock_guard lock(mu_);
  files_[name] = File{std::move(bytes), 0, how, ""};
}

void FakeReleaseServer::ServeGenerated(const std::string& name, std::uint64_t size, Send how) {
  std::lock_guard lock(mu_);
  files_[name] = File{"", size, how, ""};
}

void FakeReleaseServer::Redirect(const std::string& name, const std::string& location) {
  std::lock_guard lock(mu_);
  files_[name] = File{"", 0, Send::Whole, location};
}

std::vector<LoopbackServer::Seen> FakeReleaseServer::RequestsTo(const std::string& prefix) const {
  std::vector<LoopbackServer::Seen> out;
  for (LoopbackServer::Seen& seen : server_.Requests()) {
    // rfind from position 0 can match only at the start; an empty prefix keeps every request.
    if (seen.path.rfind(prefix, 0) == 0) out.push_back(std::move(seen));
  }
  return out;
}

void FakeReleaseServer::serveFile(const File& file, httplib::Response& res) {
  if (!file.location.empty()) {
    res.set_redirect(file.location, 302);
    return;
  }
  if (file.how == Send::Hang) {
    server_.Pause(std::chrono::minutes(5));
    res.status = 503;
    return;
  }
  const std::uint64_t size = file.bytes.empty() ? file.generated : file.bytes.size();
  // The bytes at [offset, offset + n).
  auto piece = [file](std::uint64_t offset, std::size_t n) {
    if (!file.bytes.empty()) return file.bytes.substr(offset, n);
    return std::string(n, 'x');
  };
  if (file.how == Send::Chunked) {
    // httplib calls the provider after the handler has returned, so it captures copies. For 100000
    // bytes it writes 65536, then 34464, and at offset 100000 ends the body.
    res.set_chunked_content_provider(
        "application/octet-stream", [size, piece](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= size) {
            sink.done();
            return true;
          }
          const std::string bytes = piece(offset, std::min<std::uint64_t>(kPiece, size - offset));
          return sink.write(bytes.data(), bytes.size());
        });
    return;
  }
  // Truncated: the stated length stands, but the body ends half way.
  const std::uint64_t sent = file.how == Send::Truncated ? size / 2 : size;
  res.set_content_provider(
      size, "application/octet-stream",
      [sent, piece](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // Truncated with 100000 bytes gives sent = 50000: the first call can write all of those,
        // the next returns false and httplib abandons the response.
        if (offset >= sent) return false;
        const std::string bytes =
            piece(offset, std::min<std::uint64_t>({length, kPiece, sent - offset}));
        return sink.write(bytes.data(), bytes.size());
      });
}

FakeCollector::FakeCollector() {
  server_.Route("POST", "/api/collect", [this](const httplib::Request&, httplib::Response& res) {
    int status = 200;
    {
      std::lock_guard lock(mu_);
      // Each status is used once, in queue order: with 500 and 429 queued, three requests get 500,
      // 429 and 200.
      if (!statuses_.empty()) {
        status = statuses_.front();
        statuses_.erase(statuses_.begin());
      }
    }
    res.status = status;
    res.set_content(R"({"ok":true})", "application/json");
  });
}

void FakeCollector::QueueStatus(int status) {
  std::lock_guard lock(mu_);
  statuses_.push_back(status);
}

}  // namespace orvi::testing
