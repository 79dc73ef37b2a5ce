// The store's cost as sessions pile up. Sessions are made as the system makes them: a login's
// change table ("table-only"), and for a subscribed session also the six change triggers its
// bridge adds on the account's task and dataset views. All sessions share one account, so that
// every write of one of its tasks fires every session's triggers (the worst case).
//
// Each ratio is taken in one loop with both sides alternating call by call, so that load from
// elsewhere on the machine falls on both alike; figures are medians.
//
//   session_scale_bench [--max-sessions N] [--counts 10,500,...] [--table-only N] [--reps N]
//       the full run: task writes and a write no session sees at each count (the growing file,
//       made by a real service, against a file with 10 sessions); create_task through the client
//       endpoint at 1,000 subscribed sessions against 10; find_one by id with 3,000 table-only
//       sessions against 10; reads per second with 1 and 8 threads; the service's start after
//       the largest count; the process's memory.
//   session_scale_bench --short [--fail-above RATIO]
//       task writes with 200 subscribed sessions against 10; exits with status 1 when a write
//       at 200 takes more than RATIO (default 6) times as long as at 10, and more than the disk
//       alone takes for the same pages, or when any write fails.
#include <grpcpp/grpcpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "tolvo/clientapi/client_service_servicer.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/service/service_manager.h"
#include "tolvo/core/service/session_settings.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"
#include "tolvo/core/util/uuid.h"
#include "tolvo/wire/struct_json.h"

namespace {

using namespace tolvo;
using core::Json;
using core::TolvoDatabaseSqlite;
using Clock = std::chrono::steady_clock;
using Store = std::shared_ptr<TolvoDatabaseSqlite>;

constexpr double kBusyWaitMs = 5000.0;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) { return bench::median_of(std::move(v)); }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// VmRSS or VmHWM of this process in MB.
double process_memory_mb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  }
  return 0.0;
}

