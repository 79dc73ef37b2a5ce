// The engine endpoint under load, with figures beside what stands beneath them:
//
// 1. DemoEngines/N: N demo engine programs (one slot each) and 200 short tasks of the demo
//    schema (one step of 1.5 s, so that RUNNING comes in a report of its own), all queued before
//    the scheduler starts. Assignments per second, and the latency
//    from the assignment being queued for the engine's stream (the ASSIGNING write, made just
//    before) to RUNNING, median and p99, beside the bound the stream's turns imply: the
//    engines' message intervals measured in the run (the gaps between one engine's consecutive
//    report writes) plus the one-second take.
// 2. DatasetRoundTrip: the handler's cost per sent message. One dataset request through the
//    engine client and the endpoint's handler to a scripted engine that answers at once,
//    alternating with the same prebuilt message written on a bare stream of a server of our own
//    to the same kind of engine, which answers the same way. Both sides hand the message from
//    the calling thread to the stream's thread through a timed queue; "ratio" is ours over bare.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "bench/process_bench_support.h"
#include "tests/demo_engine_child_test_support.h"
#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/manager/engine_client.h"
#include "tolvo/core/manager/engine_manager.h"
#include "tolvo/core/manager/fake_engine_test_support.h"
#include "tolvo/core/manager/task_manager.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"
#include "tolvo/ngapi/engine_client_service_servicer.h"

namespace tolvo::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using core::Json;

// The task store, noting when each task's state is written (and by which engine it runs).
class TimedTaskStore : public core::TolvoDatabaseSqlite {
 public:
  using TolvoDatabaseSqlite::TolvoDatabaseSqlite;
  struct Write {
    Clock::time_point at;
    int state;
  };
  int64_t update_one(const Json& filter, const Json& update) override {
    const int64_t n = TolvoDatabaseSqlite::update_one(filter, update);
    note(filter, update);
    return n;
  }
  int64_t update_many(const Json& filter, const Json& update) override {
    const int64_t n = TolvoDatabaseSqlite::update_many(filter, update);
    note(filter, update);
    return n;
  }
  std::map<std::string, std::vector<Write>> writes() {
    std::lock_guard lock(_mutex);
    return _writes;
  }
  std::map<std::string, std::string> engines() {
    std::lock_guard lock(_mutex);
    return _engine_of;
  }

 private:
  void note(const Json& filter, const Json& update) {
    const auto now = Clock::now();
    if (!filter.is_object() || !filter.contains("id") || !filter["id"].is_string()) return;
    if (!update.is_object() || !update.contains("$set") || !update["$set"].is_object()) return;
    const Json& set = update["$set"];
    std::lock_guard lock(_mutex);
    const std::string id = filter["id"];
    if (set.contains("engine_id") && set["engine_id"].is_string() && !set["engine_id"].get<std::string>().empty())
      _engine_of[id] = set["engine_id"];
    if (set.contains("state") && set["state"].is_number_integer()) _writes[id].push_back({now, set["state"].get<int>()});
  }
  std::mutex _mutex;
  std::map<std::string, std::vector<Write>> _writes;
  std::map<std::string, std::string> _engine_of;
};

