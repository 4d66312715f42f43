// What the about dialog (command UIShowAboutDialog) shows, and the seam through which the
// publisher shows it. The module's about dialog (a toolkit dialog run by its script)
// implements AboutDialogView; the module's entry gives the publisher one.
//
// The texts are values, not script source: the dialog hands them to its script as string
// values (see UpdatePromptView.h for why).
//
// Thread: UI thread (key 1) only; Show runs a nested loop there until the dialog closes.
#pragma once

#include "ConfigurationApi.h"
#include "KesString.h"

namespace kesm {

struct AboutDialogInfo {
  // "软件版本：<short version> ( <version number> )", the script's _exclaimText.
  kes::KesString exclaimText;
  // The service's home page: the web server's address; "GoHomepage" opens it.
  kes::KesString homepage;
};

AboutDialogInfo aboutDialogInfo(const SyncQueryServerSettingResult& server,
                                const SyncQueryClientSettingResult& client);

class AboutDialogView {
 public:
  virtual ~AboutDialogView() = default;
  // Shows the about dialog modally and returns when it is closed. Asked while the dialog
  // is already open, it brings that one to the front and returns at once.
  virtual void Show(const AboutDialogInfo& info) = 0;
};

}  // namespace kesm