double file_mb(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0.0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

void progress(const std::string& line) {
  std::printf("# %s  (load %s)\n", line.c_str(), load_average().c_str());
  std::fflush(stdout);
}

// ---- the figures table ----------------------------------------------------------------------

struct Row {
  std::string figure;
  std::string value;
  std::string reference;
  std::string ratio;
  std::string aim;
};

std::vector<Row>& rows() {
  static std::vector<Row> r;
  return r;
}

std::string fixed(double v, int digits = 2) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

void add_row(Row row) {
  std::printf("%s: %s | %s | %s | %s\n", row.figure.c_str(), row.value.c_str(), row.reference.c_str(),
              row.ratio.c_str(), row.aim.c_str());
  std::fflush(stdout);
  rows().push_back(std::move(row));
}

void print_table() {
  std::printf("\n| figure | value | at 10 sessions / reference | ratio | aim |\n|---|---|---|---|---|\n");
  for (const Row& r : rows()) {
    std::printf("| %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.value.c_str(), r.reference.c_str(),
                r.ratio.c_str(), r.aim.c_str());
  }
  std::fflush(stdout);
}

// ---- sessions in a database file --------------------------------------------------------------

// A database file with the service's five collections, one account's views, and sessions added
// as a login and its bridge add them.
class SessionFile {
 public:
  // `create`: make the collections (a plain file); else a service made them already.
  SessionFile(std::string db, std::string account, const std::string& folder, bool create)
      : _db(std::move(db)), _account(std::move(account)) {
    for (const char* name : {"engines", "tasks", "datasets", "data_items", "projects"}) {
      _stores.push_back(std::make_shared<TolvoDatabaseSqlite>(_db, name, std::string(), create));
    }
    const Json pipeline = Json::array({Json{{"owner", _account}}});
    if (!tasks().create_view(_account + "_task", pipeline) || !datasets().create_view(_account + "_dataset", pipeline))
      throw std::runtime_error("the account's views were not made");
    _task_view = std::make_unique<TolvoDatabaseSqlite>(_db, "tasks", _account + "_task");
    _dataset_view = std::make_unique<TolvoDatabaseSqlite>(_db, "datasets", _account + "_dataset");
    _sources = core::SessionStoreSources{folder + "/tasks", folder + "/datasets", tasks().get_config(), datasets().get_config(),
                data_items().get_config()};
  }

  const std::string& path() const { return _db; }
  const std::string& account() const { return _account; }
  int sessions() const { return _sessions; }
  TolvoDatabaseSqlite& engines() { return *_stores[0]; }
  TolvoDatabaseSqlite& tasks() { return *_stores[1]; }
  TolvoDatabaseSqlite& datasets() { return *_stores[2]; }
  TolvoDatabaseSqlite& data_items() { return *_stores[3]; }
  TolvoDatabaseSqlite& projects() { return *_stores[4]; }

  // Adds sessions until there are `total`: each gets its change table as a login makes it, and
  // when `subscribe`, the triggers its bridge adds (dataset triggers ignoring "items", task
  // triggers). The bridge reaches the same two views through its own managers' stores; one store
  // object per view serves all sessions here, as the SQL they run is the same.
  void grow_to(int total, bool subscribe) {
    const auto start = Clock::now();
    const int from = _sessions;
    while (_sessions < total) {
      const std::string id = core::uuid4_hex();
      if (core::write_session_service_code(id, _account, *_sources).empty())
        throw std::runtime_error("a session's change table was not made");
      if (subscribe) {
        const std::string table = core::session_change_table(id);
        if (!_dataset_view->add_monitor_trigger(table, {"items"}) || !_task_view->add_monitor_trigger(table))
          throw std::runtime_error("a session's change triggers were not made");
      }
      ++_sessions;
    }
    if (total > from) {
      progress(std::to_string(total - from) + (subscribe ? " subscribed" : " table-only") + " sessions added to " +
               std::filesystem::path(_db).parent_path().filename().string() + "/" +
               std::filesystem::path(_db).filename().string() + " (now " + std::to_string(_sessions) + ") in " +
               fixed(ms_since(start) / 1000.0, 1) + " s");
    }
  }

 private:
  std::string _db;
  std::string _account;
  std::vector<Store> _stores;
  std::unique_ptr<TolvoDatabaseSqlite> _task_view, _dataset_view;
  std::optional<core::SessionStoreSources> _sources;  // a DatabaseConfig has no empty form
  int _sessions = 0;
};

// ---- task writes --------------------------------------------------------------------------------

struct WriteFigures {
  std::vector<double> insert, update, remove;
  int failures = 0;
  int slow = 0;  // reached the busy wait
  double worst = 0.0;

  void add(std::vector<double>& into, double ms, bool ok) {
    into.push_back(ms);
    if (!ok) ++failures;
    if (ms >= kBusyWaitMs) ++slow;
    worst = std::max(worst, ms);
  }
};

Json task_doc(const std::string& id, const std::string& account) {
  return Json{{"id", id},
              {"name", "scale " + id},
              {"owner", account},
              {"schema_id", "tolvo_demo_steps"},
              {"state", 0},
              {"engine_id", "engine-1"},
              {"progress", {{"total", 0.0}, {"stages", Json::object()}}},
              {"para", {{"steps", 3}, {"step_seconds", 1.0}}}};
}

int64_t& serial() {
  static int64_t s = 0;
  return s;
}

// `reps` cycles of insert, update and delete of one task owned by each file's account; within each
// kind of write the two files alternate which goes first.
void task_writes(SessionFile& a, WriteFigures& fa, SessionFile& b, WriteFigures& fb, int reps) {
  for (int k = 0; k < reps; ++k) {
    SessionFile* order[2] = {&a, &b};
    WriteFigures* figures[2] = {&fa, &fb};
    if (k % 2 == 1) {
      std::swap(order[0], order[1]);
      std::swap(figures[0], figures[1]);
    }
    std::string ids[2];
    for (int i = 0; i < 2; ++i) ids[i] = "scale_task_" + std::to_string(++serial());
    for (int i = 0; i < 2; ++i) {
      const auto start = Clock::now();
      const bool ok = order[i]->tasks().insert_one(task_doc(ids[i], order[i]->account()));
      figures[i]->add(figures[i]->insert, ms_since(start), ok);
    }
    for (int i = 0; i < 2; ++i) {
      const auto start = Clock::now();
      const bool ok = order[i]->tasks().update_one(Json{{"id", ids[i]}}, Json{{"$set", {{"state", 1}}}}) == 1;
      figures[i]->add(figures[i]->update, ms_since(start), ok);
    }
    for (int i = 0; i < 2; ++i) {
      const auto start = Clock::now();
      const bool ok = order[i]->tasks().delete_one(Json{{"id", ids[i]}}) == 1;
      figures[i]->add(figures[i]->remove, ms_since(start), ok);
    }
  }
}

struct Ratios {
  double insert, update, remove;
  double max() const { return std::max({insert, update, remove}); }
};

Ratios report_task_writes(int sessions, const WriteFigures& big, const WriteFigures& small, const std::string& aim) {
  const auto trio = [](const WriteFigures& f) {
    return fixed(median(f.insert), 1) + " / " + fixed(median(f.update), 1) + " / " + fixed(median(f.remove), 1) + " ms";
  };
  const Ratios r{median(big.insert) / median(small.insert), median(big.update) / median(small.update),
                 median(big.remove) / median(small.remove)};
  add_row({"task write insert / update / delete, " + std::to_string(sessions) + " subscribed (" +
               std::to_string(big.insert.size()) + " each)",
           trio(big), trio(small), fixed(r.insert) + " / " + fixed(r.update) + " / " + fixed(r.remove), aim});
  add_row({"task writes failed / reached 5 s / slowest, " + std::to_string(sessions) + " subscribed",
           std::to_string(big.failures) + " / " + std::to_string(big.slow) + " / " + fixed(big.worst, 1) + " ms",
           std::to_string(small.failures) + " / " + std::to_string(small.slow) + " / " + fixed(small.worst, 1) + " ms",
           "", "none failed, none reached 5 s"});
  return r;
}

// ---- paired timing of two callables ------------------------------------------------------------

struct Pair {
  double a_ms, b_ms;
  double ratio() const { return b_ms > 0 ? a_ms / b_ms : 0.0; }
};

Pair alternate(int reps, const std::function<void(int)>& a, const std::function<void(int)>& b) {
  std::vector<double> ta, tb;
  for (int k = 0; k < reps; ++k) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool a_now = (turn == 0) == (k % 2 == 0);
      const auto start = Clock::now();
      (a_now ? a : b)(k);
      (a_now ? ta : tb).push_back(ms_since(start));
    }
  }
  return {median(ta), median(tb)};
}

