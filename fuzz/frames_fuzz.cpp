// The bridge's frame reader, fed what the front end writes on the bridge's standard input. The
// first byte picks the form: odd, the rest is one payload that the bridge's own frame writer
// wraps, twice over; even, the rest is the raw input (with bit 1 set, under a frame length limit
// of 16 bytes; with bit 2 as well, a longer frame is refused unread, which puts the input out of
// step). What must hold: the reader queues one item per frame it reads and one end marker
// last; every request holds text token and name and null or mapping arguments, and written as a
// frame by the writer it reads back as the same request; a wrapped payload gives the outcome its
// kind calls for, and one past the depth limit gives the reader's RecursionError text; and no
// log line holds 16 hexadecimal digits in a row that the input held (a session token must not
// reach the log, not even in the pieces of an input out of step).
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tolvo/bridge/command_queue.h"
#include "tolvo/bridge/frames.h"

namespace {

using tolvo::bridge::CommandItem;
using tolvo::bridge::CommandQueue;
using tolvo::bridge::EndOfInput;
using tolvo::bridge::FrameReaderSettings;
using tolvo::bridge::RpcRequest;
using tolvo::core::Json;

std::string framed(std::string_view payload) {
  std::string out;
  tolvo::bridge::send_reply_in_chunks(payload, [&out](std::string_view bytes) {
    out += bytes;
    return bytes.size();
  });
  return out;
}

// The messages of the reader's log lines for the current input.
class CapturingLogHandler : public tolvo::core::LogHandler {
 public:
  std::vector<std::string> take() {
    std::lock_guard lock(_mutex);
    return std::exchange(_lines, {});
  }

 protected:
  void emit(const std::string& line) override {
    std::lock_guard lock(_mutex);
    _lines.push_back(line);
  }

