// What the start-up update check asks of the user, and how it asks. The module's message
// dialog (a toolkit dialog run by its script) implements UpdatePromptView; the module's
// entry gives the publisher one. Tests give a view that presses buttons.
//
// The texts are values, not script source: the dialog sets them as the script variables
// named beside each field, as string values. The update dialogs carry the version text the
// update description names, which comes from the platform service and so from the web
// server; pasting it into a script's source would let that server run script code.
//
// Thread: UI thread (key 1) only; RunModal runs a nested loop there until the dialog closes.
#pragma once

#include <cstdint>

#include "KesString.h"

namespace kesm {

enum class UpdatePromptKind {
  // The platform service stopped (01) or misbehaved (02, 03): one button, "退出".
  PlatformError,
  // A mandatory update: "退出" or "立即升级".
  MandatoryUpdate,
  // An optional update offered once: "暂不升级" (declines this version) or "立即升级".
  OptionalUpdateOnce,
  // An optional update offered at every start: "稍后提醒" or "立即升级".
  OptionalUpdateAlways,
};

// The buttons RunModal answers with.
enum UpdatePromptButton : int {
  kUpdatePromptClosed = 0,  // the close button, or no dialog at all
  kUpdatePromptButton1 = 1,
  kUpdatePromptButton2 = 2,
};

struct UpdatePrompt {
  UpdatePromptKind kind = UpdatePromptKind::PlatformError;
  // For PlatformError: 1, 2 or 3, the number the texts carry.
  int errorNumber = 0;
  kes::KesString exclaimText;  // _exclaimText
  kes::KesString moreText;     // _moreText (empty: not set)
  kes::KesString dialogTitle;  // _dialogTitle
  kes::KesString button1Text;  // _button1Text
  kes::KesString button2Text;  // _button2Text (empty: one button only)
  // The opening animation "_showAnime" is queued with this length.
  uint32_t showAnimeMs = 200;
};

// The prompts of the check, with the texts the user sees. |version| is the update's
// version text.
UpdatePrompt platformErrorPrompt(int errorNumber);
UpdatePrompt mandatoryUpdatePrompt(const kes::KesString& version);
UpdatePrompt optionalUpdateOncePrompt(const kes::KesString& version);
UpdatePrompt optionalUpdateAlwaysPrompt(const kes::KesString& version);

class UpdatePromptView {
 public:
  virtual ~UpdatePromptView() = default;
  // Shows the message dialog with |prompt| (window flags 0, the opening animation, modal)
  // and returns the button that closed it (UpdatePromptButton), or kUpdatePromptClosed
  // when the dialog could not be shown.
  virtual int RunModal(const UpdatePrompt& prompt) = 0;
};

}  // namespace kesm
