/*
 * Formats log records and writes them to standard error or to a file that is rotated by size.
 * Logger::log checks the level, builds one record and hands it to the handlers of that logger and
 * then of its ancestors; each handler filters by its own level, formats under its own mutex and
 * calls emit. Handler lists are replaced and not edited, so a record can travel through them
 * without a logger's lock being held. create_logger sets up the process logger once; before that,
 * logger() answers with the root.
 */
#include "tolvo/core/model/logging_config.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "tolvo/core/util/console.h"
#include "tolvo/core/util/json_text.h"

namespace tolvo::core {
namespace {

// The zero value does double duty: it marks literal text, and it is what format_key returns for a
// name it does not know.
enum FormatKey : int {
  kLiteral = 0,
  kAscTime,
  kName,
  kFuncName,
  kMessage,
  kLevelName,
  kLevelNo,
  kMsecs,
  kCreated,
  kProcess,
  kThread,
};

int format_key(std::string_view key) {
  static constexpr std::pair<std::string_view, int> kKeys[] = {
      {"asctime", kAscTime}, {"name", kName},       {"funcName", kFuncName}, {"message", kMessage},
      {"levelname", kLevelName}, {"levelno", kLevelNo}, {"msecs", kMsecs},     {"created", kCreated},
      {"process", kProcess}, {"thread", kThread},
  };
  for (const auto& [name, k] : kKeys)
    if (name == key) return k;
  return kLiteral;
}

// Splits a %-style format once, so that formatting a record only walks the pieces. For example,
// "%(levelname)-8s|" gives a left-aligned field of width 8 and then the literal "|". "%%" gives
// one percent sign, and an unknown field such as "%(foo)s" stays in the output as typed.
std::vector<LogHandler::FormatPiece> parse_format(std::string_view f) {
  std::vector<LogHandler::FormatPiece> pieces;
  std::string literal;
  auto flush_literal = [&] {
    if (!literal.empty()) pieces.push_back({kLiteral, std::move(literal)});
    // A moved-from string has unspecified content, so it is cleared before being used again.
    literal.clear();
  };
  size_t i = 0;
  while (i < f.size()) {
    if (f[i] != '%') {
      literal += f[i++];
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      literal += '%';
      i += 2;
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '(') {
      const size_t close = f.find(')', i + 2);
      if (close != std::string_view::npos) {
        LogHandler::FormatPiece piece{format_key(f.substr(i + 2, close - i - 2)), {}};
        size_t j = close + 1;
        // strchr also finds the terminating zero of its list, so a zero byte in the format has to
        // be ruled out separately. Space, + and # are accepted but change nothing.
        for (; j < f.size() && std::strchr("-0 +#", f[j]) != nullptr && f[j] != '\0'; ++j) {
          if (f[j] == '-') piece.left = true;
          if (f[j] == '0') piece.zero = true;
        }
        for (; j < f.size() && f[j] >= '0' && f[j] <= '9'; ++j) piece.width = piece.width * 10 + (f[j] - '0');
        // If this fails, i still points at the percent sign and the text is copied as a literal.
        // The conversion letter is checked but not kept, so s and d print alike. Precision is not
        // supported: "%(msecs).3f" stays as text, whereas "%(msecs)03d" is a zero-padded field of
        // width 3.
        if (piece.key != kLiteral && piece.width <= 4096 && j < f.size() && f[j] != '\0' &&
            std::strchr("sdirf", f[j]) != nullptr) {
          flush_literal();
          pieces.push_back(std::move(piece));
          i = j + 1;
          continue;
        }
      }
    }
    literal += f[i++];
  }
  flush_literal();
  return pieces;
}

template <class Int>
void append_int(std::string& out, Int v) {
  // A 64-bit integer takes at most 20 characters with its sign, so the conversion always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, size_t(r.ptr - buf));
}

// Local time as "2024-01-30 10:43:34,123".
void append_asctime(std::string& out, int64_t time_ms) {
  int64_t secs = time_ms / 1000;
  int64_t ms = time_ms % 1000;
  // Division truncates towards zero, so times before 1970 need a correction: -1 ms first gives
  // second 0 and -1 ms, and then second -1 and 999 ms.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  const time_t t = time_t(secs);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return;
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03d", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms));
  if (n > 0) out.append(buf, size_t(n));
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int open_log_file(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, even when another process writes to
  // it too, and O_CLOEXEC keeps the descriptor out of programs started by exec.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

}  // namespace

std::string log_level_name(int level) {
  switch (level) {
    case NOTSET: return "NOTSET";
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case CRITICAL: return "CRITICAL";
    default: return "Level " + std::to_string(level);
  }
}

// ---- LogHandler

LogHandler::LogHandler() : _format(parse_format(kDefaultLogFormat)) {}

void LogHandler::set_format(std::string_view format) {
  // Parsed before the lock is taken, so writers wait only for the swap, and a failure while
  // parsing leaves the old format in place.
  auto pieces = parse_format(format);
  std::lock_guard lock(_mutex);
  _format = std::move(pieces);
}

// The caller must hold _mutex, because set_format may replace _format. Text is appended to out,
// which is not cleared here.
void LogHandler::format_into(const LogRecord& r, std::string& out) const {
  for (const FormatPiece& piece : _format) {
    if (piece.key == kLiteral) {
      out += piece.literal;
      continue;
    }
    const size_t start = out.size();
    bool numeric = false;
    switch (piece.key) {
      case kAscTime: append_asctime(out, r.time_ms); break;
      case kName: append_sanitized_utf8(out, r.logger_name); break;
      case kFuncName: append_sanitized_utf8(out, r.func_name); break;
      case kMessage: append_sanitized_utf8(out, r.message); break;
      case kLevelName: out += log_level_name(r.level); break;
      case kLevelNo: append_int(out, r.level), numeric = true; break;
      // Gives 0 to 999 for negative times as well, matching append_asctime: -1 becomes 999.
      case kMsecs: append_int(out, ((r.time_ms % 1000) + 1000) % 1000), numeric = true; break;
      case kCreated: append_python_float_text(out, double(r.time_ms) / 1000.0), numeric = true; break;
      case kProcess: append_int(out, long(::getpid())), numeric = true; break;
      case kThread: append_int(out, (unsigned long)(::pthread_self())), numeric = true; break;
      default: break;
    }
    const size_t len = out.size() - start;
    // The width is a minimum and is counted in bytes; longer values are not cut. "INFO" at width
    // 8, left-aligned, gets four trailing spaces, and 7 at "03d" becomes "007". Left alignment
    // takes precedence over zero padding.
    if (size_t(piece.width) > len) {
      const size_t pad = size_t(piece.width) - len;
      if (piece.left) out.append(pad, ' ');
      else out.insert(start, pad, numeric && piece.zero ? '0' : ' ');
    }
  }
  out += '\n';
}

std::string LogHandler::format(const LogRecord& record) const {
  std::string out;
  std::lock_guard lock(_mutex);
  format_into(record, out);
  return out;
}

void LogHandler::handle(const LogRecord& record) {
  if (record.level < level()) return;
  try {
    std::lock_guard lock(_mutex);
    // The buffer is kept between records to save allocations; the mutex guards it.
    _line.clear();
    format_into(record, _line);
    // Called with the mutex held, so lines from several threads do not mix within one handler, and
    // emit and rotate need no lock of their own.
    emit(_line);
    if (_line.capacity() > 65536) std::string().swap(_line);  // do not keep one huge record's buffer
  } catch (...) {
    // A record that cannot be written is dropped; logging never fails its caller.
  }
}

// ---- ConsoleLogHandler

void ConsoleLogHandler::emit(const std::string& line) { write_stderr(line); }

// ---- RotatingFileLogHandler

RotatingFileLogHandler::RotatingFileLogHandler(std::string path, int64_t max_bytes, int backup_count)
    : _path(std::move(path)), _max_bytes(max_bytes), _backup_count(backup_count) {
  // Opened right away so that a bad path fails the constructor.
  _fd = open_log_file(_path);
  if (_fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open log file " + _path);
}

RotatingFileLogHandler::~RotatingFileLogHandler() {
  if (_fd >= 0) ::close(_fd);
}

void RotatingFileLogHandler::emit(const std::string& line) {
  // The descriptor is -1 after a rotation that could not reopen the file. Each later line tries
  // again, and lines are dropped until that works.
  if (_fd < 0) {
    _fd = open_log_file(_path);
    if (_fd < 0) return;
  }
  // Both limits must be positive; if either is zero, the file grows without rotation.
  if (_max_bytes > 0 && _backup_count > 0) {
    struct stat st {};
    // The size comes from the file itself, so text from earlier runs counts. With a limit of 100,
    // a 60-byte file and a 40-byte line rotate first. An empty file is not rotated, so an
    // oversized line is still written whole, and devices or pipes are left alone.
    if (::fstat(_fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        int64_t(st.st_size) + int64_t(line.size()) >= _max_bytes) {
      rotate();
      if (_fd < 0) return;
    }
  }
  write_all(_fd, line);
}

void RotatingFileLogHandler::rotate() {
  ::close(_fd);
  // Marks the descriptor as closed, so it cannot be used or closed again if reopening fails.
  _fd = -1;
  // name.(N-1) -> name.N (replacing it) .. name.1 -> name.2; missing files are skipped.
  for (int i = _backup_count - 1; i >= 1; --i) {
    // Counting down matters: going up, .1 would overwrite .2 before .2 had been moved.
    const std::string from = _path + "." + std::to_string(i);
    const std::string to = _path + "." + std::to_string(i + 1);
    std::rename(from.c_str(), to.c_str());
  }
  const std::string first = _path + ".1";
  std::rename(_path.c_str(), first.c_str());
  // If the rename failed, this reopens the same file and appends to it, so lines are still
  // written.
  _fd = open_log_file(_path);
}

// ---- Logger

Logger::Logger(std::string name, int level, Logger* parent)
    : _name(std::move(name)), _parent(parent), _level(level), _handlers(std::make_shared<const HandlerList>()) {}

// The nearest logger in the chain with a level set decides alone. A DEBUG logger below a WARNING
// root therefore lets INFO through.
bool Logger::enabled_for(int level) const {
  for (const Logger* l = this; l != nullptr; l = l->_parent) {
    const int threshold = l->level();
    if (threshold != NOTSET) return level >= threshold;
  }
  return level >= NOTSET;
}

// Only the pointer is copied under the lock. The list behind it is not changed afterwards, so
// callers can walk it freely.
std::shared_ptr<const Logger::HandlerList> Logger::snapshot() const {
  std::lock_guard lock(_mutex);
  return _handlers;
}

void Logger::add_handler(std::shared_ptr<LogHandler> handler) {
  if (!handler) return;
  std::lock_guard lock(_mutex);
  // Adding the same handler twice would write each record twice.
  for (const auto& h : *_handlers)
    if (h == handler) return;
  auto next = std::make_shared<HandlerList>(*_handlers);
  next->push_back(std::move(handler));
  _handlers = std::move(next);
}

// A thread that already holds a snapshot may still pass a record to the handler after this
// returns.
void Logger::remove_handler(const std::shared_ptr<LogHandler>& handler) {
  std::lock_guard lock(_mutex);
  auto next = std::make_shared<HandlerList>();
  for (const auto& h : *_handlers)
    if (h != handler) next->push_back(h);
  _handlers = std::move(next);
}

void Logger::remove_all_handlers() {
  std::lock_guard lock(_mutex);
  _handlers = std::make_shared<const HandlerList>();
}

std::vector<std::shared_ptr<LogHandler>> Logger::handlers() const { return *snapshot(); }

void Logger::log(int level, std::string_view func_name, std::string_view message) noexcept {
  try {
    if (!enabled_for(level)) return;
    const LogRecord record{level, _name, func_name, message, now_ms()};
    size_t found = 0;
    // The levels of the ancestors are not consulted here; past the first check, only each
    // handler's own level filters.
    for (Logger* l = this; l != nullptr; l = l->_parent) {
      const auto handlers = l->snapshot();
      for (const auto& h : *handlers) {
        // Counts handlers that go on to reject the record too, so the fallback below is for chains
        // with no handler at all.
        ++found;
        h->handle(record);
      }
    }
    if (found == 0 && level >= WARNING) {
      // The last resort when nothing is set up: the bare message.
      std::string line;
      line.reserve(message.size() + 1);
      append_sanitized_utf8(line, message);
      line += '\n';
      write_stderr(line);
    }
  } catch (...) {
    // Logging never fails its caller.
  }
}

// ---- the process logger

namespace {
std::atomic<Logger*> g_global_logger{nullptr};

std::mutex& create_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

Logger& root_logger() {
  // Never destroyed: code that runs during exit may still log.
  static Logger* const root = new Logger("root", WARNING, nullptr);
  return *root;
}

// Neither logger is destroyed, so the reference stays valid, but one taken before create_logger
// keeps naming the root.
Logger& logger() {
  Logger* global = g_global_logger.load(std::memory_order_acquire);
  return global != nullptr ? *global : root_logger();
}

// The first call wins: later ones return without looking at their other arguments.
void create_logger(const std::string& name, const std::string& log_file_name, bool stream, int log_level,
                   const std::string& log_format, int64_t log_max_bytes, int log_backup_count) {
  std::lock_guard lock(create_mutex());
  if (g_global_logger.load(std::memory_order_acquire) != nullptr) return;
  Logger& root = root_logger();
  // Records also travel up to the root, whose handlers would print them a second time.
  root.remove_all_handlers();
  auto* global = new Logger(name, DEBUG, &root);  // never destroyed, as the root
  g_global_logger.store(global, std::memory_order_release);
  if (stream) {
    auto console = std::make_shared<ConsoleLogHandler>();
    // Format and level are set before the handler is attached, so no record meets it with its
    // default settings.
    console->set_format(log_format);
    console->set_level(log_level);
    global->add_handler(std::move(console));
  }
  if (!log_file_name.empty()) {
    auto file = std::make_shared<RotatingFileLogHandler>(log_file_name, log_max_bytes, log_backup_count);
    file->set_format(log_format);
    file->set_level(log_level);
    global->add_handler(std::move(file));
  }
}

// Changes the handlers of the current process logger, not the logger's own level. Without any
// handlers it does nothing.
void set_logger_level(int level, bool file, bool stream) {
  for (const auto& h : logger().handlers()) {
    if (file && h->is_file_handler()) h->set_level(level);
    if (stream && h->is_stream_handler()) h->set_level(level);
  }
}

}  // namespace tolvo::core
