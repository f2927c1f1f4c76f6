#pragma once

#include <string>
#include <string_view>

#include "server/request.h"

namespace orvi::server {

// Files of the owner's folders served as a file server serves them, for the
// routes outside the API (mounted folders, received files).

// A plain-text answer ("404 page not found", "Forbidden") with nosniff.
void PlainAnswer(Response& res, int status, std::string_view text);

// Serves the regular file `rel` (cleaned, relative) of the folder `root`:
// the type from its name, nosniff, no embedding by other sites, a sandbox
// for types that can run scripts, its modification time with the
// conditional requests on it, and a single byte range (several ranges get
// the whole file). Anything but a regular file is 404; a file that lies
// outside the root once links are followed is 403. The file is read while
// the reply is sent.
void ServeBeneath(const Request& req, Response& res, const std::string& root,
                  const std::string& rel);

}  // namespace orvi::server
