#pragma once
// The framed messages of the front end's protocol, the same both ways: the start marker
// HEADER, ten decimal digits of payload length (bytes), the UTF-8 JSON payload, the end marker
// TAILER. Requests arrive on standard input, the bridge's first answer leaves on standard output.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tolvo/bridge/command_queue.h"

namespace tolvo::bridge {

inline constexpr std::string_view HEADER = "&&qx-chunk$";
inline constexpr std::string_view TAILER = "&&qx-chunk-end";
inline constexpr size_t kHeaderSize = 21;  // HEADER and the ten digits: the reader's "header"
inline constexpr size_t CHUNK_SIZE = 8192;

struct FrameReaderSettings {
  // A frame announcing a longer payload is refused: its payload and end marker are still read,
  // in chunks that are dropped at once, so that the next header is read in step.
  uint64_t max_frame_length = uint64_t(64) << 20;
  // A longer length is no request at all: it is refused at once, without reading (what follows
  // is then read as the next header).
  uint64_t max_skipped_length = uint64_t(4) << 30;
  // Deeper payloads are refused while they are parsed (copies of deep values recurse).
  size_t max_json_depth = 1000;
};

// The reader thread's body: reads frames from `fd` until the input ends and puts each request,
// or the failure text of a frame that could not be read, on `queue`; then puts EndOfInput. It
// never searches for a start marker: after a bad frame the next 21 bytes are the next header.
// A read error other than an interruption is queued as "unknown error: …" and ends the input.
// Its log lines quote frame bytes capped and with runs of hexadecimal digits masked; the queued
// texts quote them as they came. Never throws.
void message_reading(int fd, CommandQueue& queue, const FrameReaderSettings& settings = {}) noexcept;

// The whole frame of one payload: HEADER, the length digits, the payload, TAILER.
std::string framed(std::string_view payload);

// Writes `reply` as one frame in slices of at most CHUNK_SIZE bytes (the header is part of the
// first), then TAILER by a write of its own. `write` writes a prefix of the bytes it is given,
// returns how many, and throws on failure.
using ChunkWrite = std::function<size_t(std::string_view)>;
void send_reply_in_chunks(std::string_view reply, const ChunkWrite& write);
// The same to a descriptor; a failed write throws std::system_error.
void send_reply_in_chunks(int fd, std::string_view reply);

}  // namespace tolvo::bridge
