/*
 * Parses the bridge's arguments in one pass from left to right, without printing or exiting: the
 * text to write and the exit status go back in the result. Help and a malformed option end the
 * pass at once, while unknown arguments are collected and reported together after it. A result
 * without an exit status means that the start may go on.
 */
#include "tolvo/bridge/command_line.h"

#include <array>
#include <string_view>

namespace tolvo::bridge {

namespace {

constexpr std::string_view kProgram = "tolvo_client_ipc";
constexpr std::array<std::string_view, 3> kLongOptions = {"--help", "--config", "--login"};

std::string help_text() {
  return usage_line() +
         "\n"
         "options:\n"
         "  -h, --help       show this help message and exit\n"
         "  --config CONFIG\n"
         "  --login LOGIN\n";
}

CommandLineResult failure(std::string message) {
  CommandLineResult r;
  r.exit_status = 2;
  r.output = usage_line() + std::string(kProgram) + ": error: " + message + "\n";
  return r;
}

// The long option that `name` is or begins ("" for none). No two options share a first
// letter, so a beginning is never ambiguous.
std::string_view match_long_option(std::string_view name) {
  for (std::string_view option : kLongOptions) {
    // A name longer than the option cannot match: "--c" finds --config, but "--configs" finds
    // nothing.
    if (option.substr(0, name.size()) == name) return option;
  }
  return {};
}

}  // namespace

std::string usage_line() {
  return "usage: " + std::string(kProgram) + " [-h] [--config CONFIG] [--login LOGIN]\n";
}

CommandLineResult parse_command_line(const std::vector<std::string>& args) {
  CommandLineResult result;
  std::vector<std::string> unrecognised;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h") {
      result.exit_status = 0;
      result.output = help_text();
      return result;
    }
    // One dash and a letter, a bare "--", or anything without a leading dash is no option here.
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      unrecognised.push_back(arg);
      continue;
    }
    // Only the first "=" splits, so "--config=a=b" gives the value "a=b". Without one, `eq` is
    // npos and the name is the whole argument.
    const size_t eq = arg.find('=');
    std::string_view name = std::string_view(arg).substr(0, eq);
    // "--=x" leaves the bare name "--", which would otherwise match the first option, --help.
    std::string_view option = name.size() > 2 ? match_long_option(name) : std::string_view();
    if (option.empty()) {
      unrecognised.push_back(arg);
      continue;
    }
    if (option == "--help") {
      if (eq != std::string::npos) return failure("argument -h/--help: ignored explicit argument '" + arg.substr(eq + 1) + "'");
      result.exit_status = 0;
      result.output = help_text();
      return result;
    }
    std::string value;
    if (eq != std::string::npos) {
      // A next argument that starts with a dash is not taken as the value, though an empty one is;
      // a value such as "-x" has to be written as "--login=-x".
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-')) {
      value = args[++i];
    } else {
      return failure("argument " + std::string(option) + ": expected one argument");
    }
    (option == "--config" ? result.options.config : result.options.login) = std::move(value);
  }
  if (!unrecognised.empty()) {
    std::string joined;
    for (const std::string& a : unrecognised) joined += (joined.empty() ? "" : " ") + a;
    return failure("unrecognized arguments: " + joined);
  }
  return result;
}

}  // namespace tolvo::bridge