// Stores, managers and an endpoint on an ephemeral port, in a scratch folder.
struct Service {
  explicit Service(const std::string& prefix) {
    folder = make_bench_folder(prefix);
    const std::string db = folder + "/tolvo_database.db";
    engines_store = std::make_shared<core::TolvoDatabaseSqlite>(db, "engines", std::string(), true);
    tasks_store = std::make_shared<TimedTaskStore>(db, "tasks", std::string(), true);
    auto ds = std::make_shared<core::TolvoDatabaseSqlite>(db, "datasets", std::string(), true);
    auto items = std::make_shared<core::TolvoDatabaseSqlite>(db, "data_items", std::string(), true);
    dm = std::make_unique<core::DatasetManager>(core::DatasetManager::StorePair{ds, items}, folder + "/datasets", false);
  }
  void start(const std::vector<Json>& engine_docs = {}) {
    for (const Json& d : engine_docs) engines_store->insert_one(d);
    core::EngineEndpointSettings settings;
    settings.port = 0;
    em = std::make_unique<core::EngineManager>(engines_store, folder + "/engines", settings);
    tm = std::make_unique<core::TaskManager>(em.get(), dm.get(), tasks_store, folder + "/tasks");
    if (!em->start(tm.get(), dm.get())) throw std::runtime_error("the engine endpoint did not start");
  }
  ~Service() {
    children.clear();
    if (tm) tm->quit();
    if (em) em->quit();
    tm.reset();
    em.reset();
    dm.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::string folder;
  std::shared_ptr<core::TolvoDatabaseSqlite> engines_store;
  std::shared_ptr<TimedTaskStore> tasks_store;
  std::unique_ptr<core::DatasetManager> dm;
  std::unique_ptr<core::EngineManager> em;
  std::unique_ptr<core::TaskManager> tm;
  std::vector<std::unique_ptr<test_support::DemoEngineChild>> children;
};

constexpr int kTasks = 200;

void DemoEngines(benchmark::State& state) {
  const int engines = int(state.range(0));
  for (auto _ : state) {
    Service service("endpoint_bench");
    service.start();
    std::vector<std::string> ids;
    for (int i = 0; i < engines; ++i) {
      test_support::DemoRegistration r = test_support::register_demo_engine(*service.em);
      ids.push_back(r.engine_id);
      service.children.push_back(std::make_unique<test_support::DemoEngineChild>(
          r.config_path, service.folder + "/engine" + std::to_string(i) + ".log"));
    }
    const bool all_online = test_support::eventually(
        [&] {
          for (const auto& id : ids)
            if (!service.em->_get_engine(id)->is_online()) return false;
          return true;
        },
        60s);
    if (!all_online) {
      state.SkipWithError("the demo engines did not log in");
      return;
    }
    std::vector<std::string> tasks;
    for (int i = 0; i < kTasks; ++i) {
      auto t = service.tm->create_task(core::TaskPropertiesNew(
          Json{{"schema_id", "tolvo_demo_steps"}, {"para", {{"steps", 1}, {"step_seconds", 1.5}}}}));
      if (!t) {
        state.SkipWithError("a task was not created");
        return;
      }
      tasks.push_back(t->id());
    }
    const auto started = Clock::now();
    service.tm->start();
    const bool finished = test_support::eventually(
        [&] {
          auto writes = service.tasks_store->writes();
          for (const auto& id : tasks) {
            auto it = writes.find(id);
            if (it == writes.end() || it->second.empty() || it->second.back().state != int(core::TaskState::FINISHED))
              return false;
          }
          return true;
        },
        600s);
    if (!finished) {
      state.SkipWithError("not every task finished");
      return;
    }

    auto writes = service.tasks_store->writes();
    auto engine_of = service.tasks_store->engines();
    std::vector<double> latency;
    Clock::time_point last_assigned = started;
    std::map<std::string, std::vector<Clock::time_point>> reports;  // per engine
    int assigned_twice = 0;
    int running_writes = 0;
    for (const auto& id : tasks) {
      std::optional<Clock::time_point> assigning, running;
      int assignings = 0;
      for (const auto& w : writes[id]) {
        if (w.state == int(core::TaskState::ASSIGNING)) {
          assigning = w.at;
          ++assignings;
        }
        // A task that ends within the engine's message interval reports RUNNING and FINISHED in
        // one message: its first report counts.
        const bool report = w.state == int(core::TaskState::RUNNING) || w.state == int(core::TaskState::FINISHED);
        if (report && !running) running = w.at;
        if (w.state == int(core::TaskState::RUNNING)) ++running_writes;
        if (w.state == int(core::TaskState::RUNNING) || w.state == int(core::TaskState::FINISHED))
          reports[engine_of[id]].push_back(w.at);
      }
      if (assignings > 1) ++assigned_twice;
      if (assigning) last_assigned = std::max(last_assigned, *assigning);
      if (assigning && running) latency.push_back(ms_between(*assigning, *running));
    }
    std::vector<double> intervals;
    for (auto& [eid, at] : reports) {
      std::sort(at.begin(), at.end());
      for (size_t i = 1; i < at.size(); ++i) intervals.push_back(ms_between(at[i - 1], at[i]));
    }
    const double seconds = ms_between(started, last_assigned) / 1000.0;
    state.counters["assignments_per_s"] = seconds > 0 ? kTasks / seconds : 0.0;
    state.counters["latency_median_ms"] = percentile(latency, 0.5);
    state.counters["latency_p99_ms"] = percentile(latency, 0.99);
    state.counters["interval_median_ms"] = percentile(intervals, 0.5);
    state.counters["interval_p99_ms"] = percentile(intervals, 0.99);
    // The turns' bound: the engine's next message, then the one-second take.
    state.counters["bound_ms"] = percentile(intervals, 0.99) + 1000.0;
    state.counters["running_reported"] = running_writes;
    state.counters["assigned_twice"] = assigned_twice;
  }
}
BENCHMARK(DemoEngines)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- the handler against a bare stream

// A scripted engine that answers every request at once with the same prebuilt answer.
class AnsweringEngine {
 public:
  AnsweringEngine(int port, const std::string& eid) : _engine(port) {
    auto [code, message] = _engine.login(eid, core::testing::engine_full_state(1));
    if (code != 0) throw std::runtime_error("login refused: " + message);
    _thread = std::thread([this] {
      while (!_stop) {
        // Idle, it heartbeats within the handler's one-second take, so that the handler never
        // waits in a read when a request comes.
        std::optional<ngapi::ServerRequestResponse> m = _engine.read(300ms);
        if (m && m->has_request())
          _engine.answer(0, "OK", Json{{"n", 1}});
        else if (!m)
          _engine.heartbeat();
      }
    });
  }
  ~AnsweringEngine() {
    _stop = true;
    _thread.join();
  }

