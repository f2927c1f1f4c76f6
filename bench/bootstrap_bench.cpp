// GET /api/bootstrap at 1,000, 10,000 and 100,000 tasks beside the store
// reads behind it (the same records read through the store, run in turn
// with it: x_store), and the heap the reply needs at its peak beside the
// size of the reply (x_reply). Then the assistant command route at the same
// sizes, its back end a chat API on loopback that answers at once. The chat
// API times its own side of each turn (from taking up the connection to
// closing it: reading the prompt, answering), and the route's own time is
// the whole request less that turn (reading the board, the prompt and
// sending it, storing both messages, the answer with the fresh lists),
// beside the 150 ms it should stay under at 10,000 tasks, and the processor
// time of the thread that ran it (route_cpu_ms: on a loaded machine, the
// part of the wall time that is the route's own work). Each is measured on
// a board unchanged since the last answer (the board's texts are then those
// kept) and on one with a task changed before every request (they are
// written anew).
//
// ORVI_BENCH_TASKS=<n> runs one size only; ORVI_BENCH_REPLIES=<folder>
// writes the replies there (bootstrap-<n>.json, command-<n>.json), for
// comparing the answers of two builds.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "fakes/fake_chat_server.h"
#include "server/bootstrap.h"
#include "server/listener.h"
#include "server/request.h"
#include "server/server.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/board.h"
#include "support/heap.h"
#include "support/load.h"
#include "support/table.h"

namespace {

namespace bench = orvi::bench;
namespace server = orvi::server;
namespace store = orvi::store;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The processor time of the calling thread: on a loaded machine, what the
// route itself spent beside the wall time it took.
double threadCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct World {
  std::unique_ptr<store::Store> db;
  std::unique_ptr<server::Server> service;
  server::HttpHandler handler;
  std::unique_ptr<server::HttpServer> http;
  std::jthread serving;
  int port = 0;

  World(const std::string& dir, int tasks, const std::string& chat_api) {
    db = store::Store::Open(dir + "/data/orvi.db", dir + "/mounts", "");
    bench::FillBoard(*db, tasks);
    store::UpdateSettings(*db, {{"ai_provider", "openai_compat"},
                                {"api_base_url", chat_api},
                                {"api_key", "sk-bench"},
                                {"api_model", "bench"}});
    service = server::Server::New(*db, nullptr, nullptr, "bench");
    handler = service->Handler();
    http = std::make_unique<server::HttpServer>(service->Handler());
    port = http->Bind("127.0.0.1", 0);
    serving = std::jthread([h = http.get()] { h->Serve(); });
  }
  ~World() {
    http->Stop();
    serving.join();
  }
};

// What one request handled in this process left: its reply and the heap it
// took at its peak above what was in use before.
struct InProcess {
  std::size_t reply_bytes = 0;
  std::size_t peak_bytes = 0;
  std::string reply;
};

InProcess handleHere(World& w, const std::string& method, const std::string& target,
                     const std::string& body) {
  httplib::Request raw;
  raw.method = method;
  raw.path = target;
  raw.target = target;
  raw.remote_addr = "127.0.0.1";
  raw.headers.emplace("Host", "127.0.0.1:3789");
  server::BodyFraming framing;
  server::Request::ContentReader reader;
  if (!body.empty()) {
    raw.headers.emplace("Content-Type", "application/json");
    framing.content_length = body.size();
    reader = [&body](const auto& receiver) { return receiver(body.data(), body.size()); };
  }
  InProcess out;
  server::Response res;
  const std::ptrdiff_t before = bench::HeapInUse();
  bench::ResetHeapPeak();
  {
    server::Request req(raw, framing, std::move(reader), nullptr);
    w.handler(req, res);
  }
  out.peak_bytes = static_cast<std::size_t>(bench::HeapPeak() - before);
  if (res.status != 200)
    throw std::runtime_error(target + " answered " + std::to_string(res.status));
  out.reply = std::move(res.body);
  if (res.content_provider_) {
    // A reply sent from its parts as they are: gathered here, as the
    // connection would send them.
    httplib::DataSink sink;
    sink.write = [&out](const char* data, std::size_t size) {
      out.reply.append(data, size);
      return true;
    };
    while (out.reply.size() < res.content_length_) {
      if (!res.content_provider_(out.reply.size(), res.content_length_ - out.reply.size(), sink))
        throw std::runtime_error(target + " could not be sent whole");
    }
  }
  out.reply_bytes = out.reply.size();
  return out;
}

// Changes one task, as the workbench or another program would between two
// requests: the board's kept texts must then be written anew.
void changeBoard(World& w, int round) {
  store::Store::Conn conn = w.db->Lock();
  SQLite::Statement q(conn.db(),
                      "UPDATE tasks SET note = ? WHERE rowid = (SELECT MIN(rowid) FROM tasks)");
  q.bind(1, "changed " + std::to_string(round));
  q.exec();
}

// The two states of the board a request may find: as the last answer left
// it, or changed since.
constexpr const char* kBoardStates[] = {"unchanged", "changed"};

int runsFor(int tasks) {
  return tasks >= 100000 ? 5 : tasks >= 10000 ? 9 : 21;
}

std::vector<int> sizesToRun() {
  if (const char* only = std::getenv("ORVI_BENCH_TASKS")) return {std::atoi(only)};
  return {1000, 10000, 100000};
}

void keepReply(const std::string& name, int tasks, const std::string& reply) {
  const char* folder = std::getenv("ORVI_BENCH_REPLIES");
  if (folder == nullptr) return;
  std::ofstream(std::string(folder) + "/" + name + "-" + std::to_string(tasks) + ".json",
                std::ios::binary)
      << reply;
}

}  // namespace

