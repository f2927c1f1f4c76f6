#pragma once

#include <stop_token>
#include <thread>

#include "server/request.h"

namespace orvi::server {

// A stop that is requested when the client of a request goes away, so that
// long work done for it (an update check or download) ends with it. For a
// handler whose thread waits inside that work and leaves the socket alone
// meanwhile; the watch ends when the object goes, before the handler
// returns. Without a connection the stop is never requested.
class ClientWatch {
 public:
  explicit ClientWatch(Request& req);
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  std::stop_token token() const { return gone_.get_token(); }

 private:
  std::stop_source gone_;
  std::jthread watch_;
};

}  // namespace orvi::server
