/*
 * Drains buffers through repeated write(2) calls, serialises standard error behind one shared
 * mutex, and cuts console lines into words.
 */
#include "tolvo/core/util/console.h"

#include <unistd.h>

#include <cerrno>

namespace tolvo::core {

std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(size_t(n));
  }
}

void write_stderr(std::string_view bytes) {
  // The mutex is not recursive: a caller already holding it must use write_all instead, or it
  // deadlocks.
  std::lock_guard lock(stderr_mutex());
  write_all(STDERR_FILENO, bytes);
}

std::vector<std::string> split_words(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); };
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    // Trailing blanks leave i equal to start, so "a " gives one word, not two.
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace tolvo::core
