/*
 * Builds the UpdatePrompt values behind the start-up check's dialogs: one error prompt chosen by
 * error number, and three update prompts made by a shared helper. The update prompts differ only
 * in kind, sentence format and first button, and they share the title and the "立即升级" second
 * button.
 */
#include "UpdatePromptView.h"

namespace kesm {
namespace {

constexpr const char16_t* kUpdateTitle = u"Quillon自动升级";
constexpr const char16_t* kUpgradeNow = u"立即升级";

UpdatePrompt updatePrompt(UpdatePromptKind kind,
                          const char16_t* exclaimFormat,
                          const kes::KesString& version,
                          const char16_t* button1) {
  UpdatePrompt prompt;
  prompt.kind = kind;
  // The version text is passed as the Format argument for the format's %s, so it reaches
  // exclaimText as a plain string value.
  prompt.exclaimText.Format(exclaimFormat, version.GetString());
  prompt.dialogTitle = kUpdateTitle;
  prompt.button1Text = button1;
  prompt.button2Text = kUpgradeNow;
  return prompt;
}

}  // namespace

UpdatePrompt platformErrorPrompt(int errorNumber) {
  // No button2Text is set here, so the error dialog keeps a single button. moreText is filled only
  // for this kind.
  UpdatePrompt prompt;
  prompt.kind = UpdatePromptKind::PlatformError;
  prompt.errorNumber = errorNumber;
  // An errorNumber of 1 picks the "stopped" sentence, and 2 or 3 pick the other one. %02d renders
  // 2 as "02", matching the numbers the check names.
  prompt.exclaimText.Format(errorNumber == 1
                                ? u"Quillon桌面基础服务异常停止（%02d），请重启计算机或重新安装"
                                : u"Quillon桌面基础服务出现异常（%02d），请重启计算机或重新安装",
                            errorNumber);
  prompt.moreText = u"（24小时免费客服：400-100-2000）";
  prompt.dialogTitle = u"Quillon运行错误";
  prompt.button1Text = u"退出";
  return prompt;
}

UpdatePrompt mandatoryUpdatePrompt(const kes::KesString& version) {
  return updatePrompt(UpdatePromptKind::MandatoryUpdate, u"Quillon已准备好升级到新版本（%s）",
                      version, u"退出");
}

UpdatePrompt optionalUpdateOncePrompt(const kes::KesString& version) {
  return updatePrompt(UpdatePromptKind::OptionalUpdateOnce, u"发现新版本（%s），是否立即升级？",
                      version, u"暂不升级");
}

UpdatePrompt optionalUpdateAlwaysPrompt(const kes::KesString& version) {
  return updatePrompt(UpdatePromptKind::OptionalUpdateAlways, u"发现新版本（%s），是否立即升级？",
                      version, u"稍后提醒");
}

}  // namespace kesm
