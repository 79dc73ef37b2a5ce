/*
 * Turns JSON values into one-line texts and writes them: the three writers share json_line_text
 * and differ in the line end, the target and what becomes of a failed write.
 */
#include "tolvo/bridge/reply_lines.h"

#include "tolvo/bridge/fd_io.h"
#include "tolvo/core/util/console.h"
#include "tolvo/core/util/json_text.h"

namespace tolvo::bridge {

namespace {

core::JsonTextOptions line_options() {
  core::JsonTextOptions options = core::JsonTextOptions::python();
  options.ensure_ascii = false;
  return options;
}

}  // namespace

std::string json_line_text(const Json& value) { return core::write_json(value, line_options()); }

Json error_reply(std::string_view message, std::string_view detail) {
  Json reply = Json::object();
  reply["code"] = -1;
  reply["message"] = std::string(message);
  reply["body"] = Json{{"detail", std::string(detail)}};
  return reply;
}

void write_reply_line(int fd, const Json& reply) {
  std::string line = json_line_text(reply);
  line += "\n";
  // The line end is already part of the text, so nothing can come between the two.
  core::write_all(fd, line);
}

void write_plain_error_line(int fd, const Json& reply) {
  std::string line = json_line_text(reply);
  line += "\r\n";
  // Not core::write_all as for the loop's replies: here the caller has to learn of a failed write.
  write_whole(fd, line);
}

void write_notification_line(const Json& notification) {
  std::string line = json_line_text(notification);
  line += "\n";
  core::write_stderr(line);
}

}  // namespace tolvo::bridge