// A write to a collection with no subscriber: a project document.
Pair unseen_writes(SessionFile& big, SessionFile& small, int reps) {
  auto insert = [](SessionFile& f) {
    return [&f](int) {
      const std::string id = "scale_project_" + std::to_string(++serial());
      if (!f.projects().insert_one(Json{{"id", id}, {"name", "project " + id}, {"owner", f.account()}}))
        throw std::runtime_error("a project insert failed");
    };
  };
  return alternate(reps, insert(big), insert(small));
}

// ---- a real service with its client endpoint ---------------------------------------------------

const Json kCreateTask = {{"schema_id", "tolvo_demo_steps"},
                          {"state", -1.0},
                          {"name", "scale"},
                          {"para", {{"steps", 3.0}, {"step_seconds", 1.0}}}};

struct Service {
  explicit Service(const std::string& work_dir) : work(work_dir) {
    core::ServiceSettings settings;
    settings.port = 0;
    settings.engine.port = 0;
    manager = std::make_unique<core::ServiceManager>(
        core::ServiceConfig(Json{{"work_dir", work_dir}, {"product", "bench"}}), settings);
    if (!manager->start() || !manager->wait_until_serving()) throw std::runtime_error("the service did not start");
  }

  // Registers the demo engine (none runs, so created tasks stay queued) and logs in.
  void log_in() {
    manager->engine_manager().register_engine(
        std::nullopt, {std::string(TOLVO_SOURCE_DIR) + "/tools/demo_engine/tolvo_demo_steps.py"});
    if (manager->get_engine_count() != 1) throw std::runtime_error("the demo schema was not registered");
    stub = client_api::ClientService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(manager->client_port()), grpc::InsecureChannelCredentials()));
    client_api::ServerResponse reply;
    grpc::ClientContext context;
    if (!stub->login(&context, client_api::ClientRequest(), &reply).ok() || reply.code() != 0)
      throw std::runtime_error("login failed");
    const Json body = wire::struct_to_json(reply.body()).value();
    account = body.at("account_id");
    const std::string token = body.at("session_token");
    request.set_token(token);
    wire::json_to_struct(kCreateTask, request.mutable_body());
  }

  void create_task() {
    client_api::ServerResponse reply;
    grpc::ClientContext context;
    const grpc::Status status = stub->create_task(&context, request, &reply);
    if (!status.ok() || reply.code() != 0) throw std::runtime_error("create_task failed: " + reply.message());
  }

  std::string database() const { return work + "/tolvo_database.db"; }

  std::string work;
  std::unique_ptr<core::ServiceManager> manager;
  std::unique_ptr<client_api::ClientService::Stub> stub;
  std::string account;
  client_api::ClientRequest request;
};

