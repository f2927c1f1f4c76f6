#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "server/request.h"
#include "server/router.h"

namespace orvi::server {

struct Services;

// The shape every route handler shares: decode, one store or engine step,
// the mapping of its failures to a status, the reply with the fresh lists.
// A handler states its steps and throws; the route answers what it threw.

// A failed step of a handler, answered as {"error": what()} with `status`.
class ReplyError : public orvi::Error {
 public:
  ReplyError(int status, const std::string& message) : orvi::Error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

using ServiceHandler = void (*)(Services&, Request&, Response&);

// Registers `handler` on `pattern`. What the handler throws is answered:
// ReplyError with its status, BodyError with 400; anything else reaches the
// guard, which answers 500 with its text. `services` must outlive `mux`.
void AddRoute(Router& mux, Services& services, std::string_view pattern, ServiceHandler handler,
              RouteOptions options = {});

// Runs one step; a failure of it becomes ReplyError(status, its text). A
// failure of type `Missing` (a store's not-found error) answers 404 instead.
template <class Missing = void, class F>
decltype(auto) orReply(int status, F&& step) {
  try {
    return std::forward<F>(step)();
  } catch (const ReplyError&) {
    throw;
  } catch (const std::exception& e) {
    if constexpr (!std::is_void_v<Missing>) {
      if (dynamic_cast<const Missing*>(&e) != nullptr) throw ReplyError(404, e.what());
    }
    throw ReplyError(status, e.what());
  }
}

// Runs one read whose failure counts as "nothing there": the default value
// of its type. For the context reads that the service answers without.
template <class F>
auto orEmpty(F&& read) -> std::decay_t<decltype(read())> {
  try {
    return std::forward<F>(read)();
  } catch (const std::exception&) {
    // The caller answers with what it has; the next request reads again.
    return {};
  }
}

// Throws ReplyError(404, message) unless `found`.
void requireFound(bool found, const char* message);

// The record or a 404 with `message`.
template <class T>
T requireFound(std::optional<T> record, const char* message) {
  requireFound(record.has_value(), message);
  return std::move(*record);
}

// The decimal record id of the path value "id"; ReplyError(400, message)
// for anything else.
std::int64_t pathID(const Request& req, const char* message);

// Sets answer[name] to each fresh list, then writes the answer.
void replyWithLists(Services& services, Response& res, int status, base::Json answer,
                    std::initializer_list<std::string_view> lists);

}  // namespace orvi::server
