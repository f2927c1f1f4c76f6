// The local service over HTTP on loopback: GET /api/bootstrap with 1,000 and
// 10,000 tasks and GET /api/health, from 1 and 16 keep-alive connections,
// with requests per second and latency; beside them the store reads behind
// the bootstrap record alone and with the record built and encoded, so the
// ratios (x_store) show the cost of JSON and HTTP; and the resident memory
// of the process (service and client together) at idle and after the run.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "server/bootstrap.h"
#include "server/listener.h"
#include "server/reply.h"
#include "server/server.h"
#include "store/records.h"
#include "store/store.h"
#include "store/tasks.h"
#include "support/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace server = orvi::server;
namespace store = orvi::store;

std::string g_root;
double g_idle_rss_mib = 0;

double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// A service over a store holding `tasks` tasks, listening on loopback.
struct World {
  std::unique_ptr<store::Store> db;
  std::unique_ptr<server::Server> service;
  std::unique_ptr<server::HttpServer> http;
  std::jthread serving;
  int port = 0;
  double store_ms = 0;   // ReadBootstrapSources, median
  double record_ms = 0;  // the same, plus the record built and encoded

  ~World() {
    if (http) http->Stop();
    if (serving.joinable()) serving.join();
  }
};

double medianMs(const std::function<void()>& run) {
  std::vector<double> ms;
  for (int i = 0; i < 15; ++i) {
    const auto start = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void fill(store::Store& db, int tasks) {
  // One transaction: each task's own becomes a savepoint of it.
  store::Store::Txn txn = db.Begin();
  const char* quads[] = {"q1", "q2", "q3", "q4"};
  for (int i = static_cast<int>(store::ListTasks(db).size()); i < tasks; ++i) {
    store::Task task;
    task.Title = "Bench task " + std::to_string(i) + " with a title of usual length";
    task.Quad = quads[i % 4];
    task.Note = "A note that says a little about what is going on with this task.";
    store::CreateTask(db, "bench", "", task);
  }
  txn.Commit();
}

World& world(int tasks) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<World>> worlds;
  std::lock_guard lock(mu);
  auto& w = worlds[tasks];
  if (w) return *w;
  w = std::make_unique<World>();
  const std::string dir = g_root + "/w" + std::to_string(tasks);
  w->db = store::Store::Open(dir + "/data/orvi.db", dir + "/mounts", "");
  fill(*w->db, tasks);
  w->service = server::Server::New(*w->db, nullptr, nullptr, "bench");
  w->http = std::make_unique<server::HttpServer>(w->service->Handler());
  w->port = w->http->Bind("127.0.0.1", 0);
  server::HttpServer* http = w->http.get();
  w->serving = std::jthread([http] { http->Serve(); });
  store::Store& db = *w->db;
  w->store_ms = medianMs([&] { benchmark::DoNotOptimize(server::ReadBootstrapSources(db)); });
  w->record_ms = medianMs([&] {
    const server::BootstrapSources sources = server::ReadBootstrapSources(db);
    server::BootstrapExtras extras;
    extras.engine = orvi::base::Json::object();
    benchmark::DoNotOptimize(server::EncodeJSON(server::BootstrapRecord(sources, extras)));
  });
  if (g_idle_rss_mib == 0) g_idle_rss_mib = residentMiB();
  return *w;
}

// Requests `target` over one keep-alive connection per benchmark thread.
void runRequests(benchmark::State& state, int tasks, const std::string& target) {
  World& w = world(tasks);
  orvi::testing::HttpConnection conn(w.port);
  orvi::testing::HttpRequest request;
  request.target = target;
  std::vector<double> latency_ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    conn.Send(request);
    const orvi::testing::HttpReply reply = conn.ReadReply();
    latency_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (reply.status != 200) {
      state.SkipWithError(("status " + std::to_string(reply.status)).c_str());
      break;
    }
    bytes = reply.body.size();
  }
  if (latency_ms.empty()) return;
  std::sort(latency_ms.begin(), latency_ms.end());
  const auto at = [&](double q) {
    return latency_ms[std::min(latency_ms.size() - 1,
                               static_cast<std::size_t>(q * latency_ms.size()))];
  };
  using benchmark::Counter;
  state.counters["req/s"] = Counter(static_cast<double>(latency_ms.size()), Counter::kIsRate);
  state.counters["p50_ms"] = Counter(at(0.50), Counter::kAvgThreads);
  state.counters["p99_ms"] = Counter(at(0.99), Counter::kAvgThreads);
  state.counters["reply_KiB"] = Counter(bytes / 1024.0, Counter::kAvgThreads);
  if (target == "/api/bootstrap") {
    double sum = 0;
    for (double ms : latency_ms) sum += ms;
    const double mean = sum / latency_ms.size();
    state.counters["store_ms"] = Counter(w.store_ms, Counter::kAvgThreads);
    state.counters["x_store"] = Counter(mean / w.store_ms, Counter::kAvgThreads);
  }
}

void BM_Health(benchmark::State& state) {
  runRequests(state, 1000, "/api/health");
}

void BM_Bootstrap(benchmark::State& state) {
  runRequests(state, static_cast<int>(state.range(0)), "/api/bootstrap");
}

// The store reads behind the bootstrap record, on their own.
void BM_BootstrapStoreReads(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(server::ReadBootstrapSources(*w.db));
}

// The reads plus the record built and encoded as the reply would be.
void BM_BootstrapRecordEncoded(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const server::BootstrapSources sources = server::ReadBootstrapSources(*w.db);
    server::BootstrapExtras extras;
    extras.engine = orvi::base::Json::object();
    benchmark::DoNotOptimize(server::EncodeJSON(server::BootstrapRecord(sources, extras)));
  }
  state.counters["x_store"] = w.record_ms / w.store_ms;
}

void BM_ResidentMemory(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(residentMiB());
  state.counters["idle_MiB"] = g_idle_rss_mib;
  state.counters["after_MiB"] = residentMiB();
  // What stays once the allocator hands back the memory freed by the run
  // (replies of up to 6 MiB on 16 threads leave large free arenas behind).
  ::malloc_trim(0);
  state.counters["trimmed_MiB"] = residentMiB();
}

BENCHMARK(BM_BootstrapStoreReads)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BootstrapRecordEncoded)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Health)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bootstrap)
    ->Arg(1000)
    ->Arg(10000)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidentMemory)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // A private home: the store's secret key and files stay out of the real one.
  std::string pattern = std::filesystem::temp_directory_path().string() + "/orvi-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  g_root = pattern;
  ::setenv("HOME", g_root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g_root + "/config").c_str(), 1);
  ::setenv("ORVI_HOME", (g_root + "/home").c_str(), 1);

  // The world of 1,000 tasks first, so that the idle figure is taken before
  // any request.
  world(1000);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(g_root, ignored);
  return 0;
}
