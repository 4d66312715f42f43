// QuillonWorkFolder: the program's private working folder and its "Log" and "Dump" folders.
//
// The working folder is "$XDG_STATE_HOME/Quillon", or "~/.local/state/Quillon" when
// XDG_STATE_HOME is unset or not an absolute path. It must be a real folder of the user with
// mode 0700, because the log, the crash reports, the single-instance lock and the show-up
// socket live in it. Prepare() makes it so and says what it had to mend:
// - a missing folder (and missing parents) is created with mode 0700;
// - a symbolic link is removed (its target is left alone) and a folder made in its place;
// - a file, or a folder owned by someone else, is moved aside to "<name>.moved-<pid>"
//   and a folder made in its place; when that fails the folder is refused;
// - a folder of the user with a wider mode gets mode 0700.
// "Log" and "Dump" inside are treated the same way. A refused or uncreatable folder only
// costs what would have been written into it: Prepare never fails the program.
//
//   QuillonWorkFolder folders = QuillonWorkFolder::Prepare(QuillonWorkFolder::FromEnvironment());
//   for (const auto& note : folders.notes) { ... log note.text at note.level ... }
//   if (!folders.logFolder.empty()) { kes::startLogging(...); }
//
// Thread: any; it touches only the file system.

#pragma once

#include <string>
#include <vector>

#include "KesLogger.h"

namespace quillon {

struct QuillonFolderPlaces {
  std::string stateHome;  // $XDG_STATE_HOME as set (may be empty or relative)
  std::string home;       // the user's home folder
};

struct QuillonFolderNote {
  kes::KesLogLevel level = kes::KesLogLevelInfo;
  std::string text;
};

class QuillonWorkFolder {
 public:
  // The places from the environment: XDG_STATE_HOME, and HOME or the password database.
  static QuillonFolderPlaces FromEnvironment();
  static QuillonWorkFolder Prepare(const QuillonFolderPlaces& places);

  // Each empty when that folder is not usable.
  std::string workFolder;
  std::string logFolder;
  std::string dumpFolder;
  // What was created, mended or refused, for the log once it runs.
  std::vector<QuillonFolderNote> notes;
};

}  // namespace quillon
