// Image metadata through the camera manager against the limit beneath it: bare ExifTool
// stay-open runs over the same 1,000 files, with the same arguments, commands and batches of
// 200 (start, "-ver", one batch command, stop), reading its output and nothing more. The two
// sides alternate within each iteration; the counters give the medians and ours/bare.
// A second benchmark measures the cost that is ours alone: parsing a captured answer and
// applying the rules, in microseconds per image.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "exiftool_bench_support.h"
#include "tolvo/core/camera/camera_database.h"

namespace {

using tolvo::bench::bare_batch;
using tolvo::bench::BareExifTool;
using tolvo::bench::median;
using tolvo::cameras::CameraDatabase;
using tolvo::core::Json;
using Clock = std::chrono::steady_clock;

constexpr size_t kImages = 1000;
constexpr size_t kBatch = 200;

// 1,000 copies of the fixture images in one folder, in the builder's order.
const std::vector<std::string>& image_paths() {
  static const tolvo::bench::BenchFolder folder("tolvo_metadata_bench");
  static const std::vector<std::string> paths = tolvo::bench::copy_fixture_images(folder.path, kImages);
  return paths;
}

std::vector<std::vector<std::string>> batches() { return tolvo::bench::batches_of(image_paths(), kBatch); }

size_t our_batch(const CameraDatabase& manager, const std::vector<std::string>& batch) {
  size_t n = 0;
  auto sequence = manager.get_meta_from_image(batch);
  while (auto entry = sequence.next()) {
    benchmark::DoNotOptimize(entry->metadata);
    ++n;
  }
  return n;
}


// ---- benchmarks ------------------------------------------------------------------------------

void BM_ThousandImagesOursVsBare(benchmark::State& state) {
  const auto all = batches();
  CameraDatabase manager("a");
  std::vector<double> ours, bare;
  bool ours_first = true;
  auto time_ours = [&] {
    auto t0 = Clock::now();
    size_t n = 0;
    for (const auto& b : all) n += our_batch(manager, b);
    if (n != kImages) throw std::runtime_error("ours read " + std::to_string(n) + " images");
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  };
  auto time_bare = [&] {
    auto t0 = Clock::now();
    for (const auto& b : all) benchmark::DoNotOptimize(bare_batch(b));
    bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  };
  for (auto _ : state) {
    if (ours_first) {
      time_ours();
      time_bare();
    } else {
      time_bare();
      time_ours();
    }
    ours_first = !ours_first;
  }
  state.counters["ours_ms_median"] = median(ours);
  state.counters["bare_ms_median"] = median(bare);
  state.counters["ours_over_bare"] = median(ours) / median(bare);
  state.counters["runs_each"] = static_cast<double>(ours.size());
}
BENCHMARK(BM_ThousandImagesOursVsBare)->Iterations(7)->Unit(benchmark::kMillisecond);

// A captured answer of the first batch of 200 images, without its ready marker.
const std::string& captured_answer() {
  static const std::string answer = [] {
    const auto all = batches();
    BareExifTool exiftool;
    exiftool.execute({"-ver"}, 100001);
    std::vector<std::string> args = {"-j", "-fast", "-m", "-P"};
    args.insert(args.end(), all[0].begin(), all[0].end());
    std::string text = exiftool.execute(args, 100002);
    text.resize(text.rfind("{ready"));
    return text;
  }();
  return answer;
}

// Parse plus rules on the captured answer: the cost that is ours alone.
void BM_OwnCostPerImage(benchmark::State& state) {
  const std::string& answer = captured_answer();
  CameraDatabase manager("a");
  size_t images = 0;
  for (auto _ : state) {
    Json parsed = Json::parse(answer);
    for (const Json& object : parsed) {
      benchmark::DoNotOptimize(manager.metadata_from_exif(object));
      ++images;
    }
  }
  // Seconds per image, shown with its prefix ("25u" is 25 microseconds).
  state.counters["per_image"] =
      benchmark::Counter(static_cast<double>(images), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OwnCostPerImage)->Unit(benchmark::kMillisecond);

// The rules alone, on an answer parsed once: how the own cost splits.
void BM_RulesOnlyPerImage(benchmark::State& state) {
  const Json parsed = Json::parse(captured_answer());
  CameraDatabase manager("a");
  size_t images = 0;
  for (auto _ : state) {
    for (const Json& object : parsed) {
      benchmark::DoNotOptimize(manager.metadata_from_exif(object));
      ++images;
    }
  }
  state.counters["per_image"] =
      benchmark::Counter(static_cast<double>(images), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RulesOnlyPerImage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