 private:
  std::mutex _mutex;
  std::vector<std::string> _lines;
};

std::shared_ptr<CapturingLogHandler>& log_lines() {
  static std::shared_ptr<CapturingLogHandler> handler = std::make_shared<CapturingLogHandler>();
  return handler;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every 16 bytes of `text` in a row that are all hexadecimal digits.
std::unordered_set<std::string_view> hex_windows(std::string_view text) {
  constexpr size_t kRun = 16;
  std::unordered_set<std::string_view> windows;
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    run = is_hex(text[i]) ? run + 1 : 0;
    if (run >= kRun) windows.insert(text.substr(i + 1 - kRun, kRun));
  }
  return windows;
}

void expect_no_hex_run_of_the_input_logged(std::string_view input) {
  const std::vector<std::string> lines = log_lines()->take();
  const std::unordered_set<std::string_view> in_input = hex_windows(input);
  if (in_input.empty()) return;
  for (const std::string& line : lines) {
    for (std::string_view window : hex_windows(line)) {
      if (in_input.count(window)) tolvo::fuzz::fail("a log line holds 16 hexadecimal digits of the input", line);
    }
  }
}

// Runs the reader over `input` as its standard input would be, and gives what it queued before
// the end marker (checked to be last and single).
std::vector<CommandItem> read_all(std::string_view input, const FrameReaderSettings& settings) {
  const int fd = memfd_create("frames", MFD_CLOEXEC);
  if (fd < 0) tolvo::fuzz::fail("memfd_create failed");
  for (size_t done = 0; done < input.size();) {
    const ssize_t n = write(fd, input.data() + done, input.size() - done);
    if (n <= 0) tolvo::fuzz::fail("writing the input failed");
    done += size_t(n);
  }
  lseek(fd, 0, SEEK_SET);
  CommandQueue queue;
  tolvo::bridge::message_reading(fd, queue, settings);
  close(fd);
  std::vector<CommandItem> items;
  for (;;) {
    CommandItem item = queue.get();
    if (std::holds_alternative<EndOfInput>(item)) break;
    items.push_back(std::move(item));
  }
  if (!queue.empty()) tolvo::fuzz::fail("items after the end marker", std::string(input));
  return items;
}

void expect_sound_request(const RpcRequest& request, const FrameReaderSettings& settings) {
  const Json& args = request.args();
  if (!args.is_null() && !args.is_object()) tolvo::fuzz::fail("arguments that are neither null nor a mapping");
  // The request as the writer frames it reads back the same.
  const Json json = request.to_json();
  std::vector<CommandItem> again = read_all(framed(tolvo::core::write_json(json)), settings);
  if (again.size() != 1 || !std::holds_alternative<RpcRequest>(again[0]))
    tolvo::fuzz::fail("a request written as a frame does not read back as one request", tolvo::core::write_json(json));
  tolvo::fuzz::expect_same_json("a request read back from its frame", json, std::get<RpcRequest>(again[0]).to_json());
}

// The outcome a payload's kind calls for, for one frame the writer made of it.
void expect_payload_outcome(std::string_view payload, const CommandItem& item) {
  const std::string shown(payload.substr(0, 2000));
  const std::string* text = std::get_if<std::string>(&item);
  if (!tolvo::core::valid_utf8(payload)) {
    if (!text || !text->starts_with("failed to read message, header: b'&&qx-chunk$"))
      tolvo::fuzz::fail("a payload that is not UTF-8 was not refused by its header", shown);
    return;
  }
  std::optional<Json> value = tolvo::fuzz::parse_json(payload);
  if (!value) {
    // Deep text that is no JSON may meet the depth limit before its syntax error.
    if (!text || !(text->starts_with("failed to parse message, content: ") ||
                   text->starts_with("unknown error: RecursionError: ")))
      tolvo::fuzz::fail("a payload that is no JSON was not refused as such", shown);
    return;
  }
  if (tolvo::fuzz::too_deep(*value)) {
    if (!text || !text->starts_with("unknown error: RecursionError: "))
      tolvo::fuzz::fail("a payload past the depth limit did not get the RecursionError text", shown);
    return;
  }
  if (!value->is_object()) {
    if (!text || *text != "failed to parse message, content: ")
      tolvo::fuzz::fail("a payload that is no mapping was not refused as such", shown);
    return;
  }
  const RpcRequest* request = std::get_if<RpcRequest>(&item);
  const bool valid = (*value)["session_token"].is_string() && (*value)["request"].is_string() &&
                     (!value->contains("args") || (*value)["args"].is_null() || (*value)["args"].is_object());
  if (valid != (request != nullptr))
    tolvo::fuzz::fail(valid ? "a valid request was refused" : "an invalid request was queued", shown);
  if (request && (request->session_token() != (*value)["session_token"] || request->request() != (*value)["request"]))
    tolvo::fuzz::fail("a request read with other fields", shown);
  if (!valid && (!text || !text->starts_with("failed to read message, header: b'&&qx-chunk$")))
    tolvo::fuzz::fail("an invalid request was not refused by its header", shown);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_lines()->set_format("%(message)s");
  log_lines()->set_level(tolvo::core::DEBUG);
  tolvo::core::logger().add_handler(log_lines());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view rest = tolvo::fuzz::bytes_text(data + 1, size - 1);
  FrameReaderSettings settings;
  if ((mode & 1) == 0 && (mode & 2) != 0) {
    settings.max_frame_length = 16;
    if (mode & 4) settings.max_skipped_length = 16;
  }

  std::vector<CommandItem> items;
  if (mode & 1) {
    const std::string frame = framed(rest);
    items = read_all(frame + frame, settings);
    if (items.size() != 2) tolvo::fuzz::fail("two frames did not give two items", std::string(rest.substr(0, 2000)));
    for (const CommandItem& item : items) expect_payload_outcome(rest, item);
  } else {
    items = read_all(rest, settings);
  }
  for (const CommandItem& item : items) {
    if (const RpcRequest* request = std::get_if<RpcRequest>(&item)) expect_sound_request(*request, FrameReaderSettings{});
  }
  expect_no_hex_run_of_the_input_logged(rest);
  return 0;
}
