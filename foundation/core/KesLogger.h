// Logger: one diagnostic entry, built within one statement and sent when it goes out
// of scope. Levels 1 to 3 go to the log writer thread, level 0 to standard error.
//
//   KES_LOG(kes::KesLogLevelWarn).message.Format(u"pipe %s busy", name.GetString());
//
// KES_LOG fills the qualified function name, the source file name without folder and
// extension, and the line. Any thread may log; sending never waits for the writer.

#pragma once

#include <cstdint>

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

// The qualified function name ("kes::KesTaskManager::QueueRunnable") of a
// __PRETTY_FUNCTION__ text, and the file name without folder and extension of a
// __FILE__ text; both kept in a per-call-site static.
KES_EXPORT const char* qualifiedFunction(const char* prettyFunction);
KES_EXPORT const char* fileStem(const char* path);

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
