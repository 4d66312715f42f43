// Logger: one diagnostic entry, built within one statement and sent when it goes out
// of scope. Levels 1 to 3 go to the log writer thread, level 0 to standard error.
//
//   KES_LOG(kes::KesLogLevelWarn).message.Format(u"pipe %s busy", name.GetString());
//
// KES_LOG fills the qualified function name, the source file name without folder and
// extension, and the line. Where log readers know an entry by other names than the code's
// own (an operation's public name, a program's "Main"), KES_LOG_AS gives them, with the
// line still our own:
//
//   KES_LOG_AS(kes::KesLogLevelInfo, "DaemonManager::RunOnePipe", "DaemonManager")
//       .message.Format(u"QuilPlatform Pipe Created, Id: %s", id.GetString());
//
// Any thread may log; sending never waits for the writer.
//
// The writer (startLogging) appends the entries to "<prefix>-YYYYMMDD-hhmmss-<pid>-<n>.txt"
// in the log folder (start time of logging, process id, file number from 0): UTF-8 after a
// byte-order mark, each entry as
//   "<- MM-DD hh:mm:ss.mmm Level ( thread id ) -> [ function @ line ]\r\n" message "\r\n\r\n"
// (the bracket part only with a function; " @ line" only for a line other than 0). A file
// that has grown past 10,000,000 bytes is closed and the next entry opens the next number.
// A file that cannot be created is reported on standard error and ends file logging for the
// run. Whenever it creates a file the writer keeps the folder's log files (any program's:
// names of the form "*-YYYYMMDD-hhmmss-<pid>-<n>.txt") to the newest that together stay
// within 100,000,000 bytes, its own current file always among them, and deletes the
// older ones; other files are left alone. Entries reach the system with every batch the
// writer takes (they survive a crash of the process); they are flushed to disk on
// KesFlushLogNow, at rollover and at the end.
// The writer takes entries in batches: after writing one it waits up to 5 ms for more
// (an entry after a quiet spell is written at once; a flush or stopLogging cuts the wait
// short), and the crash monitor lets it write what was sent before the process dies.
// Entries sent before startLogging or after stopLogging are lost.

#pragma once

#include <cstdint>
#include <string>

#include "KesExport.h"
#include "KesString.h"

namespace kes {

enum KesLogLevel {
  KesLogLevelDebug = 0,
  KesLogLevelInfo = 1,
  KesLogLevelWarn = 2,
  KesLogLevelError = 3,
};

enum KesFlushLog {
  KesFlushLogNone = 0,
  KesFlushLogNow = 1,
};

class KES_EXPORT Logger {
 public:
  explicit Logger(KesLogLevel level);
  Logger(KesLogLevel level, const char* function);
  Logger(KesLogLevel level, const char* function, const char* file, uint32_t line);
  Logger(const Logger&) = default;
  Logger& operator=(const Logger&) = default;
  virtual ~Logger();

  KesLogLevel level;
  // The text of the entry; callers append to it.
  KesString message;
  KesString function;
  KesString file;
  uint32_t line = 0;
};

// Sends the entry now (with a flush of the file when |flush| is KesFlushLogNow) and
// empties the message, so that destruction sends nothing more.
KES_EXPORT Logger& operator>>(Logger& logger, KesFlushLog flush);

// Starts the writer thread; returns once its first file exists or creation failed.
KES_EXPORT void startLogging(const char16_t* folder, const char16_t* prefix);
KES_EXPORT void stopLogging();

namespace logging {

// For the crash handler: wakes the writer and waits, at most |timeoutMs|, until the
// entries sent so far are written. Async-signal-safe; returns at once on the writer's
// own thread or when logging is not running.
void drainForCrash(unsigned timeoutMs);

// The qualified function name ("kes::KesTaskManager::QueueRunnable") of a
// __PRETTY_FUNCTION__ text, and the file name without folder and extension of a
// __FILE__ text; both kept in a per-call-site static.
KES_EXPORT const char* qualifiedFunction(const char* prettyFunction);
KES_EXPORT const char* fileStem(const char* path);

// The local time of an entry as the file shows it.
struct KesLogTime {
  int month;
  int day;
  int hour;
  int minute;
  int second;
  int millisecond;
};

// Appends one file entry, in UTF-8, exactly as the writer writes it.
KES_EXPORT void appendEntry(std::string& out,
                            const KesLogTime& time,
                            const char* levelText,
                            uint32_t threadId,
                            const KesString& function,
                            uint32_t line,
                            const KesString& message);
// Appends the standard-error form of a level-0 entry.
KES_EXPORT void appendDebugOutput(std::string& out,
                                  const KesString& function,
                                  uint32_t line,
                                  const KesString& message);

}  // namespace logging

}  // namespace kes

#define KES_LOG(level)                                                                       \
  ::kes::Logger((level),                                                                     \
                [](const char* pretty) {                                                     \
                  static const char* const name = ::kes::logging::qualifiedFunction(pretty); \
                  return name;                                                               \
                }(__PRETTY_FUNCTION__),                                                      \
                [] {                                                                         \
                  static const char* const stem = ::kes::logging::fileStem(__FILE__);        \
                  return stem;                                                               \
                }(),                                                                         \
                __LINE__)

#define KES_LOG_AS(level, function, file) ::kes::Logger((level), (function), (file), __LINE__)
