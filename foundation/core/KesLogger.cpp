// Interim logger: writes every entry to standard error until the writer thread lands.

#include "KesLogger.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace kes {

Logger::Logger(KesLogLevel level) : level(level) {}

Logger::Logger(KesLogLevel level, const char* function)
    : level(level), function(function, KesStringEncodingAnsi) {}

Logger::Logger(KesLogLevel level, const char* function, const char* file, uint32_t line)
    : level(level),
      function(function, KesStringEncodingAnsi),
      file(file, KesStringEncodingAnsi),
      line(line) {}

namespace {

void send(Logger& logger) {
  if (logger.message.IsEmpty()) {
    return;
  }
  KesString text;
  if (!logger.function.IsEmpty()) {
    text.Format(u" [ %s", logger.function.GetString());
    if (logger.line != 0) {
      text.AppendFormat(u" @ %d", logger.line);
    }
    text.Append(u" ]");
  }
  text.AppendFormat(u":%s\r\n", logger.message.GetString());
  std::fputs(text.UTF8String(), stderr);
}

}  // namespace

Logger::~Logger() {
  send(*this);
}

Logger& operator>>(Logger& logger, KesFlushLog) {
  send(logger);
  logger.message.Empty();
  return logger;
}

void startLogging(const char16_t*, const char16_t*) {}
void stopLogging() {}

namespace logging {

const char* qualifiedFunction(const char* pretty) {
  // "ret ns::Class::Name(args) const" -> "ns::Class::Name"
  std::string text(pretty);
  const size_t paren = text.find('(');
  if (paren != std::string::npos) {
    text.resize(paren);
  }
  const size_t space = text.rfind(' ');
  if (space != std::string::npos) {
    text.erase(0, space + 1);
  }
  return strdup(text.c_str());
}

const char* fileStem(const char* path) {
  const char* slash = std::strrchr(path, '/');
  std::string stem(slash ? slash + 1 : path);
  const size_t dot = stem.rfind('.');
  if (dot != std::string::npos) {
    stem.resize(dot);
  }
  return strdup(stem.c_str());
}

}  // namespace logging

}  // namespace kes
