// One-line log of the development server on standard error.
//
// Every request, push message and control action is written as one line, prefixed with
// the UTC time, so that a test run's output can be read and grepped. Any thread may
// log; lines are written whole under a lock. Line breaks inside a message are shown as
// " | " so that one event stays one line.
#pragma once

#include <string>
#include <string_view>

namespace devserver {

void logLine(std::string_view channel, std::string_view text);

// Replaces CR and LF runs by " | ".
std::string oneLine(std::string_view text);

// Silences the log (tests that start many servers).
void setLogQuiet(bool quiet);

}  // namespace devserver
