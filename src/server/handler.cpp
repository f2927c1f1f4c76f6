/*
 * Keeps failure handling at the route boundary: the helpers below abandon a handler by throwing,
 * and the wrapper that AddRoute registers turns the throw into an error reply.
 */
#include "server/handler.h"

#include "server/body.h"
#include "server/fresh_lists.h"
#include "server/reply.h"
#include "server/services.h"

namespace orvi::server {

void AddRoute(Router& mux, Services& services, std::string_view pattern, ServiceHandler handler,
              RouteOptions options) {
  mux.Handle(
      pattern,
      [&services, handler](Request& req, Response& res) {
        try {
          handler(services, req, res);
        } catch (const ReplyError& e) {
          writeErr(res, e.status(), e.what());
        } catch (const BodyError& e) {
          writeErr(res, 400, e.what());
        }
      },
      options);
}

void requireFound(bool found, const char* message) {
  if (!found) throw ReplyError(404, message);
}

std::int64_t pathID(const Request& req, const char* message) {
  const std::optional<std::int64_t> id = parseID(req.PathValue("id"));
  if (!id) throw ReplyError(400, message);
  return *id;
}

void replyWithLists(Services& services, Response& res, int status, base::Json answer,
                    std::initializer_list<std::string_view> lists) {
  // Written straight as text: the lists (every task) are most of the reply.
  std::string body;
  base::JsonText out(body, base::JsonText::Markup::Escape);
  // The lists are read from the store at this point, so a handler makes its change before calling.
  // `out` writes into `body`, which may be moved into the reply only once this call is done.
  writeWithFreshLists(services.store, out, answer, lists);
  writeJSONText(res, status, std::move(body));
}

}  // namespace orvi::server
