/*
 * Computes the client's web server address, and its version and device texts, once each.
 * frameworkSettingsSource binds the reading callbacks to the framework host's settings and version
 * stamp. ClientSettings fills and keeps each result group under its own once-flag.
 */
#include "ClientSettings.h"

#include "KesFrameworkV3.h"
#include "KesLogger.h"
#include "KesRegUtil.h"
#include "KesStringUtil.h"

namespace kesm {

ClientSettingsSource frameworkSettingsSource() {
  ClientSettingsSource source;
  // Each callback reaches the global framework when it is called, not when the source is built.
  source.readSetting = [](const char16_t* name, kes::KesString& value) {
    return kes::globalFrameworkV3()->ReadRegValue(nullptr, name, value);
  };
  source.writeSetting = [](const char16_t* name, const kes::KesString& value) {
    return kes::globalFrameworkV3()->WriteRegValue(nullptr, name, value);
  };
  source.fullVersion = [] { return kes::globalFrameworkV3()->GetExeFullVersion(); };
  source.versionNumber = [] { return kes::globalFrameworkV3()->GetExeVersionNumber(); };
  return source;
}

ClientSettings::ClientSettings(ClientSettingsSource source) : source_(std::move(source)) {}

SyncQueryServerSettingResult ClientSettings::ServerSetting() {
  std::call_once(serverOnce_, [this] {
    kes::KesString address;
    // A missing callback, a failed read and an empty value all fall through; Empty() drops any
    // partial read before the machine lookup.
    if (!source_.readSetting || !source_.readSetting(u"WebServer", address) || address.IsEmpty()) {
      address.Empty();
      if (!kes::regUtil::readRegValue(kes::KesRegHiveLocalMachine, kMachineSettingsKey,
                                      u"WebServer", address) ||
          address.IsEmpty()) {
        address = kBuiltInWebServer;
      }
    }
    server_.webServer = address;
  });
  return server_;
}

SyncQueryClientSettingResult ClientSettings::ClientSetting() {
  std::call_once(clientOnce_, [this] {
    client_.version = source_.fullVersion ? source_.fullVersion() : kes::KesString();
    client_.versionNumber = source_.versionNumber ? source_.versionNumber() : 0;
    const int lastDot = client_.version.ReverseFind(u'.');
    client_.shortVersion = lastDot >= 0 ? client_.version.Left(lastDot) : client_.version;

    kes::KesString deviceId;
    if (!source_.readSetting || !source_.readSetting(u"DeviceId", deviceId) || deviceId.IsEmpty()) {
      // A dashed UUID of 36 characters becomes 32 digits.
      deviceId = kes::stringUtil::UuidString();
      deviceId.Replace(kes::KesString(u"-"), kes::KesString());
      // Without a random source there is no identifier to keep: the next run tries again.
      if (deviceId.IsEmpty() || !source_.writeSetting ||
          !source_.writeSetting(u"DeviceId", deviceId)) {
        KES_LOG_AS(kes::KesLogLevelWarn, "PublisherConfiguration::GetClientSetting",
                   "PublisherConfiguration")
            .message = u"DeviceId Cannot Be Stored, Used for This Run Only.";
      }
    }
    client_.deviceId = deviceId;
  });
  return client_;
}

}  // namespace kesm
