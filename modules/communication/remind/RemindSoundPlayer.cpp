#include "RemindSoundPlayer.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QSoundEffect>
#include <QUrl>
#include <filesystem>

#include "KesLogger.h"

namespace kesm {

QtRemindSoundPlayer::QtRemindSoundPlayer() = default;

QtRemindSoundPlayer::~QtRemindSoundPlayer() = default;

void QtRemindSoundPlayer::Play(const kes::KesString& absolutePath) {
  KES_DCHECK_CALLED_ON_VALID_THREAD(thread_);
  lastPlayStarted_ = false;
  const std::string path = absolutePath.ToUtf8();
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    KES_LOG(kes::KesLogLevelWarn)
        .message.Format(u"Sound file missing: %s", absolutePath.GetString());
    return;
  }
  // Without an output device an effect would only report a decoding or device error.
  if (QMediaDevices::audioOutputs().isEmpty()) {
    if (!reportedNoDevice_) {
      reportedNoDevice_ = true;
      KES_LOG(kes::KesLogLevelInfo).message = u"No sound output device; sounds stay silent.";
    }
    return;
  }
  std::unique_ptr<QSoundEffect>& effect = effects_[path];
  if (!effect) {
    effect = std::make_unique<QSoundEffect>();
    effect->setSource(QUrl::fromLocalFile(QString::fromStdString(path)));
  }
  // An effect still loading plays once it has loaded; a running one starts over.
  effect->stop();
  effect->play();
  lastPlayStarted_ = true;
}

}  // namespace kesm
