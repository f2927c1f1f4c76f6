#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mcpapps/feishu_app.h"
#include "mcpapps/server_command.h"

namespace orvi::base {
class LineReader;
}
namespace orvi::store {
class Store;
}

namespace orvi::mcpapps {

// The Feishu/Lark user sign-in of the built-in Feishu app: the server's
// "login" subcommand runs as a child process, its output is followed for the
// address the owner opens in a browser, and its end is recorded. One sign-in
// runs at a time; a new one or a cancel ends the one before. Each sign-in has
// a worker thread and an output reader, which change the shared state only
// under its lock and only while their generation is current.
// Thread-safe.

// The state as the status record shows it.
struct SignInState {
  std::uint64_t Gen = 0;
  bool Running = false;
  // "idle", "starting", "waiting_browser", "authorized", "error", or "" before
  // the first sign-in of the process.
  std::string Status;
  std::string AuthURL;
  int Port = 0;  // 0 until a sign-in starts
  std::string LastError;
};

// Time limits (tests shorten them).
struct SignInLimits {
  // The whole sign-in, the owner's visit to the browser included.
  std::chrono::milliseconds total{std::chrono::seconds(180)};
  // Saving and probing the app again after a successful sign-in.
  std::chrono::milliseconds resave{std::chrono::seconds(35)};
  // How long the output is still read once the child has ended and its
  // process group was killed (something that left the group may hold it).
  std::chrono::milliseconds drain{std::chrono::seconds(2)};
};

// The longest output line that is looked at; a longer one is dropped.
inline constexpr std::size_t kMaxSignInLine = 256 * 1024;
// How many of the last output lines are kept for an error text.
inline constexpr std::size_t kKeptSignInLines = 31;

struct SignInRequest {
  ServerCommand Command;  // the server command (found, not necessarily available)
  FeishuAppCredentials Creds;
  std::string Permission;
  int Port = 3000;
};

// The login arguments: the command's own, then "login", "-a", id, "-s",
// secret, "-p", port, and for Lark "-d" with its open platform.
std::vector<std::string> LoginArgs(const SignInRequest& request);

// The sign-in address in an output line: an https address on the open
// platform or accounts host of Feishu or Lark whose path begins with
// "open-apis/authen", "authen" or "oauth", up to the first blank, quote, "<"
// or ">".
std::optional<std::string> FindSignInURL(std::string_view line);

// "http://localhost:<port>/callback".
std::string CallbackURL(int port);

// How a failed sign-in ended, for its error text.
struct SignInFailure {
  bool TimedOut = false;
  std::string Output;      // the kept lines (masked) joined by " | "
  std::string ChildError;  // e.g. "exit status 1"
  int Port = 0;
};

// The error text of a failed sign-in. Clears the isolated npm cache when the
// output names a damaged one.
std::string SignInFailureText(const SignInFailure& failure);

// How long a sign-out may take.
inline constexpr std::chrono::milliseconds kSignOutLimit = std::chrono::seconds(15);

// Ends the server's stored sign-in: the command with "logout", and "-a" with
// the channel's app id when the channel has both an id and a secret. Waits
// for it up to `limit` (then its process group is killed); its output and
// outcome are not looked at.
void RunFeishuLogout(const ServerCommand& command,
                     const std::optional<FeishuAppCredentials>& channel,
                     std::chrono::milliseconds limit = kSignOutLimit);

class FeishuSignIn {
 public:
  explicit FeishuSignIn(SignInLimits limits = {});
  // Ends a running sign-in (its child's process group is killed) and waits
  // for its threads.
  ~FeishuSignIn();
  FeishuSignIn(const FeishuSignIn&) = delete;
  FeishuSignIn& operator=(const FeishuSignIn&) = delete;

  // Ends the running sign-in, if any, and starts a new one in the background;
  // returns at once. After a success the worker stores the sign-in settings,
  // saves the app again with "--oauth" and calls `on_authorized` (on its own
  // thread). `store` must outlive this object.
  void Start(store::Store& store, SignInRequest request, std::function<void()> on_authorized);

  // Ends the running sign-in (its generation is raised, its child killed):
  // "idle", not running, no address or error.
  void Cancel();

  // After a sign-out: "idle", not running, no address or error. The
  // generation stays, so a sign-in still running records its own end.
  void SignedOut();

  SignInState State() const;

 private:
  struct Run;

  void work(const std::shared_ptr<Run>& run, std::stop_token stop);
  void readOutput(const std::shared_ptr<Run>& run, base::LineReader& lines, std::stop_token stop);
  void succeed(const std::shared_ptr<Run>& run, std::stop_token stop);
  // Runs `change` under the lock when the run's generation is current.
  bool ifCurrent(const Run& run, const std::function<void(SignInState&)>& change);

  const SignInLimits limits_;
  mutable std::mutex mu_;
  SignInState state_;
  std::stop_source cancel_;  // of the running sign-in's worker

  std::mutex workers_mu_;
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers_;
};

}  // namespace orvi::mcpapps
