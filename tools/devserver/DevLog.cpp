/*
 * Writes UTC-stamped lines to standard error; one mutex serialises both the write and the quiet
 * flag.
 */
#include "DevLog.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace devserver {
namespace {

std::mutex& logLock() {
  static std::mutex lock;
  return lock;
}

bool& quietFlag() {
  static bool quiet = false;
  return quiet;
}

}  // namespace

// Any run of CR and LF becomes one " | ": "a\r\n\nb" gives "a | b", and a trailing newline leaves
// "a | ".
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inBreak = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!inBreak) {
        out += " | ";
      }
      inBreak = true;
      continue;
    }
    inBreak = false;
    out += c;
  }
  return out;
}

void setLogQuiet(bool quiet) {
  std::lock_guard<std::mutex> guard(logLock());
  quietFlag() = quiet;
}

// Stamp and text are prepared before locking, and quiet is read under the lock. Milliseconds are
// the epoch count modulo 1000, printed as three digits, as in "12:00:00.042Z".
void logLine(std::string_view channel, std::string_view text) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &utc);
  const std::string line = oneLine(text);
  std::lock_guard<std::mutex> guard(logLock());
  if (quietFlag()) {
    return;
  }
  std::fprintf(stderr, "%s.%03dZ %.*s %s\n", stamp, static_cast<int>(millis),
               static_cast<int>(channel.size()), channel.data(), line.c_str());
  std::fflush(stderr);
}

}  // namespace devserver
