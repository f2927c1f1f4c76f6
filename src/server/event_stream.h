#pragma once

#include "server/events.h"
#include "server/request.h"

namespace orvi::server {

// Answers with the live event stream of `events`: "ready" first, then every
// published event, and a keep-alive comment when none came for the broker's
// interval; the stream ends when the client goes or the server stops.
// `events` must outlive the reply.
void ServeEventStream(EventBroker& events, Request& req, Response& res);

}  // namespace orvi::server
