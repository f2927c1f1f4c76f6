/*
 * Runs one client WebSocket connection, plain or over TLS, as a chain of asynchronous steps on an
 * io_context. A dial resolves the host, connects, does the TLS handshake for a secure address and
 * then the HTTP upgrade; after that one read at a time is pending and queued messages go out one
 * by one. Pending handlers hold a shared pointer to the session, which keeps it alive until they
 * have run. The state flags have no lock, so the methods must stay on the network thread. Failures
 * record a reason with end and pass through teardown, which closes the socket and fails what is
 * still queued.
 */
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "channels/websocket_link.h"

namespace orvi::channels {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Kind = WebSocketError::Kind;

// Whole seconds print as seconds, the rest as milliseconds: 30000 ms gives "30 s", 1500 ms gives
// "1500 ms".
std::string describe(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// The system's authorities, those of `ca_file`, TLS 1.2 at least, and the
// peer's certificate required.
ssl::context clientContext(const WebSocketOptions& options) {
  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_default_verify_paths();
  // Adds to the system's authorities instead of replacing them. An unreadable file throws, and the
  // constructor turns that into a WebSocketError.
  if (!options.ca_file.empty()) ctx.load_verify_file(options.ca_file);
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

// One connection's network side; every method runs on the network thread.
template <bool kSecure>
class Session final : public Link {
  using Next = std::conditional_t<kSecure, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  Session(net::io_context& ioc, const WebSocketAddress& address, const WebSocketOptions& options)
      : Link(ioc, address, options), resolver_(ioc), timer_(ioc), write_timer_(ioc) {
    // The stream is built here and not in the initializer list, because the secure one needs a
    // finished context to refer to.
    if constexpr (kSecure) {
      try {
        tls_.emplace(clientContext(options));
      } catch (const boost::system::system_error& e) {
        throw error(Kind::Failed,
                    "cannot read the trusted certificate authorities: " + e.code().message());
      }
      ws_.emplace(ioc, *tls_);
    } else {
      ws_.emplace(ioc);
    }
  }

  void start() override {
    // A close can come before the dial has begun. The dial must still be settled, so it fails here
    // before a timer or a lookup starts.
    if (torn_down_) return dialFailed(Kind::Failed, "connection ended");
    timer_.expires_after(options_.handshake_timeout);
    timer_.async_wait([self = self()](beast::error_code ec) {
      // A cancelled or rearmed timer reports an error, so only a real expiry goes on. Teardown
      // then aborts the pending dial step, whose handler reaches dialFailed and finds timed_out_
      // set.
      if (ec) return;
      self->timed_out_ = true;
      self->teardown();
    });
    resolver_.async_resolve(
        address_.host, address_.port,
        [self = self()](beast::error_code ec, const tcp::resolver::results_type& results) {
          self->onResolved(ec, results);
        });
  }

 protected:
  void send(std::shared_ptr<Outgoing> out) override {
    // Once a close is wanted, new messages fail at once, while those queued earlier are still
    // written before the closing handshake.
    if (torn_down_ || close_wanted_) {
      out->written.set_exception(std::make_exception_ptr(endError()));
      return;
    }
    queue_.push_back(std::move(out));
    // Beast allows one write at a time on a stream. If one is running, its handler picks this
    // message up from the queue.
    if (!writing_) writeNext();
  }

  void closeGracefully() override {
    close_wanted_ = true;
    if (!open_) return teardown();  // a dial in progress ends here
    // With a write under way the close waits; writeNext starts it when the queue is empty.
    if (!writing_) startClose();
  }

  void resume() override {
    // Reading stops when deliver returns false, and this starts it again. The reading_ check
    // prevents a second overlapping read, which the stream does not allow.
    if (!torn_down_ && !reading_) readNext();
  }

  void teardown() override {
    if (torn_down_) return;
    // Handlers of the operations aborted below run later and look at this flag to see that they
    // must not go on.
    torn_down_ = true;
    timer_.cancel();
    write_timer_.cancel();
    resolver_.cancel();
    // The stream's own idle timer would keep the network thread busy until
    // it fired; switching the time-outs off cancels it.
    websocket::stream_base::timeout off{};
    off.handshake_timeout = websocket::stream_base::none();
    off.idle_timeout = websocket::stream_base::none();
    off.keep_alive_pings = false;
    ws_->set_option(off);
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
    // Callers that know a more exact reason have passed it to end before coming here.
    end(error(Kind::Failed, "connection ended"));
    // The message being written fails in its own handler.
    const std::size_t keep = writing_ ? 1 : 0;
    // The pending write still points into the front message, so that entry must stay until
    // onWritten pops it. With three queued and the first being written, the last two fail here.
    while (queue_.size() > keep) {
      queue_.back()->written.set_exception(std::make_exception_ptr(endError()));
      queue_.pop_back();
    }
  }

 private:
  std::shared_ptr<Session> self() {
    return std::static_pointer_cast<Session>(this->shared_from_this());
  }

  WebSocketError endError() const {
    std::optional<WebSocketError> why = ended();
    return why ? *why : error(Kind::Failed, "connection ended");
  }

  // ---- the dial ----

  void dialFailed(Kind kind, const std::string& detail) {
    WebSocketError why = error(kind, detail);
    // The step's own error comes last in rank: if the user or the timer ended the dial, it would
    // only say that the operation was aborted.
    if (endedByUser()) {
      why = endError();
    } else if (timed_out_) {
      why = error(Kind::TimedOut,
                  "handshake timed out after " + describe(options_.handshake_timeout));
    }
    end(why);
    teardown();
    settleDial(std::make_exception_ptr(why));
  }

  void onResolved(beast::error_code ec, const tcp::resolver::results_type& results) {
    // A step may have succeeded, with its handler already queued, when teardown runs. Then ec is
    // clear but the dial is over, so the later steps test both as well.
    if (ec || torn_down_) {
      return dialFailed(Kind::Failed, "cannot resolve " + address_.host + ": " + ec.message());
    }
    beast::get_lowest_layer(*ws_).async_connect(
        results,
        [self = self()](beast::error_code e, const tcp::endpoint&) { self->onConnected(e); });
  }

  void onConnected(beast::error_code ec) {
    if (ec || torn_down_) return dialFailed(Kind::Failed, "cannot connect: " + ec.message());
    if constexpr (kSecure) {
      // Must come before the handshake: the SNI name travels in its first message, and the
      // certificate is matched while it runs.
      if (!checkPeerFor(address_.host)) {
        return dialFailed(Kind::Failed, "cannot set up the host name check");
      }
      ws_->next_layer().async_handshake(ssl::stream_base::client,
                                        [self = self()](beast::error_code e) { self->onTls(e); });
    } else {
      upgrade();
    }
  }

  // Sends the host name as SNI and has the handshake check that the
  // certificate names it (an IP address: that it names the address).
  bool checkPeerFor(const std::string& host) {
    SSL* ssl = ws_->next_layer().native_handle();
    beast::error_code not_ip;
    net::ip::make_address(host, not_ip);
    if (!not_ip) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
           SSL_set1_host(ssl, host.c_str()) == 1;
  }

  void onTls(beast::error_code ec) {
    if (ec || torn_down_) {
      std::string detail = "TLS handshake failed: " + ec.message();
      // The error code says little more than that verification failed; the verdict names the
      // cause, such as an expired certificate.
      const long verdict = SSL_get_verify_result(ws_->next_layer().native_handle());
      if (verdict != X509_V_OK)
        detail += std::string(" (") + X509_verify_cert_error_string(verdict) + ")";
      return dialFailed(Kind::Failed, detail);
    }
    upgrade();
  }

  void upgrade() {
    // The reply is written into response_ while the handshake runs, so it has to be a member and
    // not a local. onUpgraded takes the HTTP status from it.
    ws_->async_handshake(response_, address_.host_header, address_.target,
                         [self = self()](beast::error_code e) { self->onUpgraded(e); });
  }

  void onUpgraded(beast::error_code ec) {
    if (ec == websocket::error::upgrade_declined && !torn_down_) {
      return dialFailed(Kind::Refused, "the server declined the upgrade (HTTP " +
                                           std::to_string(response_.result_int()) + ")");
    }
    if (ec || torn_down_) return dialFailed(Kind::Failed, "upgrade failed: " + ec.message());
    // Ends the time limit of the dial. From here the stream's own time-outs apply, and timer_ is
    // free for startClose.
    timer_.cancel();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = options_.handshake_timeout;  // bounds the closing handshake
    t.idle_timeout = options_.idle_timeout;
    // Beast pings the peer when half the idle time has passed in silence, so a quiet but live peer
    // stays connected and a dead one runs into the time-out.
    t.keep_alive_pings = true;
    ws_->set_option(t);
    // Set before the dial is settled, so that a close from then on does the closing handshake and
    // not a bare teardown.
    open_ = true;
    settleDial(nullptr);
    readNext();
  }

  // ---- reading ----

  void readNext() {
    reading_ = true;
    ws_->async_read(buffer_,
                    [self = self()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    reading_ = false;
    if (ec) {
      end(readEnd(ec));
      return teardown();
    }
    WebSocketMessage message;
    message.kind = ws_->got_text() ? WebSocketMessage::Kind::Text : WebSocketMessage::Kind::Binary;
    message.data = beast::buffers_to_string(buffer_.data());
    // async_read appends to the buffer; without this the next message would begin with the bytes
    // of this one.
    buffer_.consume(buffer_.size());
    // When deliver returns false no read is left pending, which holds the peer back until resume.
    if (deliver(std::move(message))) readNext();
  }

  WebSocketError readEnd(beast::error_code ec) const {
    if (ec == websocket::error::closed) {
      const websocket::close_reason& r = ws_->reason();
      std::string detail = "closed by the peer (" + std::to_string(r.code);
      // Code 1000 with the reason "bye" gives "closed by the peer (1000 bye)"; without a reason it
      // is "(1000)".
      if (!r.reason.empty()) detail += " " + std::string(r.reason.data(), r.reason.size());
      return error(Kind::Closed, detail + ")");
    }
    if (ec == beast::error::timeout) {
      return error(Kind::TimedOut, "nothing received for " + describe(options_.idle_timeout));
    }
    return error(Kind::Failed, "connection lost: " + ec.message());
  }

  // ---- writing and closing ----

  void writeNext() {
    if (queue_.empty()) {
      writing_ = false;
      if (close_wanted_) startClose();
      return;
    }
    writing_ = true;
    const WebSocketMessage& m = queue_.front()->message;
    ws_->text(m.kind == WebSocketMessage::Kind::Text);
    write_timer_.expires_after(options_.write_timeout);
    write_timer_.async_wait([self = self()](beast::error_code ec) {
      if (ec) return;
      // The reason is recorded before teardown aborts the write, so onWritten fails the message
      // with the time-out and not with the abort.
      self->end(self->error(Kind::TimedOut,
                            "a write took longer than " + describe(self->options_.write_timeout)));
      self->teardown();
    });
    // net::buffer does not own the bytes; the queue's front entry keeps them alive until
    // onWritten.
    ws_->async_write(net::buffer(m.data),
                     [self = self()](beast::error_code ec, std::size_t) { self->onWritten(ec); });
  }

  void onWritten(beast::error_code ec) {
    write_timer_.cancel();
    std::shared_ptr<Outgoing> done = std::move(queue_.front());
    queue_.pop_front();
    if (ec) {
      // After a teardown the reason is already recorded, and ec only tells of the aborted write.
      if (!torn_down_) end(error(Kind::Failed, "write failed: " + ec.message()));
      done->written.set_exception(std::make_exception_ptr(endError()));
      teardown();
    } else {
      done->written.set_value();
    }
    writeNext();
  }

  void startClose() {
    // A close can be reached from closeGracefully and from writeNext, but its handshake may start
    // only once.
    if (closing_ || torn_down_) return;
    closing_ = true;
    timer_.expires_after(options_.handshake_timeout);
    timer_.async_wait([self = self()](beast::error_code ec) {
      if (!ec) self->teardown();
    });
    // The result does not matter: done or failed, the socket is closed next. If the peer does not
    // answer, the timer above leads to the same teardown.
    ws_->async_close(websocket::close_code::normal,
                     [self = self()](beast::error_code) { self->teardown(); });
  }

  std::optional<ssl::context> tls_;  // before the stream, which refers to it
  tcp::resolver resolver_;
  std::optional<websocket::stream<Next>> ws_;
  net::steady_timer timer_;        // the dial, then the closing handshake
  net::steady_timer write_timer_;  // the message being written
  beast::flat_buffer buffer_;
  websocket::response_type response_;
  std::deque<std::shared_ptr<Outgoing>> queue_;  // the front is being written
  bool open_ = false;
  bool reading_ = false;
  bool writing_ = false;
  // Asked for, perhaps still waiting for the queue to drain; closing_ says that the handshake has
  // begun.
  bool close_wanted_ = false;
  bool closing_ = false;
  bool torn_down_ = false;
  bool timed_out_ = false;
};

}  // namespace

// The choice between TLS and plain is made once, here, and fixes the stream type. For a secure
// address this can throw a WebSocketError when the authorities cannot be read.
std::shared_ptr<Link> MakeLink(net::io_context& ioc, const WebSocketAddress& address,
                               const WebSocketOptions& options) {
  if (address.secure) return std::make_shared<Session<true>>(ioc, address, options);
  return std::make_shared<Session<false>>(ioc, address, options);
}

}  // namespace orvi::channels
