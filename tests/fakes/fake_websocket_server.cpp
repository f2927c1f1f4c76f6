/*
 * Runs a scripted WebSocket server on the loopback address, plain or over TLS, for tests to
 * connect to. A single network thread runs the accept loop and the connections' handlers. Requests
 * from a test's thread are posted to that thread and carried out one after another, while received
 * frames travel back through a queue under the connection's mutex. State holds what the server and
 * its connections share, and the connections own it jointly with the server. The destructor closes
 * the acceptor and cuts the live connections on the network thread, then joins it.
 */
#include "fakes/fake_websocket_server.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

namespace orvi::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// The part of a connection the server cuts when it goes.
class Cuttable {
 public:
  virtual ~Cuttable() = default;
  virtual void cut() = 0;  // network thread
};

}  // namespace

// tls, scheme and port are set in the constructors before the thread starts and just read
// afterwards, so they need no lock. mu guards script, accepted and upgrades while the thread runs.
// Both accepted and upgrades are announced through changed, so a waiter must test its own
// condition after waking.
struct FakeWebSocketServer::State {
  // One thread runs this, so handlers never overlap. That is why a connection's network-side
  // fields have no mutex.
  net::io_context ioc{1};
  // Keeps run() from returning when nothing is pending, so the destructor's posted cleanup still
  // finds a running thread.
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  tcp::acceptor acceptor{ioc};
  std::optional<ssl::context> tls;
  std::string scheme = "ws";
  int port = 0;

  std::mutex mu;
  std::condition_variable changed;
  WsScript script;
  std::deque<std::shared_ptr<Peer>> accepted;
  std::size_t upgrades = 0;
  // Weak, so that a finished connection can be freed while its entry is still here.
  std::vector<std::weak_ptr<Cuttable>> live;  // network thread only

  std::thread thread;
};

