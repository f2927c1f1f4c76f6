/*
 * Checks how a ws or wss address is split into its parts, and which defaults fill in for a missing
 * port or path.
 */
#include "channels/websocket_url.h"

#include <string>

#include <gtest/gtest.h>

namespace orvi::channels {
namespace {

TEST(WebSocketAddressTest, AddressesAreTakenApart) {
  const struct {
    const char* url;
    bool secure;
    const char* host;
    const char* port;
    const char* target;
    const char* host_header;
    const char* shown;
  } cases[] = {
      {"wss://wss-primary.slack.com/link/?ticket=abc&app_id=A1", true, "wss-primary.slack.com",
       "443", "/link/?ticket=abc&app_id=A1", "wss-primary.slack.com",
       "wss://wss-primary.slack.com:443"},
      {"WS://127.0.0.1:8080", false, "127.0.0.1", "8080", "/", "127.0.0.1:8080",
       "ws://127.0.0.1:8080"},
      {"ws://host:80?x=1#frag", false, "host", "80", "/?x=1", "host", "ws://host:80"},
      {"wss://[::1]:9443/ws", true, "::1", "9443", "/ws", "[::1]:9443", "wss://[::1]:9443"},
      {"wss://host:0443/", true, "host", "443", "/", "host", "wss://host:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<WebSocketAddress> a = parseWebSocketAddress(c.url);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->secure, c.secure);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->target, c.target);
    EXPECT_EQ(a->host_header, c.host_header);
    EXPECT_EQ(a->shown, c.shown);
  }
}

}  // namespace
}  // namespace orvi::channels
