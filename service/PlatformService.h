// The platform service program's modes: "install" writes the systemd unit and its polkit
// rule, "desktop" runs the daemon as the user's process until it is idle, anything else
// runs it as the system service under systemd.
#pragma once

#include <string>
#include <vector>

namespace quil {

int runPlatformService(const std::vector<std::string>& arguments);

// Writes the unit, the polkit rule and the enabling link below |root| ("" or "/" for
// the system itself, which is then reloaded). Prints the outcome; true on success.
bool installService(const std::string& programPath, const std::string& root);

// The unit file's text for |programPath|.
std::string serviceUnitText(const std::string& programPath);

// The polkit rule that lets the local active user start the unit.
std::string polkitRuleText();

}  // namespace quil
