/*
 * Runs the start of the process as a fixed sequence in which each step can end it. A step that
 * fails returns an EarlyStart with an exit status, and the caller gets a login only when that
 * status is unset. Failures of the configuration, the log file or the reply's write go to standard
 * error as plain text, while a refused login is answered on standard output. The logger is created
 * only after the configuration has named its file, so nothing is logged before that.
 */
#include "tolvo/bridge/start_up.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "tolvo/bridge/command_line.h"
#include "tolvo/bridge/frames.h"
#include "tolvo/bridge/reply_lines.h"
#include "tolvo/bridge/start_up_input.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/util/console.h"
#include "tolvo/core/service/failure_text.h"

namespace tolvo::bridge {

std::string local_time_text(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  const time_t seconds = time_t(duration_cast<std::chrono::seconds>(since).count());
  // The remainder has the sign of the time, so it is negative before the epoch.
  long micros = long(duration_cast<microseconds>(since).count() % 1000000);
  time_t whole = seconds;
  // For -0.25 s the cast gives 0 seconds and -250000 microseconds; this turns them into second -1
  // and 750000, which is the same instant.
  if (micros < 0) {  // before the epoch: floor, not truncate
    micros += 1000000;
    whole -= 1;
  }
  struct tm local {};
  localtime_r(&whole, &local);
  char text[64];
  size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::string out(text, n);
  if (micros != 0) {
    char fraction[16];
    // Padded to six digits: 5000 microseconds must read .005000, not .5000.
    snprintf(fraction, sizeof fraction, ".%06ld", micros);
    out += fraction;
  }
  return out;
}

void prepare_standard_streams() { signal(SIGPIPE, SIG_IGN); }

namespace {

EarlyStart ending(int status) {
  EarlyStart e;
  e.exit_status = status;
  return e;
}

// Writes to standard error directly, so it also works before the logger exists.
EarlyStart fatal(const std::string& description) {
  core::write_stderr(description + "\n");
  return ending(1);
}

}  // namespace

EarlyStart start_up_before_session(const std::vector<std::string>& args,
                                   const std::function<void(const Json&)>& validate_login) {
  // 1. The start line comes before anything else, a usage message included.
  core::write_stderr("tolvo_client_ipc started: " + local_time_text(std::chrono::system_clock::now()) + "\r\n");

  // 2. The command line.
  CommandLineResult command_line = parse_command_line(args);
  if (command_line.exit_status) {
    // Help that was asked for is regular output; a usage error goes to standard error and leaves
    // standard output, which carries the replies, empty.
    if (*command_line.exit_status == 0) {
      core::write_all(STDOUT_FILENO, command_line.output);
    } else {
      core::write_stderr(command_line.output);
    }
    return ending(*command_line.exit_status);
  }

  // 3-4. The configuration and the log file it asks for.
  ConfigDecoding config = decode_client_config(command_line.options.config);
  if (config.error) return fatal(*config.error);
  LogFileChoice log_file = choose_log_file(config.config);
  if (log_file.error) return fatal(*log_file.error);

  // 5. The process logger: no console output; a log file receives everything from DEBUG up.
  try {
    // Must come before the first TLOG line below, or the banner would miss the log file.
    core::create_logger("tolvo_client_ipc", log_file.path, false);
    core::set_logger_level(core::DEBUG, true, false);
  } catch (const std::exception& e) {
    return fatal("cannot open the log file " + log_file.path + ": " + core::failure_text(e));
  }

  // 6-7. The banner, and the streams' encodings (nothing to switch on this host).
  TLOG_DEBUG_AS("main", "\r\n\r\n\r\n" + std::string(20, '-') + local_time_text(std::chrono::system_clock::now()) +
                            std::string(27, '-'));
  TLOG_DEBUG_AS("main", "stdin encoding: utf-8, stdout encoding: utf-8, stderr encoding: utf-8");

  // 8-9. The login.
  LoginDecoding login = decode_login(command_line.options.login, validate_login);
  // The status is 0 although the login was refused: the front end learns of the refusal from the
  // reply. Only a reply that cannot be written ends with 1.
  if (login.error_reply) {
    try {
      send_reply_in_chunks(STDOUT_FILENO, json_line_text(*login.error_reply));
    } catch (const std::exception& e) {
      return fatal("cannot write the reply: " + core::failure_text(e));
    }
    return ending(0);
  }
  // exit_status stays unset, which tells the caller to go on with the login.
  EarlyStart start;
  start.login = std::move(login.login);
  return start;
}

}  // namespace tolvo::bridge
