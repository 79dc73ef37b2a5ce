#pragma once
// The process logger: one named logger per process, created once by create_logger and fetched
// at each use by logger(). Lines are "%(asctime)s - %(name)s - %(funcName)s - %(message)s".
//
// Log through the macros below: they pass the bare name of the calling function. Thread bodies
// written as lambdas (where __func__ is "operator()") use the _AS forms with an explicit name.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::core {

enum LogLevel : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

constexpr const char* kDefaultLogFormat = "%(asctime)s - %(name)s - %(funcName)s - %(message)s";

struct LogRecord {
  int level;
  std::string_view logger_name;
  std::string_view func_name;
  std::string_view message;
  int64_t time_ms;  // milliseconds since the epoch
};

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  int level() const;
  void set_level(int level);
  // Stream handlers write to a stream; file handlers are also stream handlers.
  virtual bool is_stream_handler() const { return true; }
  virtual bool is_file_handler() const { return false; }
  void set_format(std::string format);
  // Formats and writes the record when it passes this handler's threshold. Never throws.
  void handle(const LogRecord& record);

 protected:
  virtual void emit(const std::string& line) = 0;  // line already ends with "\n"
  std::mutex _mutex;                               // serialises emit()

 private:
  std::string format_line(const LogRecord& record) const;
  int _level = INFO;
  std::string _format = kDefaultLogFormat;
};

// Standard error, one write per line under the process-wide stderr lock.
class ConsoleLogHandler : public LogHandler {
 protected:
  void emit(const std::string& line) override;
};

// Appends to a file; rotates before a line when size + line length >= max_bytes, keeping
// backup_count old files name.1 (newest) .. name.N (oldest).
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
  int64_t _size = 0;
};

class Logger {
 public:
  explicit Logger(std::string name, int level, Logger* parent);
  const std::string& name() const { return _name; }
  int level() const;
  void set_level(int level);

  void add_handler(std::shared_ptr<LogHandler> handler);
  void remove_all_handlers();
  std::vector<std::shared_ptr<LogHandler>> handlers() const;

  // Passes the record to this logger's handlers, then to the parent's (the root's). When no
  // handler exists anywhere, WARNING and above reach standard error as the bare message.
  void log(int level, std::string_view func_name, std::string_view message);
  void debug(std::string_view message, std::string_view func = "") { log(DEBUG, func, message); }
  void info(std::string_view message, std::string_view func = "") { log(INFO, func, message); }
  void warning(std::string_view message, std::string_view func = "") { log(WARNING, func, message); }
  void error(std::string_view message, std::string_view func = "") { log(ERROR, func, message); }
  void fatal(std::string_view message, std::string_view func = "") { log(CRITICAL, func, message); }

 private:
  std::string _name;
  Logger* _parent;
  mutable std::mutex _mutex;
  int _level;
  std::vector<std::shared_ptr<LogHandler>> _handlers;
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
