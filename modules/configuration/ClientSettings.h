// ClientSettings: the client's own settings as "KesmConfiguration" answers them.
//
// The web server address is the program's "WebServer" setting, else the machine-wide
// "WebServer" of "SOFTWARE\Quillon", else kBuiltInWebServer. The version texts come from
// the program's version stamp. The device identifier is the program's "DeviceId" setting;
// when it is missing or empty a new one is made from a random UUID without its "-" (32
// hexadecimal digits) and stored back.
//
// Each group (server; version and device) is computed on its first query and then kept
// for the object's life. Where the settings live is given by a ClientSettingsSource, so
// that the module reads the framework's settings and tests a scratch hive.
//
// Thread: any; the first query of a group runs once even when several threads ask.
#pragma once

#include <functional>
#include <mutex>

#include "ConfigurationApi.h"
#include "KesString.h"

namespace kesm {

// The address a build uses when no deployment setting names one. It lies in a reserved
// domain, so that an unconfigured client never sends sign-in data to somebody else's host;
// a packaged build sets "WebServer" in the machine hive.
inline constexpr const char16_t* kBuiltInWebServer = u"https://quillon.example";
inline constexpr const char16_t* kMachineSettingsKey = u"SOFTWARE\\Quillon";

struct ClientSettingsSource {
  // A string value of the program's settings key; 1 when read.
  std::function<int(const char16_t* name, kes::KesString& value)> readSetting;
  // Writes a string value there; 1 when written.
  std::function<int(const char16_t* name, const kes::KesString& value)> writeSetting;
  // The program's version "%d.%d.%d.%d" and its fourth number; empty and 0 without one.
  std::function<kes::KesString()> fullVersion;
  std::function<uint16_t()> versionNumber;
};

// The framework host's settings key and version stamp.
ClientSettingsSource frameworkSettingsSource();

class ClientSettings {
 public:
  explicit ClientSettings(ClientSettingsSource source);

  SyncQueryServerSettingResult ServerSetting();
  SyncQueryClientSettingResult ClientSetting();

 private:
  ClientSettingsSource source_;
  std::once_flag serverOnce_;
  std::once_flag clientOnce_;
  SyncQueryServerSettingResult server_;
  SyncQueryClientSettingResult client_;
};

}  // namespace kesm
