#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/loopback_server.h"

namespace orvi::testing {

// A release site on a loopback port, in the test process: the manifest at
// /releases/latest.json and files at /files/<name>, each served the way the
// test set it. Set answers before or between requests, from any thread.
class FakeReleaseServer {
 public:
  // How a file is sent.
  enum class Send {
    Whole,      // with its length
    Chunked,    // without a stated length
    Truncated,  // states its whole length, sends half and closes the connection
    Hang,       // answers nothing until the server is closed
  };

  FakeReleaseServer();

  std::string ManifestUrl() { return server_.Url("/releases/latest.json"); }
  std::string FileUrl(const std::string& name) { return server_.Url("/files/" + name); }

  // The manifest's answer (404 with an empty body until set).
  void SetManifest(int status, std::string body);
  // Serves `bytes` at /files/<name>.
  void ServeFile(const std::string& name, std::string bytes, Send how = Send::Whole);
  // Serves `size` bytes of "x", made as they are sent.
  void ServeGenerated(const std::string& name, std::uint64_t size, Send how = Send::Whole);
  // Answers /files/<name> with a 302 to `location`.
  void Redirect(const std::string& name, const std::string& location);

  std::vector<LoopbackServer::Seen> Requests() const { return server_.Requests(); }
  // The requests whose path begins with `prefix`.
  std::vector<LoopbackServer::Seen> RequestsTo(const std::string& prefix) const;
  LoopbackServer& loopback() { return server_; }

 private:
  struct File {
    std::string bytes;
    std::uint64_t generated = 0;  // made bytes instead, when bytes is empty
    Send how = Send::Whole;
    std::string location;  // a redirect, when set
  };

  void serveFile(const File& file, httplib::Response& res);

  mutable std::mutex mu_;
  int manifest_status_ = 404;
  std::string manifest_body_;
  std::map<std::string, File> files_;
  // Last, so that it stops serving before what its handlers read goes.
  LoopbackServer server_;
};

// A web-analytics collect endpoint on a loopback port: POST /api/collect
// answers each event with the next queued status, 200 once none is left.
class FakeCollector {
 public:
  FakeCollector();

  std::string Url() { return server_.Url("/api/collect"); }
  void QueueStatus(int status);
  std::vector<LoopbackServer::Seen> Requests() const { return server_.Requests(); }
  bool WaitForRequests(std::size_t n) const { return server_.WaitForRequests(n); }

 private:
  mutable std::mutex mu_;
  std::vector<int> statuses_;
  LoopbackServer server_;  // last, as above
};

}  // namespace orvi::testing