namespace {

using State = FakeWebSocketServer::State;

// One connection, from TLS handshake through HTTP request and upgrade to the frame loop. Pending
// handlers hold a shared pointer to it, which keeps it alive until the last one has run.
// shared_from_this needs an existing shared_ptr, so the work begins in start() and not in the
// constructor.
template <bool kSecure>
class Conn final : public FakeWebSocketServer::Peer,
                   public Cuttable,
                   public std::enable_shared_from_this<Conn<kSecure>> {
  using Stream =
      std::conditional_t<kSecure, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  // One queued request from a test. data is the message, the ping payload or the close reason;
  // code is used by Close alone.
  struct Action {
    enum class Kind { Text, Binary, Ping, Close, Drop } kind;
    std::string data;
    int code = 0;
  };

 public:
  Conn(std::shared_ptr<State> state, tcp::socket socket)
      : state_(std::move(state)), timer_(state_->ioc) {
    if constexpr (kSecure) {
      // Needs state_->tls to be filled, which the certificate constructor does before it accepts
      // anything.
      ws_.emplace(std::move(socket), *state_->tls);
    } else {
      ws_.emplace(std::move(socket));
    }
  }

  // ---- the test's threads ----

  std::string Target() const override { return std::string(request_.target()); }
  // Reads request_ without a lock: it is complete before the connection enters accepted, and
  // taking the peer out under the same mutex makes it visible here. A missing header and an empty
  // one both give "".
  std::string Header(const std::string& name) const override {
    auto it = request_.find(name);
    return it == request_.end() ? "" : std::string(it->value());
  }
  std::string ServerName() const override { return server_name_; }

  void SendText(std::string text) override { act({Action::Kind::Text, std::move(text)}); }
  void SendBinary(std::string data) override { act({Action::Kind::Binary, std::move(data)}); }
  void Ping(std::string payload) override { act({Action::Kind::Ping, std::move(payload)}); }
  void Close(int code, std::string reason) override {
    act({Action::Kind::Close, std::move(reason), code});
  }
  void Drop() override { act({Action::Kind::Drop, ""}); }

  std::optional<WsFrame> Next(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    // Frames that arrived before the end are still handed out after it. nullopt therefore means a
    // timeout, or an ended connection with an empty queue; WaitEnded tells them apart.
    changed_.wait_for(lock, timeout, [&] { return !frames_.empty() || ended_; });
    if (frames_.empty()) return std::nullopt;
    WsFrame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }

  bool WaitEnded(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
  }

  // ---- the network thread ----

  void start() {
    if constexpr (kSecure) {
      ws_->next_layer().async_handshake(
          ssl::stream_base::server, [self = self()](beast::error_code ec) {
            // A client that rejects the certificate ends here and never reaches NextPeer.
            if (ec) return self->finish();
            const char* name = SSL_get_servername(self->ws_->next_layer().native_handle(),
                                                  TLSEXT_NAMETYPE_host_name);
            // Null when the client sent no server name, and ServerName() then stays empty.
            if (name != nullptr) self->server_name_ = name;
            self->readRequest();
          });
    } else {
      readRequest();
    }
  }

  void cut() override {
    // Cancelling the timer and closing the socket makes pending operations complete, and with them
    // go the references that keep the connection alive. No close frame is sent, so the client sees
    // a broken connection.
    timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
    finish();
  }

 private:
  std::shared_ptr<Conn> self() { return this->shared_from_this(); }

  void act(Action a) {
    // Hands the action to the network thread, which owns actions_ and acting_. If an action is in
    // flight, its completion picks up the next, so writes do not overlap and keep their order.
    net::post(state_->ioc, [self = self(), a = std::move(a)]() mutable {
      self->actions_.push_back(std::move(a));
      if (!self->acting_) self->nextAction();
    });
  }

  void readRequest() {
    http::async_read(ws_->next_layer(), buffer_, request_,
                     [self = self()](beast::error_code ec, std::size_t) {
                       if (ec) return self->finish();
                       self->onRequest();
                     });
  }

  void onRequest() {
    // An ordinary HTTP request is answered with 400 and is not counted as an upgrade.
    if (!websocket::is_upgrade(request_)) return refuse(400);
    {
      std::lock_guard lock(state_->mu);
      // Counted before the script decides, so refused and delayed handshakes are included. Copying
      // the script here fixes this connection's behaviour; a later SetScript does not alter it.
      ++state_->upgrades;
      script_ = state_->script;
    }
    state_->changed.notify_all();
    if (script_.refuse_status != 0) return refuse(script_.refuse_status);
    timer_.expires_after(script_.accept_delay);
    timer_.async_wait([self = self()](beast::error_code ec) {
      if (ec) return self->finish();
      self->accept();
    });
  }

  void refuse(int status) {
    // The write refers to the response until it completes, so the handler holds it by shared
    // pointer. The connection is cut after the write whether or not it succeeded.
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(status), request_.version());
    res->set(http::field::content_type, "text/plain");
    res->body() = "refused";
    res->prepare_payload();
    res->keep_alive(false);
    http::async_write(ws_->next_layer(), *res,
                      [self = self(), res](beast::error_code, std::size_t) { self->cut(); });
  }

