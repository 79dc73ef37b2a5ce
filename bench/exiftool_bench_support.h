/*
 * Gives image benchmarks their input files, a plain driver for an ExifTool child process, and a
 * median. copy_fixture_images fills a folder, batches_of cuts the path list, and bare_batch sends
 * one batch through a BareExifTool that lives only for that call. Commands go down the child's
 * standard input, and execute reads both output streams until each ends in a marker with the
 * command's number, so commands on one object must run one after another, with differing numbers.
 */
#pragma once
// The bare ExifTool side of the benchmarks that read image metadata: copies of the fixture
// images in a scratch folder, and ExifTool stay-open runs with our arguments and commands
// (start, "-ver", one batch command, stop) that read its output and nothing more.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tolvo/core/util/child_process.h"

extern char** environ;

namespace tolvo::bench {

// A scratch folder removed when the object goes.
struct BenchFolder {
  explicit BenchFolder(const std::string& prefix) : path(make_bench_folder(prefix)) {}
  ~BenchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  std::string path;
};

// `count` copies of the fixture images in `folder`, named so that the builder's order is theirs.
inline std::vector<std::string> copy_fixture_images(const std::string& folder, size_t count) {
  namespace fs = std::filesystem;
  std::vector<fs::path> fixtures;
  for (const auto& e : fs::directory_iterator(fs::path(TOLVO_FIXTURES_DIR) / "images"))
    if (e.path().extension() == ".jpg") fixtures.push_back(e.path());
  // directory_iterator gives no fixed order; sorting keeps the choice of fixture for each index
  // the same from run to run.
  std::sort(fixtures.begin(), fixtures.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    char name[32];
    // Four digits keep name order equal to number order up to 9999: img_0002 sorts before
    // img_0010.
    snprintf(name, sizeof name, "img_%04zu.jpg", i);
    fs::path p = fs::path(folder) / name;
    fs::copy_file(fixtures[i % fixtures.size()], p, fs::copy_options::overwrite_existing);
    out.push_back(p.string());
  }
  return out;
}

inline std::vector<std::vector<std::string>> batches_of(const std::vector<std::string>& paths, size_t size) {
  std::vector<std::vector<std::string>> out;
  // size must not be 0, or i never advances. 450 paths by 200 give batches of 200, 200 and 50.
  for (size_t i = 0; i < paths.size(); i += size)
    out.emplace_back(paths.begin() + i, paths.begin() + std::min(paths.size(), i + size));
  return out;
}

inline const std::string& exiftool_path() {
  static const std::string path = tolvo::core::find_executable("exiftool").value_or("/usr/bin/exiftool");
  return path;
}

inline bool ends_with_trimmed(const std::string& s, const std::string& marker) {
  size_t end = s.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return false;
  ++end;
  return end >= marker.size() && s.compare(end - marker.size(), marker.size(), marker) == 0;
}

class BareExifTool {
 public:
  BareExifTool() {
    int in[2], out[2], err[2];
    // Close-on-exec keeps these ends out of children spawned by other threads; a stray copy of
    // in[1] would hide the end of input from this child. dup2 clears the flag on 0, 1 and 2.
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
    // The parent drops the child's ends, so read can report end of file once the child has gone.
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
    // For number 5, standard output ends in {ready5} and standard error in post5.
    text += "-echo4\n=${status}=post" + n + "\n-execute" + n + "\n";
    write_all(text);
    std::string out, err;
    const std::string ready = "{ready" + n + "}", post = "post" + n;
    char buffer[65536];
    // Both markers are awaited, since the streams finish in no set order and leftover error text
    // would run into the next command's.
    while (!ends_with_trimmed(out, ready) || !ends_with_trimmed(err, post)) {
      struct pollfd fds[2] = {{_out, POLLIN, 0}, {_err, POLLIN, 0}};
      // The 60 seconds bound each wait for new bytes, not the whole command.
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
    // The child is reaped before the read ends close, so its last writes still have a reader.
    waitpid(_pid, nullptr, 0);
    close(_out);
    close(_err);
  }

  BareExifTool(const BareExifTool&) = delete;
  BareExifTool& operator=(const BareExifTool&) = delete;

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

// One whole bare run over `batch`: start, "-ver", the batch command, stop. The answer's size.
inline size_t bare_batch(const std::vector<std::string>& batch) {
  // A new process for each call; it is stopped and reaped before the caller gets the size, so a
  // timer around the call covers start and stop too.
  BareExifTool exiftool;
  exiftool.execute({"-ver"}, 100001);
  std::vector<std::string> args = {"-j", "-fast", "-m", "-P"};
  args.insert(args.end(), batch.begin(), batch.end());
  return exiftool.execute(args, 100002).size();
}

// v is a copy, so the caller's order stays. It must not be empty; 1, 2, 4, 9 give 3.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

}  // namespace tolvo::bench
