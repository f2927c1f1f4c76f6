#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "bridge/manager.h"

namespace orvi::config {
struct Paths;
}
namespace orvi::scheduler {
class ChannelPusher;
class Scheduler;
}  // namespace orvi::scheduler
namespace orvi::store {
class Store;
}
namespace orvi::server {
class HttpServer;
class Server;
}  // namespace orvi::server

namespace orvi::host {

// Where the service listens.
struct Address {
  std::string host = "127.0.0.1";
  int port = 3789;
};

// The running service that `orvi serve` and the tray program share: its
// components made over the one store in their start-up order, the HTTP
// server, and the shutdown in its order. What differs between the two
// programs (signals or tray callbacks, where the banner or a listen failure
// is shown, how long open requests may drain) stays with each program.
// Thread rule: Stop may run on any thread while Serve runs on another; the
// rest runs on the owner's thread.
class ServiceHost {
 public:
  // Makes the components over the open `store`, in order, and starts their
  // background work (the scheduler's loop first, then the chat channels
  // unless switched off and the bridge watchdog, the agent warm-up when the
  // settings can be read); binds nothing. `store` and `paths` must outlive
  // the host. `bridge_options` reach the channels (tests point them at
  // fakes).
  ServiceHost(store::Store& store, const config::Paths& paths, Address address, std::string version,
              bridge::ManagerOptions bridge_options = {});
  // Close().
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // "Orvi <version> running at http://<host>:<port>", the background
  // components that run in brackets, then "\nSQLite DB: <path>\n".
  std::string Banner() const;

  // Binds the address and gives the port (the one picked for port 0).
  // Throws server::ListenError.
  int Listen();

  // Serves on the calling thread until Stop, then waits for the open
  // requests to end. Throws server::ListenError when the listener fails.
  void Serve();

  // The shutdown's first steps, as a signal or the quit item starts them:
  // the service context is cancelled (background loops and the watchdog
  // end), the agent worker is shut down, every chat channel stops and the
  // listener is closed, so that Serve returns once the open requests have
  // ended. Harmless when repeated.
  void Stop();

  // What remains after Serve: the agent worker, the channels and the
  // context once more (all harmless when repeated), then the scheduler's
  // threads are joined. The store stays open for its owner.
  void Close();

  server::Server& server() { return *server_; }
  scheduler::Scheduler& scheduler() { return *scheduler_; }
  bridge::Manager& bridge() { return *bridge_; }
  // Ends when the service stops; the background loops watch it.
  std::stop_token context() const { return context_.get_token(); }

 private:
  store::Store& store_;
  const Address address_;
  const std::string version_;
  std::stop_source context_;
  // Before the server: its change hook publishes there, so it is stopped
  // (in Close) before the server goes.
  std::unique_ptr<scheduler::Scheduler> scheduler_;
  // The Manager and the server use each other (the channels' handlers, the
  // pushes); the destructor takes them apart in its own order.
  std::unique_ptr<bridge::Manager> bridge_;
  std::unique_ptr<scheduler::ChannelPusher> pusher_;
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<server::HttpServer> http_;
  // The board's counts, begun as the host is made, so that they are ready
  // (or under way) when the first health probe comes. Joined in Close.
  std::jthread warm_up_;
  // The channels' start and the watchdog, on threads of their own.
  std::jthread bridge_start_;
  std::jthread watchdog_;
};

}  // namespace orvi::host
