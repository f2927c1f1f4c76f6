#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/programs.h"
#include "base/version.h"
#include "command_support.h"
#include "config/paths.h"
#include "host/service_host.h"
#include "service_program.h"

namespace orvi::cli {

namespace {

// How long open requests may run on once a signal asked the service to end.
constexpr auto kShutdownGrace = std::chrono::seconds(3);

// Ends the process without static destructors: other threads (connections,
// the agent worker) may still be running.
[[noreturn]] void exitNow(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Set by the serving thread once it has closed up, so the waiter knows not to
// cut open requests short.
struct ServeDone {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> stopping{false};
};

// The whole service in the foreground until a signal ends it.
int runServe(const config::Paths& paths, const std::vector<std::string>& args) {
  // Before any thread starts, so that every thread inherits the block and the
  // signals reach only the waiter below.
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string host;
  int port = 0;
  FlagSet flags("serve");
  addAddressFlags(flags, &host, &port);
  FlagParse parsed = flags.Parse(args);
  if (!parsed.ok()) return *parsed.exit_status;

  std::unique_ptr<store::Store> store = openStoreOrReport(paths, "初始化 SQLite 失败: ");
  if (store == nullptr) return 1;

  host::ServiceHost service(*store, paths, {host, port}, kVersion);
  ServeDone serve_done;

  std::jthread waiter([&service, &serve_done, signals] {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) return;
    serve_done.stopping = true;
    service.Stop();
    std::unique_lock lock(serve_done.mu);
    if (!serve_done.cv.wait_for(lock, kShutdownGrace, [&] { return serve_done.done; })) {
      // Requests still running after the grace: end without them. SQLite keeps
      // every committed transaction; an unfinished one is rolled back on the
      // next open.
      exitNow(0);
    }
  });

  std::cout << service.Banner() << std::flush;

  try {
    service.Listen();
    service.Serve();
  } catch (const std::exception& e) {
    // A signal that came before the listener was up ends the service as usual.
    if (!serve_done.stopping) {
      std::cerr << "服务启动失败: " << e.what() << "\n";
      exitNow(1);
    }
  }

  service.Close();
  store->Close();
  {
    std::lock_guard lock(serve_done.mu);
    serve_done.done = true;
  }
  serve_done.cv.notify_all();
  exitNow(0);
}

}  // namespace

int ServiceMain(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "serve") {
    // Background control finds the service by that word.
    std::cerr << "用法: orvi serve [--host 127.0.0.1] [--port 3789]\n";
    return 2;
  }
  // Shown by ps, top and pgrep (and inherited by every thread) as the command
  // that was started.
  ::prctl(PR_SET_NAME, kCommandLineProgram);
  const std::optional<config::Paths> paths = resolvePathsOrReport();
  if (!paths) return 1;
  return runServe(*paths, std::vector<std::string>(argv + 2, argv + argc));
}

}  // namespace orvi::cli
