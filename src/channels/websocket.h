#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvi::channels {

// A WebSocket client (RFC 6455) for the platforms' long connections: ws and
// wss, certificates and host names checked, keep-alive pings, and an idle
// time-out so that a half-open connection does not look connected forever.

struct WebSocketOptions {
  // Name lookup, connection, TLS and upgrade together; also the limit of the
  // closing handshake. A name lookup itself cannot be interrupted: a dial
  // that times out or is stopped during one ends when the lookup returns.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(15)};
  // With nothing received for half this time a ping goes out; with nothing
  // received for all of it the connection ends (WebSocketError::TimedOut).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // A write not done by then ends the connection.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(15)};
  // A PEM file of certificate authorities trusted besides the system's.
  std::string ca_file;
  // A stop request cancels the dial, or closes the connection, at once.
  std::stop_token stop;
};

struct WebSocketMessage {
  enum class Kind { Text, Binary };
  Kind kind = Kind::Text;
  std::string data;
};

// A dial failed or a connection ended. what() names the scheme, host and port
// of the address only, never its path or query (a socket address may carry a
// ticket there).
class WebSocketError : public orvi::Error {
 public:
  enum class Kind {
    Refused,    // not a ws or wss address, or the server declined the upgrade
    TimedOut,   // the handshake, a write or the idle time passed
    Cancelled,  // stopped through the options' stop token
    Closed,     // closed by either side
    Failed,     // name lookup, connection, TLS (the certificate too) or protocol
  };

  WebSocketError(const std::string& message, Kind kind) : orvi::Error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// One client connection. Frames are read ahead on a network thread of the
// connection's own, which also answers pings and sends the keep-alive pings.
// Thread rule: Read from one thread at a time; writes and Close from any
// thread; no other thread may use the object while it is destroyed.
class WebSocket {
 public:
  // Dials `url` (ws:// or wss://). For wss the server's certificate must
  // chain to a trusted authority and name the host (or the IP address); a
  // host name is also sent as SNI. Throws WebSocketError.
  static std::unique_ptr<WebSocket> Dial(std::string_view url,
                                         const WebSocketOptions& options = {});

  // Closes the connection; waits for the closing handshake at most the
  // handshake time-out.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next message; blocks until one arrives. Throws WebSocketError once
  // the connection has ended: what arrived before the peer's close or a
  // failure is handed out first; after Close or a stop nothing is.
  WebSocketMessage Read();

  // Sends one message and waits until it is written. Throws WebSocketError.
  void WriteText(std::string_view text);
  void WriteBinary(std::string_view data);

  // Starts the closing handshake and returns at once; a Read that blocks
  // ends straight away. Harmless when repeated.
  void Close();

  // "wss://host:port": the address as errors name it.
  const std::string& address() const;

  // Made by Dial only (nothing outside can make an Impl).
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvi::channels
