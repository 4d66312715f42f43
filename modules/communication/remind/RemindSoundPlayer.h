// RemindSoundPlayer: plays the reminder sounds. The polling hands it an absolute path of a
// WAV file; playing starts and the call returns (never waits for the end). A file that is
// missing, a sound that cannot be decoded and a machine without a sound device play nothing
// and fail nothing.
//
// QtRemindSoundPlayer plays with QSoundEffect and keeps one effect per file, so a sound is
// decoded once. It needs the program's Qt application object and lives on thread 1 (Qt's
// main thread); tests use a player that records the paths instead.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "KesString.h"
#include "KesThreadChecker.h"

class QSoundEffect;

namespace kesm {

class RemindSoundPlayer {
 public:
  virtual ~RemindSoundPlayer() = default;
  virtual void Play(const kes::KesString& absolutePath) = 0;
};

class QtRemindSoundPlayer : public RemindSoundPlayer {
 public:
  QtRemindSoundPlayer();
  ~QtRemindSoundPlayer() override;
  QtRemindSoundPlayer(const QtRemindSoundPlayer&) = delete;
  QtRemindSoundPlayer& operator=(const QtRemindSoundPlayer&) = delete;

  void Play(const kes::KesString& absolutePath) override;

  // Whether the last Play found a sound device and the file (for diagnostics and tests).
  bool LastPlayStarted() const { return lastPlayStarted_; }

 private:
  std::map<std::string, std::unique_ptr<QSoundEffect>> effects_;
  bool lastPlayStarted_ = false;
  bool reportedNoDevice_ = false;
  kes::KesThreadChecker thread_;
};

}  // namespace kesm
