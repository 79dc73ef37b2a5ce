#pragma once
// What the bridge's fuzz targets share: the property of every JSON line the bridge writes to the
// front end, which reads one reply per line.
#include <string>

#include "fuzz/fuzz_support.h"
#include "tolvo/bridge/reply_lines.h"

namespace tolvo::fuzz {

// The line is one line of UTF-8 text that reads back as the value it was written from.
inline void expect_reply_line(std::string_view what, const core::Json& reply) {
  const std::string line = bridge::json_line_text(reply);
  if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos)
    fail(std::string(what) + ": the reply line holds a line break", line);
  if (!core::valid_utf8(line)) fail(std::string(what) + ": the reply line is not UTF-8", line);
  std::optional<core::Json> back = parse_json(line);
  if (!back) fail(std::string(what) + ": the reply line is no JSON", line);
  expect_same_json(std::string(what) + ": the reply line reads back as another value", reply, *back);
}

// A reply of the bridge: a mapping with an integer code and a text message.
inline void expect_reply_form(std::string_view what, const core::Json& reply) {
  if (!reply.is_object() || !reply.contains("code") || !reply["code"].is_number_integer() ||
      !reply.contains("message") || !reply["message"].is_string())
    fail(std::string(what) + ": a reply without an integer code and a text message", core::write_json(reply));
  expect_reply_line(what, reply);
}

}  // namespace tolvo::fuzz