// ---- reads --------------------------------------------------------------------------------------

std::string small_read_file(const std::string& folder) {
  const std::string path = folder + "/reads.db";
  TolvoDatabaseSqlite store(path, "tasks", std::string(), true);
  std::vector<Json> docs;
  for (int i = 0; i < 1000; ++i) docs.push_back(task_doc("t" + std::to_string(i), "reader"));
  if (!store.insert_many(docs)) throw std::runtime_error("the read file was not filled");
  return path;
}

// find_one by a random id from `threads` threads on one store object for `seconds`: reads/s.
double reads_per_second(TolvoDatabaseSqlite& store, int threads, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::atomic<int64_t> misses{0};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t + 1));
      std::uniform_int_distribution<int> pick(0, 999);
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!store.find_one(Json{{"id", "t" + std::to_string(pick(rng))}})) misses.fetch_add(1);
        ++n;
      }
      reads.fetch_add(n);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  if (misses.load() > 0) throw std::runtime_error("a read found nothing");
  return static_cast<double>(reads.load()) / (ms_since(start) / 1000.0);
}

void thread_reads(const std::string& folder) {
  TolvoDatabaseSqlite store(small_read_file(folder), "tasks");
  std::vector<double> one, eight;
  for (int round = 0; round < 3; ++round) {
    one.push_back(reads_per_second(store, 1, 1.5));
    eight.push_back(reads_per_second(store, 8, 1.5));
  }
  const double a = median(one), b = median(eight);
  add_row({"find_one by id, one process, 1000 documents: reads/s with 8 threads vs 1 (median of 3 x 1.5 s)",
           fixed(b, 0) + " /s", fixed(a, 0) + " /s (1 thread)", fixed(b / a), ">= 4"});
}

// find_one by id with `big` table-only sessions against 10, each file holding 100 of the
// account's tasks.
void table_only_reads(const std::string& folder, int big) {
  SessionFile small(folder + "/table_only_10.db", "reader", folder, true);
  SessionFile large(folder + "/table_only_" + std::to_string(big) + ".db", "reader", folder, true);
  for (SessionFile* f : {&small, &large}) {
    std::vector<Json> docs;
    for (int i = 0; i < 100; ++i) docs.push_back(task_doc("t" + std::to_string(i), "reader"));
    if (!f->tasks().insert_many(docs)) throw std::runtime_error("the tasks were not inserted");
  }
  small.grow_to(10, false);
  large.grow_to(big, false);
  auto find = [](SessionFile& f) {
    return [&f](int k) {
      if (!f.tasks().find_one(Json{{"id", "t" + std::to_string((k * 37) % 100)}}))
        throw std::runtime_error("find_one found nothing");
    };
  };
  const Pair p = alternate(40, find(large), find(small));
  add_row({"find_one by id, " + std::to_string(big) + " table-only sessions (median of 40)", fixed(p.a_ms, 3) + " ms",
           fixed(p.b_ms, 3) + " ms", fixed(p.ratio()), "<= 1.5"});
}

// ---- the two modes ------------------------------------------------------------------------------

