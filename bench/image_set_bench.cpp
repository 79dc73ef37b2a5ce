// An image set of 2,000 fixture copies, from create_dataset until its builder ends (listing, ten
// ExifTool runs of 200 files, the rules, ten appends to SQLite, the final update), for `readers`
// 1, 2 and 4, against two bare ExifTool baselines measured in the same run:
//   shape: bare ExifTool in the builder's shape, the same ten 200-file runs with the same
//          arguments, `readers` at a time (the limit beneath the builder);
//   one:   one bare run over all 2,000 files.
// For information, a third bare side: the shape with the builder's in-order window (run k + readers
// starts once runs 0 to k have ended), which shows what the window itself costs against the
// pool above. The sides take turns in a rotating order; the counters give the medians, each
// side's images per second, ours/shape (time) and ours over one run (images per second).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "exiftool_bench_support.h"
#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/dataset/types/image_set.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"

namespace {

using namespace tolvo::core;
using tolvo::bench::median;
using Clock = std::chrono::steady_clock;

constexpr size_t kImages = 2000;

struct Setup {
  tolvo::bench::BenchFolder images{"tolvo_image_set_bench_images"};
  tolvo::bench::BenchFolder store{"tolvo_image_set_bench_store"};
  std::vector<std::string> paths = tolvo::bench::copy_fixture_images(images.path, kImages);
};

Setup& setup() {
  static Setup s;
  return s;
}

double elapsed_ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One image set built from the folder; the milliseconds from create_dataset to the builder's end.
double build_once(DatasetManager& dm, const std::string& folder) {
  const ImageSetCreateOptions options(
      Json{{"build_after_creation", true}, {"source", {{"type", 1}, {"uri", folder}}}});
  const auto t0 = Clock::now();
  std::optional<Dataset> made = dm.create_dataset(DatasetImageSetNew(), options);
  if (!made) throw std::runtime_error("image set not created");
  for (const auto& b : dm.dataset_builders()) b->join();
  const double ms = elapsed_ms(t0);
  const std::optional<Json> meta = dm.get_dataset_meta(made->id());
  if (!meta || (*meta)["count"] != kImages || (*meta)["state"] != 12) {
    throw std::runtime_error("image set not complete with every image");
  }
  dm.delete_dataset(made->id());
  return ms;
}

double bare_once(const std::vector<std::vector<std::string>>& batches) {
  const auto t0 = Clock::now();
  for (const auto& b : batches) benchmark::DoNotOptimize(tolvo::bench::bare_batch(b));
  return elapsed_ms(t0);
}

// The batches run `readers` at a time: each runner takes the next batch when its run is over.
double bare_shape_once(const std::vector<std::vector<std::string>>& batches, size_t readers) {
  const auto t0 = Clock::now();
  std::atomic<size_t> next{0};
  std::vector<std::exception_ptr> errors(readers);
  std::vector<std::thread> runners;
  for (size_t r = 0; r < readers; ++r) {
    runners.emplace_back([&, r] {
      try {
        for (size_t b = next++; b < batches.size(); b = next++) benchmark::DoNotOptimize(tolvo::bench::bare_batch(batches[b]));
      } catch (...) {
        errors[r] = std::current_exception();
      }
    });
  }
  for (std::thread& t : runners) t.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
  return elapsed_ms(t0);
}

// The batches in the builder's window: run b starts once runs 0 to b - readers have ended.
double bare_in_order_once(const std::vector<std::vector<std::string>>& batches, size_t readers) {
  const auto t0 = Clock::now();
  std::vector<std::exception_ptr> errors(batches.size());
  std::vector<std::thread> runs;
  for (size_t b = 0; b < batches.size(); ++b) {
    if (b >= readers) runs[b - readers].join();
    runs.emplace_back([&, b] {
      try {
        benchmark::DoNotOptimize(tolvo::bench::bare_batch(batches[b]));
      } catch (...) {
        errors[b] = std::current_exception();
      }
    });
  }
  for (std::thread& t : runs)
    if (t.joinable()) t.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
  return elapsed_ms(t0);
}

void BM_ImageSetReaders(benchmark::State& state) {
  Setup& s = setup();
  const size_t readers = static_cast<size_t>(state.range(0));
  const std::string db = s.store.path + "/tolvo_database.db";
  auto datasets = std::make_shared<TolvoDatabaseSqlite>(db, "datasets", std::string(), true);
  auto items = std::make_shared<TolvoDatabaseSqlite>(db, "data_items", std::string(), true);
  tolvo::cameras::ExifToolSettings exiftool;
  exiftool.idle_timeout = std::chrono::milliseconds(tolvo::bench::kBareIdleMs);
  exiftool.readers = readers;
  DatasetManager dm({datasets, items}, s.store.path + "/datasets", false, exiftool);
  const auto batches = tolvo::bench::batches_of(s.paths, DatasetBuilder_ImageSet::kBatchSize);

  std::vector<double> ours, shape, in_order, one;
  size_t k = 0;
  for (auto _ : state) {
    for (size_t turn = 0; turn < 4; ++turn) {
      switch ((turn + k) % 4) {
        case 0: ours.push_back(build_once(dm, s.images.path)); break;
        case 1: shape.push_back(bare_shape_once(batches, readers)); break;
        case 2: in_order.push_back(bare_in_order_once(batches, readers)); break;
        default: one.push_back(bare_once({s.paths})); break;
      }
    }
    ++k;
  }
  const double images = static_cast<double>(kImages);
  state.counters["readers"] = static_cast<double>(readers);
  state.counters["ours_ms"] = median(ours);
  state.counters["shape_ms"] = median(shape);
  state.counters["one_run_ms"] = median(one);
  state.counters["ours_img_s"] = images / (median(ours) / 1000.0);
  state.counters["shape_img_s"] = images / (median(shape) / 1000.0);
  state.counters["one_run_img_s"] = images / (median(one) / 1000.0);
  state.counters["in_order_ms"] = median(in_order);
  state.counters["ours_over_shape"] = median(ours) / median(shape);
  state.counters["ours_over_in_order"] = median(ours) / median(in_order);
  state.counters["ours_x_one_run"] = median(one) / median(ours);
  state.counters["runs_each"] = static_cast<double>(ours.size());
}
BENCHMARK(BM_ImageSetReaders)->Arg(1)->Arg(2)->Arg(4)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
