#pragma once
// The process logger: one named logger per process, created once by create_logger and fetched
// at each use by logger(). Lines are "%(asctime)s - %(name)s - %(funcName)s - %(message)s".
//
// Log through the macros below: they pass the bare name of the calling function. Thread bodies
// written as lambdas (where __func__ is "operator()") use the _AS forms with an explicit name.
//
// Every operation may be called from any thread. Logging never throws: a record that cannot be
// written is dropped. Do not log while holding stderr_mutex() (the console handler takes it).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::core {

enum LogLevel : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

constexpr const char* kDefaultLogFormat = "%(asctime)s - %(name)s - %(funcName)s - %(message)s";

// "DEBUG" .. "CRITICAL", "NOTSET", else "Level <n>".
std::string log_level_name(int level);

struct LogRecord {
  int level;
  std::string_view logger_name;
  std::string_view func_name;
  std::string_view message;
  int64_t time_ms;  // milliseconds since the epoch
};

class LogHandler {
 public:
  LogHandler();
  virtual ~LogHandler() = default;
  LogHandler(const LogHandler&) = delete;
  LogHandler& operator=(const LogHandler&) = delete;

  int level() const { return _level.load(std::memory_order_relaxed); }
  void set_level(int level) { _level.store(level, std::memory_order_relaxed); }
  // Stream handlers write to a stream; file handlers are also stream handlers.
  virtual bool is_stream_handler() const { return true; }
  virtual bool is_file_handler() const { return false; }
  // A %-style format: %(key)s with the keys asctime, name, funcName, message, levelname,
  // levelno, msecs, created, process, thread; an optional "-" or "0" flag and a width
  // (%(levelname)-8s); "%%" is one "%". Anything it cannot read is written as it stands.
  void set_format(std::string_view format);
  // Formats and writes the record when it passes this handler's threshold. Never throws.
  void handle(const LogRecord& record);

  // The line of a record under this handler's format, with its "\n".
  std::string format(const LogRecord& record) const;

  struct FormatPiece {
    int key;              // 0: literal text
    std::string literal;  // the text of a literal piece
    int width = 0;
    bool left = false;    // "-" flag: pad on the right
    bool zero = false;    // "0" flag: pad numbers with zeros
  };

 protected:
  virtual void emit(const std::string& line) = 0;  // line already ends with "\n"
  mutable std::mutex _mutex;                       // serialises format changes and emit()

 private:
  void format_into(const LogRecord& record, std::string& out) const;
  std::atomic<int> _level{NOTSET};
  std::vector<FormatPiece> _format;  // guarded by _mutex
  std::string _line;                 // reused line buffer, guarded by _mutex
};

// Standard error, one write per line under the process-wide stderr lock.
class ConsoleLogHandler : public LogHandler {
 protected:
  void emit(const std::string& line) override;
};

// Appends to a file; rotates before a line when size + line length (bytes, with "\n") >=
// max_bytes, keeping backup_count old files name.1 (newest) .. name.N (oldest). A max_bytes or
// backup_count of 0 never rotates; an empty file is never rotated (it holds nothing to keep),
// nor anything that is not a regular file. A file that cannot be reopened after rotation drops
// its records until a later record can reopen it.
class RotatingFileLogHandler : public LogHandler {
 public:
  // Throws std::system_error when the file cannot be opened.
  RotatingFileLogHandler(std::string path, int64_t max_bytes, int backup_count);
  ~RotatingFileLogHandler() override;
  bool is_file_handler() const override { return true; }
  const std::string& path() const { return _path; }

 protected:
  void emit(const std::string& line) override;

 private:
  void rotate();
  std::string _path;
  int64_t _max_bytes;
  int _backup_count;
  int _fd = -1;
};

class Logger {
 public:
  explicit Logger(std::string name, int level, Logger* parent);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return _name; }
  int level() const { return _level.load(std::memory_order_relaxed); }
  void set_level(int level) { _level.store(level, std::memory_order_relaxed); }
  // Whether a record of this level passes the logger's threshold (NOTSET defers to the parent).
  bool enabled_for(int level) const;

  void add_handler(std::shared_ptr<LogHandler> handler);
  void remove_handler(const std::shared_ptr<LogHandler>& handler);
  void remove_all_handlers();
  std::vector<std::shared_ptr<LogHandler>> handlers() const;

  // Passes the record to this logger's handlers, then to the parent's (the root's). When no
  // handler exists anywhere, WARNING and above reach standard error as the bare message.
  // Never throws.
  void log(int level, std::string_view func_name, std::string_view message) noexcept;
  void debug(std::string_view message, std::string_view func = "") { log(DEBUG, func, message); }
  void info(std::string_view message, std::string_view func = "") { log(INFO, func, message); }
  void warning(std::string_view message, std::string_view func = "") { log(WARNING, func, message); }
  void error(std::string_view message, std::string_view func = "") { log(ERROR, func, message); }
  void fatal(std::string_view message, std::string_view func = "") { log(CRITICAL, func, message); }

 private:
  using HandlerList = std::vector<std::shared_ptr<LogHandler>>;
  // Handlers are replaced as a whole, so log() reads a snapshot without holding _mutex while
  // the handlers write.
  std::shared_ptr<const HandlerList> snapshot() const;

  std::string _name;
  Logger* _parent;
  std::atomic<int> _level;
  mutable std::mutex _mutex;
  std::shared_ptr<const HandlerList> _handlers;  // guarded by _mutex
};

// The logging facility's root logger (threshold WARNING, no handlers at start).
Logger& root_logger();

// The process logger once create_logger has run, else the root logger.
Logger& logger();

// Creates the process logger once; later calls change nothing. Throws std::system_error when
// the log file cannot be opened (the logger exists already at that point).
void create_logger(const std::string& name = "global_logger", const std::string& log_file_name = "",
                   bool stream = true, int log_level = INFO,
                   const std::string& log_format = kDefaultLogFormat,
                   int64_t log_max_bytes = 10485760, int log_backup_count = 10);

void set_logger_level(int level, bool file = true, bool stream = true);

}  // namespace tolvo::core

#define TLOG_DEBUG(msg) ::tolvo::core::logger().log(::tolvo::core::DEBUG, __func__, (msg))
#define TLOG_INFO(msg) ::tolvo::core::logger().log(::tolvo::core::INFO, __func__, (msg))
#define TLOG_WARNING(msg) ::tolvo::core::logger().log(::tolvo::core::WARNING, __func__, (msg))
#define TLOG_ERROR(msg) ::tolvo::core::logger().log(::tolvo::core::ERROR, __func__, (msg))
#define TLOG_FATAL(msg) ::tolvo::core::logger().log(::tolvo::core::CRITICAL, __func__, (msg))
#define TLOG_DEBUG_AS(func, msg) ::tolvo::core::logger().log(::tolvo::core::DEBUG, (func), (msg))
#define TLOG_INFO_AS(func, msg) ::tolvo::core::logger().log(::tolvo::core::INFO, (func), (msg))
#define TLOG_WARNING_AS(func, msg) ::tolvo::core::logger().log(::tolvo::core::WARNING, (func), (msg))
#define TLOG_ERROR_AS(func, msg) ::tolvo::core::logger().log(::tolvo::core::ERROR, (func), (msg))
#define TLOG_FATAL_AS(func, msg) ::tolvo::core::logger().log(::tolvo::core::CRITICAL, (func), (msg))
