/*
 * Wraps an httplib server so that tests can see what reached it and how long serving took. Each
 * route handler is wrapped to store a copy of the request in seen_ before it runs, and each
 * connection's task is wrapped to add its duration to the totals afterwards. Both then notify
 * changed_, on which the two Wait calls and Pause sleep; mu_ guards these records and closing_.
 * The constructor binds the port, but the first Url() call starts the accept loop, so routes have
 * to be in place by then.
 */
#include "fakes/loopback_server.h"

#include <stdexcept>
#include <utility>

namespace orvi::testing {

// httplib's pool of workers, each connection's work timed to its close.
class LoopbackServer::TimedQueue : public httplib::TaskQueue {
 public:
  explicit TimedQueue(LoopbackServer& owner) : owner_(owner), pool_(CPPHTTPLIB_THREAD_POOL_COUNT) {}

  void enqueue(std::function<void()> fn) override {
    // `fn` serves one connection until it is closed, so served() runs on the worker after the
    // reply went out. A client may therefore hold its answer before the count has risen, which is
    // what WaitForServed is for.
    pool_.enqueue([this, fn = std::move(fn)] {
      const auto start = std::chrono::steady_clock::now();
      fn();
      owner_.served(std::chrono::steady_clock::now() - start);
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  LoopbackServer& owner_;
  httplib::ThreadPool pool_;
};

std::string LoopbackServer::Seen::Header(const std::string& name) const {
  auto it = headers.find(name);  // httplib compares names without regard to case
  return it == headers.end() ? "" : it->second;
}

std::size_t LoopbackServer::Seen::HeaderCount(const std::string& name) const {
  return headers.count(name);
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()), scheme_("http") {
  bind();
}

LoopbackServer::LoopbackServer(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())),
      scheme_("https") {
  if (!server_->is_valid()) throw std::runtime_error("cannot load the test certificate");
  bind();
}

LoopbackServer::~LoopbackServer() {
  {
    // Set under the lock so that a Pause that has just tested closing_ cannot miss the
    // notification and sleep on for its full time, which would hold up the join below.
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) {
    // stop() only works once the accept loop runs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!server_->is_running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    server_->stop();
    thread_.join();
  }
}

void LoopbackServer::Route(const std::string& method, const std::string& pattern, Handler handler) {
  auto recorded = [this, handler = std::move(handler)](const httplib::Request& req,
                                                       httplib::Response& res) {
    {
      // The lock ends before the handler runs: the handler may call Pause or Requests, which take
      // the same non-recursive mutex. It also means WaitForRequests can return while the handler
      // is still at work.
      std::lock_guard lock(mu_);
      seen_.push_back(Seen{req.method, req.path, req.headers, req.body, req.files});
    }
    changed_.notify_all();
    handler(req, res);
  };
  if (method == "GET") {
    server_->Get(pattern, recorded);
  } else if (method == "POST") {
    server_->Post(pattern, recorded);
  } else if (method == "PUT") {
    server_->Put(pattern, recorded);
  } else if (method == "PATCH") {
    server_->Patch(pattern, recorded);
  } else if (method == "DELETE") {
    server_->Delete(pattern, recorded);
  } else {
    throw std::invalid_argument("no such method: " + method);
  }
}

void LoopbackServer::bind() {
  // httplib takes ownership of the queue returned here and deletes it.
  server_->new_task_queue = [this] { return new TimedQueue(*this); };
  // One request per connection, so that no idle connection holds up the end.
  server_->set_keep_alive_max_count(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
}

std::string LoopbackServer::Url(const std::string& path) {
  start();
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackServer::start() {
  std::call_once(started_,
                 [this] { thread_ = std::thread([this] { server_->listen_after_bind(); }); });
}

std::vector<LoopbackServer::Seen> LoopbackServer::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

bool LoopbackServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
}

void LoopbackServer::Pause(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  // New requests notify changed_ too; the predicate sends the wait back to sleep unless the server
  // is closing.
  changed_.wait_for(lock, d, [&] { return closing_; });
}

void LoopbackServer::served(std::chrono::nanoseconds took) {
  {
    std::lock_guard lock(mu_);
    ++served_connections_;
    served_time_ += took;
  }
  changed_.notify_all();
}

std::size_t LoopbackServer::ServedConnections() const {
  std::lock_guard lock(mu_);
  return served_connections_;
}

std::chrono::nanoseconds LoopbackServer::ServedTime() const {
  std::lock_guard lock(mu_);
  return served_time_;
}

bool LoopbackServer::WaitForServed(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return served_connections_ >= n; });
}

}  // namespace orvi::testing