// What the disk alone asks for the pages a watched write must change: each subscribed session's
// change table has one page changed per write, and the rollback journal writes a copy of it too.
// `pages` random 4 KiB writes into a scratch file and one fsync, median of 15.
double disk_pages_ms(const std::string& folder, int pages) {
  const std::string path = folder + "/disk_pages.bin";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  constexpr int kSpan = 16384;  // 64 MiB
  if (::ftruncate(fd, static_cast<off_t>(kSpan) * 4096) != 0) throw std::runtime_error("ftruncate failed");
  ::fsync(fd);
  std::vector<char> page(4096, 'x');
  std::mt19937 random(7);
  std::vector<double> times;
  for (int rep = 0; rep < 15; ++rep) {
    const auto start = Clock::now();
    for (int i = 0; i < pages; ++i) {
      const off_t at = static_cast<off_t>(random() % kSpan) * 4096;
      if (::pwrite(fd, page.data(), page.size(), at) != static_cast<ssize_t>(page.size())) {
        throw std::runtime_error("pwrite failed");
      }
    }
    ::fsync(fd);
    times.push_back(ms_since(start));
  }
  ::close(fd);
  std::filesystem::remove(path);
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The disk alone against 10 sessions' pages, as a ratio.
double report_disk_floor(const std::string& folder, int sessions) {
  const double small = disk_pages_ms(folder, 2 * 10);
  const double large = disk_pages_ms(folder, 2 * sessions);
  add_row({"the disk alone: 2 random 4 KiB pages per session and one fsync, " + std::to_string(sessions) +
               " sessions (median of 15)",
           fixed(large, 2) + " ms", fixed(small, 2) + " ms", fixed(large / small), ""});
  return large / small;
}

int run_short(const std::string& folder, int reps, double fail_above) {
  SessionFile small(folder + "/subscribed_10.db", "scale_account", folder, true);
  SessionFile large(folder + "/subscribed_200.db", "scale_account", folder, true);
  small.grow_to(10, true);
  large.grow_to(200, true);
  WriteFigures fl, fs;
  task_writes(large, fl, small, fs, reps);
  const Ratios r = report_task_writes(200, fl, fs, "<= 6");
  const double disk = report_disk_floor(folder, 200);
  print_table();
  // A disk that other work keeps busy makes the same pages cost many times more (30 times was
  // seen): the check then allows what the disk alone takes. The fault it guards against costs
  // processor time and fails it either way on a quiet disk.
  const double bound = std::max(fail_above, disk);
  const bool failed = r.max() > bound || fl.failures > 0 || fs.failures > 0;
  std::printf("\ntask write, 200 vs 10 subscribed sessions: %.2fx at most (insert %.2f, update %.2f, delete %.2f); "
              "aim <= 6: %s; check <= %.1f (the larger of %.1f and the disk's own %.1f): %s\n",
              r.max(), r.insert, r.update, r.remove, r.max() <= 6.0 ? "met" : "missed", bound, fail_above, disk,
              failed ? "FAILED" : "passed");
  return failed ? 1 : 0;
}

int run_full(const std::string& folder, std::vector<int> counts, int max_sessions, int table_only, int reps_override) {
  counts.erase(std::remove_if(counts.begin(), counts.end(), [&](int c) { return c > max_sessions; }), counts.end());
  std::sort(counts.begin(), counts.end());
  if (counts.empty()) throw std::invalid_argument("no session count within --max-sessions");
  const int largest = counts.back();
  const int endpoint_at = std::min(1000, largest);
  progress("full run, counts up to " + std::to_string(largest) + " subscribed sessions; the endpoint at " +
           std::to_string(endpoint_at));

  thread_reads(folder);
  table_only_reads(folder, table_only);

  // The growing file and the 10-session file each belong to a real service, as logins make
  // sessions after its start (the start drops every session's leftovers).
  auto big_service = std::make_unique<Service>(folder + "/grow");
  auto small_service = std::make_unique<Service>(folder + "/ten");
  big_service->log_in();
  small_service->log_in();
  SessionFile big(big_service->database(), big_service->account, big_service->work, false);
  SessionFile small(small_service->database(), small_service->account, small_service->work, false);
  small.grow_to(10, true);

  for (const int count : counts) {
    big.grow_to(count, true);
    // Fewer repetitions once one write takes seconds.
    const int reps = reps_override > 0 ? reps_override : count <= 1000 ? 9 : count <= 2000 ? 5 : 3;
    WriteFigures fb, fs;
    task_writes(big, fb, small, fs, reps);
    const std::string aim = count == 500 ? "<= 12" : count == 1000 ? "<= 20" : "";
    report_task_writes(count, fb, fs, aim);
    report_disk_floor(folder, count);
    const Pair unseen = unseen_writes(big, small, count <= 1000 ? 15 : 7);
    add_row({"write no session sees (insert into projects), " + std::to_string(count) + " subscribed",
             fixed(unseen.a_ms, 2) + " ms", fixed(unseen.b_ms, 2) + " ms", fixed(unseen.ratio()),
             count == 1000 ? "<= 1.5" : ""});

    if (count == endpoint_at && big_service) {
      const Pair p = alternate(reps, [&](int) { big_service->create_task(); }, [&](int) { small_service->create_task(); });
      add_row({"create_task through the client endpoint, " + std::to_string(count) + " subscribed (median of " +
                   std::to_string(reps) + ")",
               fixed(p.a_ms, 1) + " ms", fixed(p.b_ms, 1) + " ms", fixed(p.ratio()), "<= 4"});
      // Their schedulers read the store for every queued task twice a second: they stop here so
      // that the larger counts measure the writes alone.
      big_service.reset();
      small_service.reset();
      progress("services stopped");
    }
  }

  add_row({"memory of this process (VmRSS / VmHWM), " + std::to_string(largest) + " subscribed",
           fixed(process_memory_mb("VmRSS"), 0) + " / " + fixed(process_memory_mb("VmHWM"), 0) + " MB", "", "", ""});

  // A start over the file the largest count left: construction (with its clean-up) through start
  // until both endpoints serve.
  const double size_before = file_mb(big.path());
  const std::string work = folder + "/grow";
  const auto start = Clock::now();
  double serving_s = 0.0;
  {
    Service restarted(work);
    serving_s = ms_since(start) / 1000.0;
    add_row({"start after " + std::to_string(largest) + " subscribed sessions, until both endpoints serve",
             fixed(serving_s, 2) + " s", "", "", "<= 5 s"});
    add_row({"database file before / after that start", fixed(size_before, 1) + " / " + fixed(file_mb(big.path()), 1) + " MB",
             "", "", "compacted when more than half the pages were freed"});
    add_row({"memory of this process after that start (VmRSS)", fixed(process_memory_mb("VmRSS"), 0) + " MB", "", "", ""});
  }
  print_table();
  return 0;
}

std::vector<int> parse_counts(const std::string& text) {
  std::vector<int> counts;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) counts.push_back(std::stoi(item));
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  bool short_mode = false;
  double fail_above = 6.0;
  int max_sessions = 3000;
  int reps = 0;
  int table_only = 3000;
  std::vector<int> counts = {10, 500, 1000, 2000, 3000};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--short") {
      short_mode = true;
    } else if (arg == "--fail-above" && has_value) {
      fail_above = std::stod(argv[++i]);
    } else if (arg == "--max-sessions" && has_value) {
      max_sessions = std::stoi(argv[++i]);
    } else if (arg == "--counts" && has_value) {
      counts = parse_counts(argv[++i]);
    } else if (arg == "--table-only" && has_value) {
      table_only = std::stoi(argv[++i]);
    } else if (arg == "--reps" && has_value) {
      reps = std::stoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--short [--fail-above RATIO]] [--max-sessions N] [--counts 10,500,...] [--table-only N] [--reps N]\n", argv[0]);
      return 2;
    }
  }
  core::create_logger("session_scale_bench", "", false, core::ERROR);
  const std::string folder = bench::make_bench_folder("session_scale_bench");
  const auto start = Clock::now();
  int status = 0;
  try {
    status = short_mode ? run_short(folder, reps > 0 ? reps : 15, fail_above) : run_full(folder, counts, max_sessions, table_only, reps);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "session_scale_bench: %s\n", e.what());
    status = 2;
  }
  progress("finished in " + fixed(ms_since(start) / 1000.0, 1) + " s");
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return status;
}
