// GET /api/health at 100, 1,000, 10,000 and 100,000 tasks, from 1 and from
// 16 keep-alive connections, each beside two yardsticks run in turn with it:
// the same service at 100 tasks (x_100: how much the size of the board
// costs) and the floor of our HTTP stack, a handler on the same server that
// answers the same bytes from memory (x_floor). Then 16 connections against
// 1 (x_16vs1 above 1 means more clients get more answers).

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/listener.h"
#include "server/server.h"
#include "store/store.h"
#include "support/board.h"
#include "support/load.h"
#include "support/table.h"

namespace {

namespace bench = orvi::bench;
namespace server = orvi::server;
namespace store = orvi::store;

constexpr std::chrono::milliseconds kPhase{300};
constexpr int kRounds = 5;

// A server on loopback, serving until it goes.
struct Serving {
  std::unique_ptr<server::HttpServer> http;
  std::jthread thread;
  int port = 0;

  explicit Serving(server::HttpHandler handler)
      : http(std::make_unique<server::HttpServer>(std::move(handler))) {
    port = http->Bind("127.0.0.1", 0);
    thread = std::jthread([h = http.get()] { h->Serve(); });
  }
  ~Serving() {
    http->Stop();
    thread.join();
  }
};

// The service over a board of `tasks` tasks, and the floor server answering
// what the service answered to its first health request.
struct World {
  std::unique_ptr<store::Store> db;
  std::unique_ptr<server::Server> service;
  std::unique_ptr<Serving> serving;
  std::unique_ptr<Serving> floor;

  World(const std::string& dir, int tasks) {
    db = store::Store::Open(dir + "/data/orvi.db", dir + "/mounts", "");
    bench::FillBoard(*db, tasks);
    service = server::Server::New(*db, nullptr, nullptr, "bench");
    serving = std::make_unique<Serving>(service->Handler());
    bench::Client probe(serving->port, "/api/health");
    probe.Get();
    const std::string body = probe.body();
    floor = std::make_unique<Serving>([body](server::Request&, server::Response& res) {
      res.status = 200;
      res.set_header("Cache-Control", "no-store");
      res.set_content(body, "application/json; charset=utf-8");
    });
  }
};

}  // namespace

int main() {
  bench::ScratchDir root;
  bench::UsePrivateHome(root.path());
  const std::vector<int> sizes = {100, 1000, 10000, 100000};
  std::map<int, std::unique_ptr<World>> worlds;
  for (int tasks : sizes) {
    worlds[tasks] = std::make_unique<World>(root.path() + "/w" + std::to_string(tasks), tasks);
  }
  const World& small = *worlds.at(100);

  bench::Table table("GET /api/health beside the same service at 100 tasks and the HTTP floor",
                     {"tasks", "conns", "req/s", "p50_us", "p99_us", "req/s_100", "x_100",
                      "floor_req/s", "x_floor"});
  for (int conns : {1, 16}) {
    for (int tasks : sizes) {
      const World& w = *worlds.at(tasks);
      const std::vector<bench::Load> runs =
          bench::ComparePhases({{w.serving->port, "/api/health"},
                                {small.serving->port, "/api/health"},
                                {w.floor->port, "/api/health"}},
                               conns, kPhase, kRounds);
      const bench::Load& ours = runs[0];
      table.Row({std::to_string(tasks), std::to_string(conns), bench::Fixed(ours.PerSecond(), 0),
                 bench::Fixed(ours.LatencyUs(0.5), 0), bench::Fixed(ours.LatencyUs(0.99), 0),
                 bench::Fixed(runs[1].PerSecond(), 0),
                 bench::Fixed(runs[1].PerSecond() / ours.PerSecond()),
                 bench::Fixed(runs[2].PerSecond(), 0),
                 bench::Fixed(runs[2].PerSecond() / ours.PerSecond())});
    }
  }
  table.Print();

  bench::Table scaling("GET /api/health from 16 connections beside 1 (run in turn)",
                       {"tasks", "req/s_1", "req/s_16", "x_16vs1"});
  for (int tasks : sizes) {
    const World& w = *worlds.at(tasks);
    std::vector<double> one, sixteen;
    for (int r = 0; r < kRounds; ++r) {
      one.push_back(bench::RunLoad(w.serving->port, "/api/health", 1, kPhase).PerSecond());
      sixteen.push_back(bench::RunLoad(w.serving->port, "/api/health", 16, kPhase).PerSecond());
    }
    const double a = bench::Median(one);
    const double b = bench::Median(sixteen);
    scaling.Row(
        {std::to_string(tasks), bench::Fixed(a, 0), bench::Fixed(b, 0), bench::Fixed(b / a)});
  }
  scaling.Print();
  return 0;
}
