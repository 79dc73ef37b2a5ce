// The client endpoint's cost against what stands beneath it. One service on free ports with one
// engine registered (the demo schema) and none running, so no task is assigned during the run.
//
//   (1) echo:      a bare gRPC round trip on loopback with the create_task request body (a servicer
//                  of the same protocol that answers the body back);
//   (2) session:   Session::create_task in-process on the service's task manager;
//   (3) endpoint:  create_task through the client endpoint.
//
// (2) and (3) alternate call by call, so that load from elsewhere falls on both alike. Printed:
// ((3) - (2)) / (1), aim at most 1.5; and verify_token among 10,000 sessions as a share of (1).
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "tolvo/clientapi/client_service_servicer.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/service/service_manager.h"
#include "tolvo/core/service/session_manager.h"
#include "tolvo/wire/struct_json.h"

namespace {

using namespace tolvo;
using core::Json;
using tolvo::client_api::ClientRequest;
using tolvo::client_api::ServerResponse;

const Json kTask = {{"schema_id", "tolvo_demo_steps"},
                    {"state", -1.0},
                    {"name", "bench"},
                    {"para", {{"steps", 3.0}, {"step_seconds", 1.0}}}};

// Answers create_task with the request's body: the bare round trip.
class EchoService : public client_api::ClientServiceServicer {
 public:
  grpc::Status create_task(grpc::ServerContext*, const ClientRequest* request, ServerResponse* response) override {
    response->set_code(0);
    response->set_message("Create task success");
    *response->mutable_body() = request->body();
    return grpc::Status::OK;
  }
};

struct World {
  World() {
    core::create_logger("client_endpoint_bench", "", false, core::ERROR);
    folder = bench::make_bench_folder("client_endpoint_bench");
    core::ServiceSettings settings;
    settings.port = 0;
    settings.engine.port = 0;
    service = std::make_unique<core::ServiceManager>(
        core::ServiceConfig(Json{{"work_dir", folder + "/work"}, {"product", "bench"}}), settings);
    if (!service->start() || !service->wait_until_serving()) throw std::runtime_error("the service did not start");
    service->engine_manager().register_engine(std::nullopt,
                                              {std::string(TOLVO_SOURCE_DIR) + "/tools/demo_engine/tolvo_demo_steps.py"});
    if (service->get_engine_count() != 1) throw std::runtime_error("the demo schema was not registered");

    stub = client_api::ClientService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(service->client_port()), grpc::InsecureChannelCredentials()));
    ServerResponse reply;
    grpc::ClientContext context;
    if (!stub->login(&context, ClientRequest(), &reply).ok() || reply.code() != 0)
      throw std::runtime_error("login failed");
    token = wire::struct_to_json(reply.body()).value().at("session_token");
    session = service->session_manager()->verify_token(token);

    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&echo);
    echo_server = builder.BuildAndStart();
    echo_stub = client_api::ClientService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

    request.set_token(token);
    wire::json_to_struct(kTask, request.mutable_body());
  }
  ~World() {
    echo_server->Shutdown();
    service->quit();
    service.reset();
    std::filesystem::remove_all(folder);
  }

  std::string folder;
  std::unique_ptr<core::ServiceManager> service;
  std::unique_ptr<client_api::ClientService::Stub> stub;
  std::string token;
  core::Session* session = nullptr;
  EchoService echo;
  std::unique_ptr<grpc::Server> echo_server;
  std::unique_ptr<client_api::ClientService::Stub> echo_stub;
  ClientRequest request;
};

World& world() {
  static World w;
  return w;
}

void unary(client_api::ClientService::Stub& stub, const ClientRequest& request) {
  ServerResponse reply;
  grpc::ClientContext context;
  const grpc::Status status = stub.create_task(&context, request, &reply);
  if (!status.ok() || reply.code() != 0) throw std::runtime_error("create_task failed: " + reply.message());
}

void BM_echo_round_trip(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) unary(*w.echo_stub, w.request);
}
BENCHMARK(BM_echo_round_trip)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

double quantile_of(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// Times both sides of each pair, alternating which goes first; counters per side.
void run_pairs(benchmark::State& state, const std::function<void()>& endpoint, const std::function<void()>& session) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> endpoint_us, session_us;
  int64_t k = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool endpoint_now = (turn == 0) == (k % 2 == 0);
      const auto start = Clock::now();
      (endpoint_now ? endpoint : session)();
      (endpoint_now ? endpoint_us : session_us)
          .push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ++k;
  }
  for (const auto& [name, q] : {std::pair{"median", 0.5}, std::pair{"p25", 0.25}, std::pair{"min", 0.0}}) {
    state.counters[std::string("endpoint_") + name] = quantile_of(endpoint_us, q);
    state.counters[std::string("session_") + name] = quantile_of(session_us, q);
  }
}

