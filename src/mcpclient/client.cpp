/*
 * Passes a probe or a tool call on to the stdio or the HTTP code, chosen by the app's transport.
 */
#include "mcpclient/client.h"

#include "base/text.h"
#include "mcpclient/http_transport.h"
#include "mcpclient/stdio_transport.h"

namespace orvi::mcpclient {

ProbeResult ProbeHTTP(const CallContext& ctx, const base::HttpClient* client,
                      const store::MCPApp& app) {
  if (app.Transport == "stdio") return ProbeStdio(ctx, app);
  if (app.Transport == "http") return probeHTTP(ctx, client, app);
  ProbeResult stored;
  stored.OK = true;
  stored.Tools = app.Tools;
  return stored;
}

std::string CallTool(const CallContext& ctx, std::string_view tool, const base::Json& arguments,
                     const base::HttpClient* client, const store::MCPApp& app) {
  if (base::EqualFold(base::TrimSpace(app.Transport), "stdio")) {
    return CallToolStdio(ctx, tool, arguments, app);
  }
  // Transports other than "http" arrive here too; CallToolHTTP answers them with MCPError before
  // it sends anything.
  return CallToolHTTP(ctx, tool, arguments, client, app);
}

}  // namespace orvi::mcpclient