 private:
  core::testing::FakeEngine _engine;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

// A bare engine endpoint: after the login reply, each go writes the prebuilt message and reads
// the engine's answer, and hands it back.
class BareEndpoint : public ngapi::EngineClientServiceServicer {
 public:
  explicit BareEndpoint(ngapi::ServerRequestResponse message) : _message(std::move(message)) {
    grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &_port);
    ngapi::add_EngineClientServiceServicer_to_server(*this, builder);
    _server = builder.BuildAndStart();
  }
  ~BareEndpoint() {
    _go.push(false);
    _server->Shutdown(std::chrono::system_clock::now());
  }
  grpc::Status engine_request(grpc::ServerContext*, grpc::ServerReaderWriter<ngapi::ServerRequestResponse,
                                                                             ngapi::ClientRequestResponse>* stream) override {
    ngapi::ClientRequestResponse in;
    if (!stream->Read(&in)) return grpc::Status::OK;
    ngapi::ServerRequestResponse reply;
    reply.mutable_response()->mutable_base_response()->set_code(0);
    reply.mutable_response()->mutable_base_response()->set_message("log-in success");
    stream->Write(reply);
    for (;;) {
      std::optional<bool> go = _go.take(std::chrono::seconds(1));
      if (!go) continue;
      if (!*go) break;
      bool ok = stream->Write(_message);
      // Heartbeats that came meanwhile are skipped, as the handler skips them.
      while (ok && (ok = stream->Read(&in)) && !in.has_response()) {
      }
      _done.push(ok);
    }
    return grpc::Status::OK;
  }
  // One message out and its answer back.
  bool round_trip() {
    _go.push(true);
    return _done.take(std::chrono::seconds(10)).value_or(false);
  }
  int port() const { return _port; }

 private:
  ngapi::ServerRequestResponse _message;
  int _port = 0;
  std::unique_ptr<grpc::Server> _server;
  core::TimedQueue<bool> _go;
  core::TimedQueue<bool> _done;
};

void DatasetRoundTrip(benchmark::State& state) {
  Service service("endpoint_bench_rt");
  service.start({Json{{"id", "bench_eng"}, {"task_schemas", Json::object()}}});
  const core::DatasetRequest request(Json{{"dataset_id", "ds1"}, {"task_id", "t1"}, {"request_body", {{"q", 1}}}});
  std::optional<ngapi::ServerRequestResponse> prebuilt = core::EngineRequestMessage::dataset(request)->rpc_message();
  if (!prebuilt) {
    state.SkipWithError("no wire form");
    return;
  }
  BareEndpoint bare(*prebuilt);
  AnsweringEngine ours_engine(service.em->port(), "bench_eng");
  AnsweringEngine bare_engine(bare.port(), "bench_eng");
  auto client = service.em->_get_engine("bench_eng");
  if (!test_support::eventually([&] { return client->is_online(); }, 10s)) {
    state.SkipWithError("the scripted engine did not log in");
    return;
  }
  int64_t failures = 0;
  run_alternating(state,
                  Side{"ours", [&](int64_t) { failures += client->request_dataset(request).code() != 0; }},
                  Side{"bare", [&](int64_t) { failures += !bare.round_trip(); }});
  state.counters["failures"] = double(failures);
}
BENCHMARK(DatasetRoundTrip)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tolvo::bench

int main(int argc, char** argv) { return tolvo::bench::run_logging_to_file(argc, argv, "endpoint_bench"); }
