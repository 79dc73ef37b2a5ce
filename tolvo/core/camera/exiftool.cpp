/*
 * Keeps one ExifTool child running, feeds it commands through standard input and cuts its answers
 * out of the two output streams at numbered markers. A batch starts the child, probes it with
 * -ver, sends all paths in one command, stops the child and parses the JSON. Failures come back as
 * error texts in the result objects. Commands share the child's output buffers, so they must run
 * one after another on a given process.
 */
#include "tolvo/core/camera/exiftool.h"

#include <charconv>
#include <random>

#include "tolvo/core/util/json_depth.h"

namespace tolvo::cameras {

using core::ChildIoStatus;
using core::Json;

namespace {

// One engine per thread avoids locking. The number always has six digits and ties an answer's
// markers to its command.
int next_command_number() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<int>(100000, 999999)(engine);
}

// Spelled out because std::isspace depends on the locale and is undefined for negative char
// values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

size_t trimmed_end(const std::string& s) {
  size_t end = s.size();
  while (end > 0 && is_space(s[end - 1])) --end;
  return end;
}

// Position of `marker` when `text`, trailing white space aside, ends with it.
std::optional<size_t> ends_with_marker(const std::string& text, const std::string& marker) {
  // For "[]\n{ready123456}\n" the trimmed end is 16 and the marker has 13 characters, so the
  // result is 3, the length of the answer before it.
  size_t end = trimmed_end(text);
  if (end < marker.size() || text.compare(end - marker.size(), marker.size(), marker) != 0) return std::nullopt;
  return end - marker.size();
}

// A closed stream and a broken pipe both mean that the child has gone, so they share one text. The
// timeout text gives the configured limit, not the time measured.
std::string io_failure_text(const core::ChildIoResult& r, const ExifToolSettings& settings) {
  switch (r.status) {
    case ChildIoStatus::TIMEOUT:
      return "exiftool gave no answer for " + std::to_string(settings.idle_timeout.count()) + " ms";
    case ChildIoStatus::CLOSED:
    case ChildIoStatus::BROKEN_PIPE:
      return "exiftool ended before it answered";
    default:
      return "exiftool: " + r.text();
  }
}

}  // namespace

std::unique_ptr<ExifToolProcess> ExifToolProcess::start(const ExifToolSettings& settings, std::string& error) {
  std::optional<std::string> path = core::find_executable(settings.executable);
  if (!path) {
    error = "\"" + settings.executable + "\" is not found, on path or as absolute path";
    return nullptr;
  }
  core::ChildOptions options;
  options.idle_timeout = settings.idle_timeout;
  // With -stay_open and "-@ -" ExifTool keeps reading arguments from standard input. What follows
  // -common_args applies to every command: -G puts the group in the key, as in "XMP:RtkFlag", and
  // -n asks for plain numbers instead of formatted text.
  core::ChildStart s = core::ChildProcess::start(
      *path, {"-stay_open", "True", "-@", "-", "-common_args", "-G", "-n"}, options);
  if (!s.child) {
    error = s.error;
    return nullptr;
  }
  // Catches a child that has ended already. One that ends later is noticed by the first execute()
  // instead.
  if (s.child->has_exited()) {
    s.child->stop(std::chrono::milliseconds(0));
    error = "exiftool did not execute successfully";
    return nullptr;
  }
  return std::unique_ptr<ExifToolProcess>(new ExifToolProcess(std::move(s.child), settings));
}

ExifToolProcess::ExifToolProcess(std::unique_ptr<core::ChildProcess> child, const ExifToolSettings& settings)
    : _child(std::move(child)), _settings(settings) {}

// Ends the child on paths that never call stop(); after an explicit stop() it does nothing.
ExifToolProcess::~ExifToolProcess() { stop(); }

