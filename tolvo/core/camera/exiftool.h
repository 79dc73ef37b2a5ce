#pragma once
// ExifTool in its stay-open batch mode: one child per run, commands written to its standard
// input one argument per line, each command closed by a status echo on standard error and a
// numbered ready marker on standard output.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tolvo/core/util/child_process.h"
#include "tolvo/core/util/json.h"

namespace tolvo::cameras {

// The smaller of 4 and half the cores, at least 1.
inline size_t default_metadata_readers() {
  return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

struct ExifToolSettings {
  // An absolute path, or a bare name looked up on PATH (never in the current folder).
  std::string executable = "exiftool";
  // A command fails when ExifTool writes nothing for this long.
  std::chrono::milliseconds idle_timeout{60000};
  // How long a stopping ExifTool may take before it is killed.
  std::chrono::milliseconds stop_grace{30000};
  // ExifTool runs an image-set builder keeps going at once, reading batches ahead of its worker
  // (each builder its own). 1 (and 0) reads each batch on the worker when it asks for it.
  size_t readers = default_metadata_readers();
};

// Version the reader needs (the status echo of "-echo4" arrived with it).
inline constexpr const char* kExifToolRequiredVersion = "12.15";

struct ExifToolCommandResult {
  bool ok = false;
  std::string error;  // why the command failed
  // Set when the status echo was missing its closing "=" (ExifTool too old for "${status}").
  bool status_missing = false;
  int status = 0;      // ExifTool's exit status for the command
  std::string output;  // standard output without the ready marker
  std::string errors;  // standard error without the status echo
};

class ExifToolProcess {
 public:
  // Starts "<exe> -stay_open True -@ - -common_args -G -n". On failure returns null and sets
  // `error`: "\"exiftool\" is not found, on path or as absolute path", "exiftool did not
  // execute successfully", or the system's reason.
  static std::unique_ptr<ExifToolProcess> start(const ExifToolSettings& settings, std::string& error);

  ~ExifToolProcess();

  // Sends one command (arguments one per line) and waits for its markers.
  ExifToolCommandResult execute(const std::vector<std::string>& args);

  // Asks ExifTool to leave, waits for it up to the grace period, then kills its process group
  // and reaps it. Runs from the destructor too.
  void stop();

 private:
  ExifToolProcess(std::unique_ptr<core::ChildProcess> child, const ExifToolSettings& settings);
  std::unique_ptr<core::ChildProcess> _child;
  ExifToolSettings _settings;
  bool _stopped = false;
};

struct ExifToolRun {
  bool ok = false;
  std::string error;   // the failure's text, to be logged by the caller
  int status = 0;      // exit status of the batch command
  std::string errors;  // ExifTool's standard error for the batch
  core::Json answer = core::Json::array();  // one object per file ExifTool read
};

// One whole run: start, "-ver", the batch command "-j -fast -m -P <paths>" (left out when
// `paths` is empty), stop. A non-zero exit status does not fail the run when the output holds
// the files ExifTool did read; it fails when there is no output.
ExifToolRun run_exiftool_batch(const ExifToolSettings& settings, const std::vector<std::string>& paths);

}  // namespace tolvo::cameras
