#pragma once
// The JSON lines of the bridge: replies on standard output, notifications on standard error.
// One line each, ", " and ": " as separators, characters outside ASCII written as themselves.
#include <string>
#include <string_view>

#include "tolvo/core/util/json.h"

namespace tolvo::bridge {

using core::Json;

// The one-line JSON text of a reply or notification.
std::string json_line_text(const Json& value);

// {"code": -1, "message": message, "body": {"detail": detail}}: the error replies of the start
// and the loop's "invalid command".
Json error_reply(std::string_view message, std::string_view detail);

// The loop's reply line: the JSON text and "\n", written whole to `fd`. A failed write is
// dropped: the front end that stopped reading learns nothing more either way.
void write_reply_line(int fd, const Json& reply);

// The start's one unframed error reply: the JSON text and "\r\n". Throws std::system_error when
// the write fails.
void write_plain_error_line(int fd, const Json& reply);

// One notification line (the JSON text and "\n") written whole to standard error under
// stderr_mutex(), so that it never interleaves with log lines or other notifications. The lock
// is held only for the write: nothing logs under it. A failed write is dropped.
void write_notification_line(const Json& notification);

}  // namespace tolvo::bridge