ExifToolCommandResult ExifToolProcess::execute(const std::vector<std::string>& args) {
  ExifToolCommandResult result;
  const std::string number = std::to_string(next_command_number());
  std::string text;
  for (const std::string& a : args) {
    text += a;
    text += '\n';
  }
  // ExifTool prints the -echo4 text to standard error after processing, with its status filled in,
  // and answers -execute<number> with {ready<number>} on standard output. For number 123456 and
  // status 0, standard error ends with "=0=post123456".
  text += "-echo4\n=${status}=post" + number + "\n-execute" + number + "\n";

  // Must come before the write: text left over from an earlier command would otherwise become part
  // of this answer.
  _child->out().clear();
  _child->err().clear();
  core::ChildIoResult io = _child->write_input(text);
  if (!io.ok()) {
    result.error = io_failure_text(io, _settings);
    return result;
  }
  const std::string ready = "{ready" + number + "}";
  const std::string post = "post" + number;
  // Waits for both markers because the streams are separate pipes, and one can be complete while
  // the other is still arriving.
  io = _child->read_until([&](const std::string& out, const std::string& err) {
    return ends_with_marker(out, ready) && ends_with_marker(err, post);
  });
  if (!io.ok()) {
    result.error = io_failure_text(io, _settings);
    return result;
  }
  std::string& out = _child->out();
  std::string& err = _child->err();
  out.resize(*ends_with_marker(out, ready));
  err.resize(*ends_with_marker(err, post));

  // Standard error now ends with "=<status>=".
  if (err.empty() || err.back() != '=') {
    std::string got = err.empty() ? std::string() : std::string(1, err.back());
    result.status_missing = true;
    result.error = "Exiftool expected to return status on stderr, but got unexpected character: " + got + " != =";
    return result;
  }
  // The search starts just before the closing '='. In "warn\n=0=" that one is at 7 and the opening
  // one at 5, which leaves "0" as the status. The size test keeps size() - 2 from wrapping around.
  size_t open = err.size() >= 2 ? err.rfind('=', err.size() - 2) : std::string::npos;
  std::string_view status_text;
  if (open != std::string::npos) status_text = std::string_view(err).substr(open + 1, err.size() - open - 2);
  int status = 0;
  auto [end, ec] = std::from_chars(status_text.data(), status_text.data() + status_text.size(), status);
  // from_chars stops quietly at the first character it cannot use, so "1x" would pass as 1 without
  // the comparison of end.
  if (open == std::string::npos || status_text.empty() || ec != std::errc() ||
      end != status_text.data() + status_text.size()) {
    result.error = "Exiftool returned a status that is not an integer: " + err;
    return result;
  }
  // Here ok means only that the answer was complete and well formed; the status may still be
  // non-zero, and judging it is left to the caller.
  result.ok = true;
  result.status = status;
  result.output = std::move(out);
  result.errors = err.substr(0, open);
  out.clear();
  err.clear();
  return result;
}

void ExifToolProcess::stop() {
  if (_stopped) return;
  _stopped = true;
  // A child that has gone already makes this write fail; stop() below still reaps it. The
  // request gets the grace period, not the idle limit: a child that no longer reads must not
  // hold the stop up for another idle limit before the grace even starts.
  const auto started = std::chrono::steady_clock::now();
  _child->set_idle_timeout(_settings.stop_grace);
  _child->write_input("-stay_open\nFalse\n");
  // The write uses up part of the grace period: with 2000 ms of grace and 300 ms spent writing,
  // the child has 1700 ms left to exit.
  auto left = _settings.stop_grace -
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  _child->stop(left.count() > 0 ? left : std::chrono::milliseconds(0));
}

ExifToolRun run_exiftool_batch(const ExifToolSettings& settings, const std::vector<std::string>& paths) {
  ExifToolRun run;
  std::unique_ptr<ExifToolProcess> exiftool = ExifToolProcess::start(settings, run.error);
  if (!exiftool) return run;

  // Tries out the status exchange before any image is sent. A missing status is reported as a
  // likely version problem; the version number itself is not compared.
  ExifToolCommandResult version = exiftool->execute({"-ver"});
  if (!version.ok) {
    exiftool->stop();
    run.error = version.status_missing ? std::string("Error retrieving Exiftool info.  Is your Exiftool version "
                                                     "('exiftool -ver') >= required version ('") +
                                             kExifToolRequiredVersion + "')?"
                                       : version.error;
    return run;
  }
  // Comes after the probe, so a missing or failing ExifTool is reported even when there is nothing
  // to read.
  if (paths.empty()) {
    exiftool->stop();
    run.ok = true;
    return run;
  }

  std::vector<std::string> args = {"-j", "-fast", "-m", "-P"};
  args.insert(args.end(), paths.begin(), paths.end());
  ExifToolCommandResult batch = exiftool->execute(args);
  // The child is no longer needed whatever the outcome, since batch holds its own strings.
  exiftool->stop();
  if (!batch.ok) {
    run.error = batch.error;
    return run;
  }
  // Set before the checks below, so a run that fails there still carries ExifTool's status and
  // messages.
  run.status = batch.status;
  run.errors = std::move(batch.errors);
  size_t end = trimmed_end(batch.output);
  // A non-zero status counts as failure only without output, because ExifTool can report an error
  // for one file and still print JSON for the others.
  if (end == 0) {
    run.error = batch.status != 0 ? "execute returned a non-zero exit status: " + std::to_string(batch.status)
                                  : "execute_json expected output on stdout but got none";
    return run;
  }
  // Bounded while parsing: a deeper answer would overflow the stack of whatever copies it.
  std::optional<Json> answer = core::parse_json(batch.output);
  // With -j ExifTool prints an array with an object per file, so any other JSON value is refused
  // too.
  if (!answer || !answer->is_array()) {
    run.error = "execute_json received invalid JSON output from exiftool";
    return run;
  }
  run.answer = std::move(*answer);
  run.ok = true;
  return run;
}

}  // namespace tolvo::cameras