int main() {
  bench::ScratchDir root;
  bench::UsePrivateHome(root.path());
  const std::vector<int> sizes = sizesToRun();

  bench::Table boot(
      "GET /api/bootstrap beside the store reads behind it, on a board unchanged "
      "since the last answer and on one changed since (medians, in turn)",
      {"tasks", "board", "reply_ms", "store_ms", "x_store", "reply_MiB", "peak_MiB", "x_reply"});
  orvi::testing::FakeChatServer chat;
  const std::string chat_api = chat.BaseUrl();
  bench::Table command(
      "POST /api/assistant/command, its chat API answering at once on loopback: the route's own "
      "time (the whole less the chat API's side of the turn) beside 150 ms, on a board unchanged "
      "since the last answer and on one changed since (medians)",
      {"tasks", "board", "whole_ms", "turn_ms", "route_ms", "target_ms", "route_cpu_ms",
       "reply_MiB", "peak_MiB", "x_reply"});
  std::size_t turns = 0;
  for (int tasks : sizes) {
    World w(root.path() + "/w" + std::to_string(tasks), tasks, chat_api);
    bench::Client client(w.port, "/api/bootstrap");
    client.Get();
    int changes = 0;
    for (const bool changed : {false, true}) {
      std::vector<double> reply_ms, store_ms, ratios;
      for (int r = 0; r < runsFor(tasks); ++r) {
        if (changed) changeBoard(w, ++changes);
        auto start = Clock::now();
        if (client.Get() != 200) throw std::runtime_error("bootstrap failed");
        reply_ms.push_back(msSince(start));
        // The store reads on a board changed as well, so that neither side
        // finds the other's counts kept.
        if (changed) changeBoard(w, ++changes);
        start = Clock::now();
        const server::BootstrapSources sources = server::ReadBootstrapSources(*w.db);
        store_ms.push_back(msSince(start));
        ratios.push_back(reply_ms.back() / store_ms.back());
      }
      if (changed) changeBoard(w, ++changes);
      const InProcess mem = handleHere(w, "GET", "/api/bootstrap", "");
      keepReply("bootstrap", tasks, mem.reply);
      boot.Row({std::to_string(tasks), kBoardStates[changed],
                bench::Fixed(bench::Median(reply_ms), 1), bench::Fixed(bench::Median(store_ms), 1),
                bench::Fixed(bench::Median(ratios)), bench::Fixed(mem.reply_bytes / 1048576.0),
                bench::Fixed(mem.peak_bytes / 1048576.0),
                bench::Fixed(static_cast<double>(mem.peak_bytes) / mem.reply_bytes)});
    }

    const std::string body = R"({"message":"把周报整理放到明天","inputMode":"text"})";
    // Each command is one turn on a connection of its own; the peer has
    // closed the one before when its time is read.
    orvi::testing::LoopbackServer& peer = chat.loopback();
    const auto awaitTurn = [&] {
      if (!peer.WaitForServed(++turns)) throw std::runtime_error("no turn was served");
    };
    InProcess last = handleHere(w, "POST", "/api/assistant/command", body);
    awaitTurn();
    keepReply("command", tasks, last.reply);
    for (const bool changed : {false, true}) {
      std::vector<double> whole_ms, turn_ms, route_ms, cpu_ms;
      for (int r = 0; r < std::min(runsFor(tasks), 7); ++r) {
        if (changed) changeBoard(w, ++changes);
        const auto turn_before = peer.ServedTime();
        const auto start = Clock::now();
        const double cpu_start = threadCpuMs();
        last = handleHere(w, "POST", "/api/assistant/command", body);
        cpu_ms.push_back(threadCpuMs() - cpu_start);
        whole_ms.push_back(msSince(start));
        awaitTurn();
        turn_ms.push_back(
            std::chrono::duration<double, std::milli>(peer.ServedTime() - turn_before).count());
        route_ms.push_back(whole_ms.back() - turn_ms.back());
      }
      command.Row(
          {std::to_string(tasks), kBoardStates[changed], bench::Fixed(bench::Median(whole_ms), 1),
           bench::Fixed(bench::Median(turn_ms), 1), bench::Fixed(bench::Median(route_ms), 1),
           tasks == 10000 ? "150" : "-", bench::Fixed(bench::Median(cpu_ms), 1),
           bench::Fixed(last.reply_bytes / 1048576.0), bench::Fixed(last.peak_bytes / 1048576.0),
           bench::Fixed(static_cast<double>(last.peak_bytes) / last.reply_bytes)});
    }
  }
  boot.Print();
  command.Print();
  return 0;
}
