#pragma once
// The bridge process's start before it has a client session: the standard streams, the start
// line, the command line, the configuration and the logger, the banner, and the login.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tolvo/core/util/json.h"

namespace tolvo::bridge {

using core::Json;

// "2024-01-30 09:05:07.123456" in local time; the fraction is left out when it is zero.
std::string local_time_text(std::chrono::system_clock::time_point when);

// SIGPIPE is ignored: a front end that has gone makes writes fail instead of ending the
// process. (Closed descriptors 0-2 got the null device before main: the program's main file.)
void prepare_standard_streams();

struct EarlyStart {
  std::optional<int> exit_status;  // set: the process ends with this status now
  Json login;                      // the login object, otherwise
};

// Steps up to the login: writes the start line, reads the command line, the configuration and
// the log file, creates the process logger, logs the banner and the streams' encodings, and
// reads the login. An error reply of the login is written (framed) to standard output and ends
// with status 0; the help ends with 0; a bad command line with 2; a bad configuration or a log
// file that cannot be opened with 1.
EarlyStart start_up_before_session(const std::vector<std::string>& args,
                                   const std::function<void(const Json&)>& validate_login);

}  // namespace tolvo::bridge
