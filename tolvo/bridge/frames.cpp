#include "tolvo/bridge/frames.h"

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "tolvo/bridge/byte_text.h"
#include "tolvo/bridge/fd_io.h"
#include "tolvo/bridge/json_input.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/util/json_text.h"
#include "tolvo/core/util/log_quote.h"
#include "tolvo/core/service/failure_text.h"

namespace tolvo::bridge {

namespace {

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length field as Python's int() reads ASCII bytes: blanks around, an optional sign,
// digits with single underscores between them. nullopt when it does not read, or is negative.
std::optional<uint64_t> read_length(std::string_view field) {
  while (!field.empty() && is_ascii_space(field.front())) field.remove_prefix(1);
  while (!field.empty() && is_ascii_space(field.back())) field.remove_suffix(1);
  bool negative = false;
  if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
    negative = field.front() == '-';
    field.remove_prefix(1);
  }
  if (field.empty() || field.front() == '_' || field.back() == '_') return std::nullopt;
  uint64_t value = 0;
  char previous = 0;
  for (char c : field) {
    if (c == '_') {
      if (previous == '_') return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      value = value * 10 + uint64_t(c - '0');  // at most ten digits: no overflow
    } else {
      return std::nullopt;
    }
    previous = c;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

// The shown start of a payload with the value of its "session_token" member masked, for the log
// file: the front end already has the token (it gets the queued text back), a log reader must
// not. A value cut off by the end of the text is masked up to there.
std::string without_session_token(std::string_view shown) {
  std::string out(shown);
  const std::string_view key = "\"session_token\"";
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
    size_t i = at + key.size();
    while (i < out.size() && is_ascii_space(out[i])) ++i;
    if (i >= out.size() || out[i] != ':') continue;
    ++i;
    while (i < out.size() && is_ascii_space(out[i])) ++i;
    if (i >= out.size() || out[i] != '"') continue;
    for (++i; i < out.size() && out[i] != '"'; ++i) {
      if (out[i] == '\\' && i + 1 < out.size()) out[i++] = '*';
      out[i] = '*';
    }
  }
  return out;
}

class FrameFailure {
 public:
  FrameFailure(std::string queued, std::string logged) : queued(std::move(queued)), logged(std::move(logged)) {}
  std::string queued;
  std::string logged;
};

// Frame bytes, or a parser's text that may quote them, as a log line shows them: runs of
// hexadecimal digits masked, so that a session token never reaches the log, not even in the
// pieces that an input out of step cuts it into.
std::string masked(std::string_view bytes) { return core::mask_hex_runs(bytes); }

// Every line of the reader is capped: a peer must not grow the log at will.
void log_line(const std::string& line) { TLOG_ERROR_AS("message_reading", core::cap_log_quote(line)); }

void report(CommandQueue& queue, const FrameFailure& failure) {
  log_line(failure.logged);
  queue.put(failure.queued);
}

// One frame after its header was read; returns the request or throws FrameFailure.
RpcRequest read_frame(int fd, std::string_view header, const FrameReaderSettings& settings) {
  const std::string header_failure = "failed to read message, header: " + bytes_literal(header);
  const std::string header_logged = "failed to read message, header: " + bytes_literal(masked(header));
  auto bad_frame = [&](const std::string& why) {
    return FrameFailure(header_failure, header_logged + ": " + masked(why));
  };
  std::string_view field = header.size() > HEADER.size() ? header.substr(HEADER.size()) : "";
  std::optional<uint64_t> length = read_length(field);
  if (!length) throw bad_frame("ValueError: invalid literal for int() with base 10: " + bytes_literal(field));
  if (*length > settings.max_frame_length) {
    const std::string why = "FrameTooLong: a frame of " + std::to_string(*length) +
                            " bytes is longer than the limit of " + std::to_string(settings.max_frame_length) +
                            " bytes";
    // The log names the header, not the number read from it: out of step, that number is a
    // piece of whatever the input held.
    const std::string logged = "unknown error: FrameTooLong: a frame longer than the limit of " +
                               std::to_string(settings.max_frame_length) +
                               " bytes, header: " + bytes_literal(masked(header));
    // Up to the line that no request can cross, the frame is read and dropped, so that the
    // next frame is read in step.
    if (*length <= settings.max_skipped_length) discard_up_to(fd, *length + TAILER.size());
    throw FrameFailure("unknown error: " + why, logged);
  }
  std::string data;
  read_up_to(fd, size_t(*length) + TAILER.size(), data);
  std::string_view bytes = data;
  if (bytes.size() < TAILER.size() || bytes.substr(bytes.size() - TAILER.size()) != TAILER) {
    std::string_view last20 = bytes.size() > 20 ? bytes.substr(bytes.size() - 20) : bytes;
    if (core::valid_utf8(last20)) log_line("invalid message: " + masked(last20) + "...");
    std::string_view last14 = bytes.size() > 14 ? bytes.substr(bytes.size() - 14) : bytes;
    throw bad_frame(core::valid_utf8(last14)
                        ? "ValueError: invalid message tailer: " + std::string(last14) + "..."
                        : std::string("UnicodeDecodeError: the end of the frame is not UTF-8"));
  }
  std::string_view payload = bytes.substr(0, bytes.size() - TAILER.size());
  if (!core::valid_utf8(payload)) throw bad_frame("UnicodeDecodeError: the payload is not valid UTF-8");

  std::string parse_error;
  JsonInputStatus status = JsonInputStatus::OK;
  std::optional<Json> value = parse_json_input(payload, &parse_error, &status, settings.max_json_depth);
  if (status == JsonInputStatus::TOO_DEEP) {
    const std::string text = "unknown error: RecursionError: " + parse_error;
    throw FrameFailure(text, "unknown error: RecursionError: " + masked(parse_error));
  }
  if (!value) {
    const std::string_view shown = first_code_points(payload, 100);
    const std::string text = "failed to parse message, content: " + std::string(shown) + "...";
    throw FrameFailure(text, "failed to parse message, content: " + masked(without_session_token(shown)) +
                                 "...: JSONDecodeError: " + masked(parse_error));
  }
  if (!value->is_object()) {
    const std::string text = "failed to parse message, content: ";
    throw FrameFailure(text, text + ": TypeError: the message is not a JSON object");
  }
  try {
    return RpcRequest(*value);
  } catch (const core::RecordError& e) {
    throw bad_frame(core::failure_text(e));
  }
}

}  // namespace

void message_reading(int fd, CommandQueue& queue, const FrameReaderSettings& settings) noexcept {
  try {
    for (;;) {
      std::string header;
      try {
        if (read_up_to(fd, kHeaderSize, header) == 0) break;
        queue.put(read_frame(fd, header, settings));
      } catch (const FrameFailure& failure) {
        report(queue, failure);
      } catch (const std::system_error& e) {
        // A read error: reported once, and the input counts as ended (retrying at once would
        // spin on a descriptor that keeps failing).
        const std::string text = "unknown error: " + core::failure_text(e);
        report(queue, FrameFailure(text, text));
        break;
      } catch (const std::bad_alloc& e) {
        const std::string text = "unknown error: " + core::failure_text(e);
        report(queue, FrameFailure(text, text));
      }
    }
  } catch (...) {
    // Only the queue itself could fail here (memory); nothing may leave the thread.
  }
  try {
    queue.put(EndOfInput{});
  } catch (...) {
  }
}

std::string framed(std::string_view payload) {
  std::string frame;
  frame.reserve(kHeaderSize + payload.size() + TAILER.size());
  frame += HEADER;
  std::string digits = std::to_string(payload.size());
  frame.append(10 - std::min<size_t>(10, digits.size()), '0');
  frame += digits;
  frame += payload;
  frame += TAILER;
  return frame;
}

void send_reply_in_chunks(std::string_view reply, const ChunkWrite& write) {
  const std::string whole = framed(reply);
  const std::string_view frame = std::string_view(whole).substr(0, whole.size() - TAILER.size());
  // Each slice is one write; a short write moves the position by what it wrote.
  auto write_slices = [&write](std::string_view rest, size_t slice) {
    while (!rest.empty()) {
      size_t n = write(rest.substr(0, slice));
      if (n == 0) throw std::system_error(EIO, std::generic_category(), "write wrote nothing");
      rest.remove_prefix(std::min(n, rest.size()));
    }
  };
  write_slices(frame, CHUNK_SIZE);
  write_slices(TAILER, TAILER.size());
}

void send_reply_in_chunks(int fd, std::string_view reply) {
  send_reply_in_chunks(reply, [fd](std::string_view bytes) { return write_some(fd, bytes); });
}

}  // namespace tolvo::bridge
