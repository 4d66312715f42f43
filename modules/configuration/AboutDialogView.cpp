/*
 * Builds the about dialog's texts: a version line from the client's short version and number, and
 * the home page from the web server address.
 */
#include "AboutDialogView.h"

namespace kesm {

AboutDialogInfo aboutDialogInfo(const SyncQueryServerSettingResult& server,
                                const SyncQueryClientSettingResult& client) {
  AboutDialogInfo info;
  info.exclaimText.Format(u"软件版本：%s ( %d )", client.shortVersion.GetString(),
                          static_cast<int>(client.versionNumber));
  info.homepage = server.webServer;
  return info;
}

}  // namespace kesm