  void accept() {
    // Captures this and not self: the callback is stored in ws_, and a shared pointer there would
    // make the connection own itself. Beast calls it during reads, so with script_.read off no
    // pings or pongs are recorded.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close) return;  // recorded when the read ends
      record({kind == websocket::frame_type::ping ? WsFrame::Kind::Ping : WsFrame::Kind::Pong,
              std::string(payload)});
    });
    ws_->async_accept(request_, [self = self()](beast::error_code ec) {
      if (ec) return self->finish();
      {
        std::lock_guard lock(self->state_->mu);
        // Added after the upgrade succeeded, so NextPeer does not return refused or half-open
        // connections.
        self->state_->accepted.push_back(self);
      }
      self->state_->changed.notify_all();
      // The greeting goes ahead of anything the test sends: a test may already hold the peer, but
      // its actions are posted and cannot run before this handler returns.
      for (const std::string& text : self->script_.greeting) {
        self->actions_.push_back({Action::Kind::Text, text});
      }
      if (!self->acting_) self->nextAction();
      // With reading off, a close by the client goes unnoticed, and the connection counts as ended
      // when cut() runs.
      if (self->script_.read) self->readFrame();
    });
  }

  void readFrame() {
    ws_->async_read(frame_buffer_, [self = self()](beast::error_code ec, std::size_t) {
      // A close handshake leaves a Close frame, such as code 1000 with reason "bye", queued before
      // finish() marks the end. Any other error ends the connection without such a frame.
      if (ec == websocket::error::closed) {
        const websocket::close_reason& r = self->ws_->reason();
        self->record({WsFrame::Kind::Close, std::string(r.reason.data(), r.reason.size()),
                      static_cast<int>(r.code)});
      }
      if (ec) return self->finish();
      self->record({self->ws_->got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary,
                    beast::buffers_to_string(self->frame_buffer_.data())});
      // async_read appends to the buffer. Without this, "ab" followed by "cd" would be recorded as
      // "ab" and "abcd".
      self->frame_buffer_.consume(self->frame_buffer_.size());
      self->readFrame();
    });
  }

  // Starts the oldest action and returns; its completion calls this again. An error stops the
  // chain, as does done_.
  void nextAction() {
    if (actions_.empty() || done_) {
      acting_ = false;
      return;
    }
    acting_ = true;
    Action a = std::move(actions_.front());
    actions_.pop_front();
    auto then = [self = self()](beast::error_code ec, std::size_t = 0) {
      if (ec) {
        self->acting_ = false;
        return;
      }
      self->nextAction();
    };
    switch (a.kind) {
      case Action::Kind::Text:
      case Action::Kind::Binary: {
        // The write does not copy its buffer, so the string is kept on the heap and held by the
        // handler until the write is over.
        auto data = std::make_shared<std::string>(std::move(a.data));
        // Sets the type of the next message, so it has to come before the write.
        ws_->text(a.kind == Action::Kind::Text);
        ws_->async_write(net::buffer(*data),
                         [then, data](beast::error_code ec, std::size_t n) { then(ec, n); });
        return;
      }
      case Action::Kind::Ping:
        ws_->async_ping(websocket::ping_data(a.data.c_str()),
                        [then](beast::error_code ec) { then(ec); });
        return;
      case Action::Kind::Close:
        // Nothing queued after a close is sent by this chain. With reading on, the read loop
        // reports the end; with it off, no read is there to do so, and the handler cuts the
        // connection itself.
        ws_->async_close(
            websocket::close_reason(static_cast<websocket::close_code>(a.code), a.data.c_str()),
            [self = self()](beast::error_code) {
              self->acting_ = false;
              if (!self->script_.read) self->cut();
            });
        return;
      case Action::Kind::Drop:
        acting_ = false;
        // Takes its turn in the queue, so messages queued earlier have been written before the
        // socket is closed.
        cut();
        return;
    }
  }

  void record(WsFrame frame) {
    {
      std::lock_guard lock(mu_);
      frames_.push_back(std::move(frame));
    }
    changed_.notify_all();
  }

  void finish() {
    // done_ stops further actions on the network thread, and ended_ tells the same to waiting test
    // threads under mu_. Several paths may lead here for one connection; repeating it changes
    // nothing.
    done_ = true;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    changed_.notify_all();
  }

  // First, so that it goes last: the socket belongs to its context.
  std::shared_ptr<State> state_;
  std::optional<websocket::stream<Stream>> ws_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  beast::flat_buffer frame_buffer_;
  std::string server_name_;
  WsScript script_;
  std::deque<Action> actions_;  // network thread only
  bool acting_ = false;
  bool done_ = false;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<WsFrame> frames_;
  bool ended_ = false;
};

