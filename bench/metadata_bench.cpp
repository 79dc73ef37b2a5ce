// Image metadata through the camera manager against the limit beneath it: bare ExifTool
// stay-open runs over the same 1,000 files, with the same arguments, commands and batches of
// 200 (start, "-ver", one batch command, stop), reading its output and nothing more. The two
// sides alternate within each iteration; the counters give the medians and ours/bare.
// A second benchmark measures the cost that is ours alone: parsing a captured answer and
// applying the rules, in microseconds per image.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tolvo/core/camera/camera_database.h"
#include "tolvo/core/util/child_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tolvo::cameras::CameraDatabase;
using tolvo::core::Json;
using Clock = std::chrono::steady_clock;

constexpr size_t kImages = 1000;
constexpr size_t kBatch = 200;

// The benchmark's folder, removed when the program ends.
struct BenchFolder {
  BenchFolder() : path(tolvo::bench::make_bench_folder("tolvo_metadata_bench")) {}
  ~BenchFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

// 1,000 copies of the fixture images in one folder, in the builder's order.
const std::vector<std::string>& image_paths() {
  static const BenchFolder folder;
  static const std::vector<std::string> paths = [] {
    const std::string& tmpl = folder.path;
    std::vector<fs::path> fixtures;
    for (const auto& e : fs::directory_iterator(fs::path(TOLVO_FIXTURES_DIR) / "images"))
      if (e.path().extension() == ".jpg") fixtures.push_back(e.path());
    std::sort(fixtures.begin(), fixtures.end());
    std::vector<std::string> out;
    for (size_t i = 0; i < kImages; ++i) {
      char name[32];
      snprintf(name, sizeof name, "img_%04zu.jpg", i);
      fs::path p = fs::path(tmpl) / name;
      fs::copy_file(fixtures[i % fixtures.size()], p, fs::copy_options::overwrite_existing);
      out.push_back(p.string());
    }
    return out;
  }();
  return paths;
}

std::vector<std::vector<std::string>> batches() {
  const auto& paths = image_paths();
  std::vector<std::vector<std::string>> out;
  for (size_t i = 0; i < paths.size(); i += kBatch)
    out.emplace_back(paths.begin() + i, paths.begin() + std::min(paths.size(), i + kBatch));
  return out;
}

const std::string& exiftool_path() {
  static const std::string path = tolvo::core::find_executable("exiftool").value_or("/usr/bin/exiftool");
  return path;
}

// ---- the bare side ---------------------------------------------------------------------------

bool ends_with_trimmed(const std::string& s, const std::string& marker) {
  size_t end = s.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return false;
  ++end;
  return end >= marker.size() && s.compare(end - marker.size(), marker.size(), marker) == 0;
}

class BareExifTool {
 public:
  BareExifTool() {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> args = {exiftool_path(), "-stay_open", "True", "-@", "-", "-common_args", "-G", "-n"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&_pid, exiftool_path().c_str(), &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("posix_spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    _in = in[1];
    _out = out[0];
    _err = err[0];
  }

  // One command; its standard output.
  std::string execute(const std::vector<std::string>& args, int number) {
    std::string text;
    for (const auto& a : args) text += a + "\n";
    const std::string n = std::to_string(number);
    text += "-echo4\n=${status}=post" + n + "\n-execute" + n + "\n";
    write_all(text);
    std::string out, err;
    const std::string ready = "{ready" + n + "}", post = "post" + n;
    char buffer[65536];
    while (!ends_with_trimmed(out, ready) || !ends_with_trimmed(err, post)) {
      struct pollfd fds[2] = {{_out, POLLIN, 0}, {_err, POLLIN, 0}};
      if (poll(fds, 2, 60000) <= 0) throw std::runtime_error("bare exiftool gave no answer");
      for (int i = 0; i < 2; ++i) {
        if (!fds[i].revents) continue;
        ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got <= 0) throw std::runtime_error("bare exiftool ended");
        (i == 0 ? out : err).append(buffer, static_cast<size_t>(got));
      }
    }
    return out;
  }

  ~BareExifTool() {
    write_all("-stay_open\nFalse\n");
    close(_in);
    waitpid(_pid, nullptr, 0);
    close(_out);
    close(_err);
  }

 private:
  void write_all(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(_in, text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("write");
      done += static_cast<size_t>(n);
    }
  }
  pid_t _pid = -1;
  int _in = -1, _out = -1, _err = -1;
};

size_t bare_batch(const std::vector<std::string>& batch) {
  BareExifTool exiftool;
  exiftool.execute({"-ver"}, 100001);
  std::vector<std::string> args = {"-j", "-fast", "-m", "-P"};
  args.insert(args.end(), batch.begin(), batch.end());
  return exiftool.execute(args, 100002).size();
}

size_t our_batch(const CameraDatabase& manager, const std::vector<std::string>& batch) {
  size_t n = 0;
  auto sequence = manager.get_meta_from_image(batch);
  while (auto entry = sequence.next()) {
    benchmark::DoNotOptimize(entry->metadata);
    ++n;
  }
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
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
