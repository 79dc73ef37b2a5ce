// An image set of 2,000 fixture copies, from create_dataset until its builder ends (listing, ten
// ExifTool runs of 200 files, the rules, ten appends to SQLite, the final update), against the
// limit beneath it: bare ExifTool making the same ten 200-file runs with the same arguments. The
// sides alternate; the counters give the medians, ours/bare and each side's images per second.
// One bare 2,000-file run is shown for information: one child per batch is what costs more.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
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

void BM_ImageSetOursVsBare(benchmark::State& state) {
  Setup& s = setup();
  const std::string db = s.store.path + "/tolvo_database.db";
  auto datasets = std::make_shared<TolvoDatabaseSqlite>(db, "datasets", std::string(), true);
  auto items = std::make_shared<TolvoDatabaseSqlite>(db, "data_items", std::string(), true);
  DatasetManager dm({datasets, items}, s.store.path + "/datasets", false);
  const auto batches = tolvo::bench::batches_of(s.paths, DatasetBuilder_ImageSet::kBatchSize);

  std::vector<double> ours, bare;
  bool ours_first = true;
  for (auto _ : state) {
    if (ours_first) {
      ours.push_back(build_once(dm, s.images.path));
      bare.push_back(bare_once(batches));
    } else {
      bare.push_back(bare_once(batches));
      ours.push_back(build_once(dm, s.images.path));
    }
    ours_first = !ours_first;
  }
  state.counters["ours_ms_median"] = median(ours);
  state.counters["bare_ms_median"] = median(bare);
  state.counters["ours_over_bare"] = median(ours) / median(bare);
  state.counters["ours_images_per_s"] = kImages / (median(ours) / 1000.0);
  state.counters["bare_images_per_s"] = kImages / (median(bare) / 1000.0);
  state.counters["runs_each"] = static_cast<double>(ours.size());
}
BENCHMARK(BM_ImageSetOursVsBare)->Iterations(4)->Unit(benchmark::kMillisecond);

// For information: bare ExifTool reading all 2,000 files in one run.
void BM_BareOneRunOfAll(benchmark::State& state) {
  Setup& s = setup();
  std::vector<double> runs;
  for (auto _ : state) runs.push_back(bare_once({s.paths}));
  state.counters["bare_one_run_ms"] = median(runs);
  state.counters["images_per_s"] = kImages / (median(runs) / 1000.0);
}
BENCHMARK(BM_BareOneRunOfAll)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