// Accepts one connection and then arms itself again, so the loop goes on until the acceptor is
// closed. After start() the local pointer is dropped and the pending handlers keep the connection
// alive.
template <bool kSecure>
void acceptNext(const std::shared_ptr<State>& state) {
  state->acceptor.async_accept([state](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // the server is closing
    auto conn = std::make_shared<Conn<kSecure>>(state, std::move(socket));
    state->live.push_back(conn);
    conn->start();
    acceptNext<kSecure>(state);
  });
}

void listen(State& state) {
  // Port 0 lets the system pick a free port, so servers in parallel tests do not collide. The
  // number is known after bind and is read back below.
  const tcp::endpoint local(net::ip::make_address("127.0.0.1"), 0);
  state.acceptor.open(local.protocol());
  state.acceptor.set_option(tcp::acceptor::reuse_address(true));
  state.acceptor.bind(local);
  state.acceptor.listen();
  state.port = state.acceptor.local_endpoint().port();
}

}  // namespace

FakeWebSocketServer::FakeWebSocketServer() : state_(std::make_shared<State>()) {
  listen(*state_);
  acceptNext<false>(state_);
  // Started last, when the port is set and an accept is pending. The thread uses a raw pointer
  // because the destructor joins it while state_ is still held.
  state_->thread = std::thread([s = state_.get()] { s->ioc.run(); });
}

FakeWebSocketServer::FakeWebSocketServer(const TestCertificate& cert)
    : state_(std::make_shared<State>()) {
  state_->scheme = "wss";
  // The certificate is loaded before the first accept, and a failure throws while there is no
  // thread to join yet.
  state_->tls.emplace(ssl::context::tls_server);
  state_->tls->use_certificate_chain_file(cert.cert_file());
  state_->tls->use_private_key_file(cert.key_file(), ssl::context::pem);
  listen(*state_);
  acceptNext<true>(state_);
  state_->thread = std::thread([s = state_.get()] { s->ioc.run(); });
}

FakeWebSocketServer::~FakeWebSocketServer() {
  // Posted because live and the sockets belong to the network thread. The cuts also make the join
  // below possible: run() returns when the guard is gone and no operation is left pending.
  net::post(state_->ioc, [s = state_.get()] {
    beast::error_code ignored;
    s->acceptor.close(ignored);
    for (const std::weak_ptr<Cuttable>& w : s->live) {
      if (std::shared_ptr<Cuttable> c = w.lock()) c->cut();
    }
    s->live.clear();
  });
  state_->work.reset();
  state_->thread.join();
  // The connections hold the state; these are the state's hold on them.
  state_->accepted.clear();
}

void FakeWebSocketServer::SetScript(WsScript script) {
  // Applies to upgrade requests that arrive from now on.
  std::lock_guard lock(state_->mu);
  state_->script = std::move(script);
}

int FakeWebSocketServer::port() const {
  return state_->port;
}

std::string FakeWebSocketServer::Url(const std::string& target) const {
  return state_->scheme + "://127.0.0.1:" + std::to_string(state_->port) + target;
}

std::shared_ptr<FakeWebSocketServer::Peer> FakeWebSocketServer::NextPeer(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  if (!state_->changed.wait_for(lock, timeout, [&] { return !state_->accepted.empty(); })) {
    throw std::runtime_error("no WebSocket connection arrived in time");
  }
  // Removes the peer, so successive calls return connections in the order their upgrades
  // completed.
  std::shared_ptr<Peer> peer = std::move(state_->accepted.front());
  state_->accepted.pop_front();
  return peer;
}

std::size_t FakeWebSocketServer::Upgrades() const {
  std::lock_guard lock(state_->mu);
  return state_->upgrades;
}

bool FakeWebSocketServer::WaitUpgrades(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  // The count runs from the server's start and is never reset, so n is a total and not a number of
  // further upgrades.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->upgrades >= n; });
}

}  // namespace orvi::testing
