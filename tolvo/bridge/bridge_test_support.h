#pragma once
// Test helpers of the bridge: pipes, frames, the queue's items, captured log lines.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tolvo/bridge/command_queue.h"
#include "tolvo/bridge/fd_io.h"
#include "tolvo/bridge/frames.h"
#include "tolvo/core/model/logging_config.h"

namespace tolvo::bridge::testing {

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_fd = fds[0];
    write_fd = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_read() {
    if (read_fd >= 0) ::close(read_fd);
    read_fd = -1;
  }
  void close_write() {
    if (write_fd >= 0) ::close(write_fd);
    write_fd = -1;
  }
  // Everything until the write end is closed.
  std::string read_all() {
    std::string out;
    while (read_up_to(read_fd, 65536, out) > 0) {
    }
    return out;
  }
  int read_fd = -1;
  int write_fd = -1;
};

inline std::string frame_with_length(const std::string& digits, const std::string& payload) {
  return std::string(HEADER) + digits + payload + std::string(TAILER);
}

inline std::string frame(const std::string& payload) {
  std::string digits = std::to_string(payload.size());
  return frame_with_length(std::string(10 - digits.size(), '0') + digits, payload);
}

// Runs the reader over `input` (written to a pipe whose write end is then closed) and returns
// every item it queued, the end marker included.
inline std::vector<CommandItem> read_items(const std::string& input,
                                           const FrameReaderSettings& settings = {}) {
  Pipe pipe;
  std::thread writer([&] {
    try {
      write_whole(pipe.write_fd, input);
    } catch (...) {
      // the reader stopped reading: what it read is the answer
    }
    pipe.close_write();
  });
  CommandQueue queue;
  message_reading(pipe.read_fd, queue, settings);
  pipe.close_read();
  writer.join();
  std::vector<CommandItem> items;
  while (!queue.empty()) items.push_back(queue.get());
  return items;
}

class CaptureHandler : public core::LogHandler {
 public:
  std::vector<std::string> messages() {
    std::lock_guard lock(_lines_mutex);
    return _lines;
  }

 protected:
  void emit(const std::string& line) override {
    std::lock_guard lock(_lines_mutex);
    _lines.push_back(line.substr(0, line.size() - 1));
  }

 private:
  std::mutex _lines_mutex;
  std::vector<std::string> _lines;
};

// The process logger's messages for the life of the object.
class LogCapture {
 public:
  LogCapture() : _handler(std::make_shared<CaptureHandler>()) {
    _handler->set_format("%(message)s");
    _handler->set_level(core::DEBUG);
    core::logger().add_handler(_handler);
    _old_level = core::logger().level();
    core::logger().set_level(core::DEBUG);
  }
  ~LogCapture() {
    core::logger().remove_handler(_handler);
    core::logger().set_level(_old_level);
  }
  std::vector<std::string> messages() { return _handler->messages(); }

 private:
  std::shared_ptr<CaptureHandler> _handler;
  int _old_level = core::NOTSET;
};

}  // namespace tolvo::bridge::testing
