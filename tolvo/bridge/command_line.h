#pragma once
// The bridge's command line: --config VALUE, --login VALUE and -h/--help. An option may be
// written as any unambiguous beginning of its name (two dashes and one letter or more); the
// value follows as the next argument or after "="; a repeated option's last value wins.
#include <optional>
#include <string>
#include <vector>

namespace tolvo::bridge {

struct CommandLine {
  std::optional<std::string> config;
  std::optional<std::string> login;
};

struct CommandLineResult {
  CommandLine options;
  // Set when the process ends here: 0 after the help (usage on standard output), 2 after an
  // error (usage and error on standard error).
  std::optional<int> exit_status;
  std::string output;  // what to write before ending
};

// `args` without the program name.
CommandLineResult parse_command_line(const std::vector<std::string>& args);

// "usage: tolvo_client_ipc [-h] [--config CONFIG] [--login LOGIN]\n"
std::string usage_line();

}  // namespace tolvo::bridge