void BM_create_task_session_vs_endpoint(benchmark::State& state) {
  World& w = world();
  const client::ClientTask task(kTask);
  run_pairs(
      state, [&] { unary(*w.stub, w.request); },
      [&] {
        if (!w.session->create_task(task)) throw std::runtime_error("Session::create_task failed");
      });
}
BENCHMARK(BM_create_task_session_vs_endpoint)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

// The same with a schema nobody registered: the task manager refuses it at once, so neither
// Python nor the store takes part, and what is left is the endpoint's own work.
void BM_refused_task_session_vs_endpoint(benchmark::State& state) {
  World& w = world();
  Json refused = kTask;
  refused["schema_id"] = "no_such_schema";
  const client::ClientTask task(refused);
  ClientRequest request = w.request;
  wire::json_to_struct(refused, request.mutable_body());
  run_pairs(
      state,
      [&] {
        ServerResponse reply;
        grpc::ClientContext context;
        if (!w.stub->create_task(&context, request, &reply).ok() || reply.message() != "Fail to create task")
          throw std::runtime_error("unexpected answer: " + reply.message());
      },
      [&] {
        if (w.session->create_task(task)) throw std::runtime_error("the task was created");
      });
}
BENCHMARK(BM_refused_task_session_vs_endpoint)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(3000);

// Sessions are never removed: the token lookup walks them all. A token that no session has
// walks the whole list (every refused call pays that); the newest session is found last.
void BM_verify_token_among_10000(benchmark::State& state) {
  World& w = world();
  core::SessionManager& sm = *w.service->session_manager();
  static std::string newest = w.token;  // kept across the library's calls of this function
  while (sm.session_count() < 10000) newest = sm.create_session(core::ClientLoginInfo(Json::object()))->token();
  const std::string unknown(newest.size(), 'f');
  const bool full_walk = state.range(0) == 0;
  const std::string& token = full_walk ? unknown : newest;
  for (auto _ : state) benchmark::DoNotOptimize(sm.verify_token(token));
  if ((sm.verify_token(token) == nullptr) != full_walk) state.SkipWithError("unexpected lookup result");
  state.counters["sessions"] = static_cast<double>(sm.session_count());
}
BENCHMARK(BM_verify_token_among_10000)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The figures of the first benchmark whose run name starts with `name`.
const tolvo::bench::FiguresReporter::Figures* figures_of(const tolvo::bench::FiguresReporter& reporter,
                                                         const std::string& name) {
  for (const auto& [run, figures] : reporter.figures)
    if (run.rfind(name, 0) == 0) return &figures;
  return nullptr;
}

double counter_of(const tolvo::bench::FiguresReporter::Figures* figures, const std::string& key) {
  if (!figures) return 0.0;
  const auto it = figures->counters.find(key);
  return it == figures->counters.end() ? 0.0 : it->second;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tolvo::bench::FiguresReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto* echo_run = figures_of(reporter, "BM_echo_round_trip");
  const auto* create_run = figures_of(reporter, "BM_create_task_session_vs_endpoint");
  const auto* refused_run = figures_of(reporter, "BM_refused_task_session_vs_endpoint");
  const double echo = echo_run ? echo_run->time : 0.0;
  std::printf("\n(1) echo round trip: %.1f us\n", echo);
  // A creation takes milliseconds (the schema check in Python, the store writes) and swings
  // with the machine's load, so the lower quartiles and minima are printed beside the medians.
  for (const auto& [title, run] : {std::pair{"create_task", create_run}, std::pair{"refused task", refused_run}}) {
    if (!run) continue;
    for (const char* q : {"median", "p25", "min"}) {
      const double session = counter_of(run, std::string("session_") + q);
      const double endpoint = counter_of(run, std::string("endpoint_") + q);
      std::printf("%-12s %-6s (2) Session::create_task %9.1f us, (3) endpoint %9.1f us, ((3) - (2)) / (1) = %.2f (aim <= 1.5)\n",
                  title, q, session, endpoint, echo > 0 ? (endpoint - session) / echo : 0.0);
    }
  }
  for (const auto& [title, arg] : {std::pair{"unknown token (full walk)", "/0"}, std::pair{"newest session", "/1"}}) {
    const auto* run = figures_of(reporter, std::string("BM_verify_token_among_10000") + arg);
    if (run && echo > 0)
      std::printf("verify_token among %.0f sessions, %s: %.2f us = %.2f %% of (1)\n", counter_of(run, "sessions"),
                  title, run->time, 100.0 * run->time / echo);
  }
  return 0;
}
