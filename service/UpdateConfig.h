// UpdateConfig: one update description as the web server offers it, with what the platform
// service adds (the installed version, the verified package, the user's "Ignore").
//
// Its XML form is the stored update policy and the answer of KSDP_QUERY_UPDATE: a "root"
// element with one child per field, integers in decimal.
//
// Thread: none; a configuration is used by one thread at a time (the service's "KesIO").
#pragma once

#include <memory>

#include "KesString.h"

namespace quil {

struct UpdateConfig {
  int localCurrentVersionNumber = 0;
  kes::KesString localCurrentVersion;
  int updateVersionNumber = 0;
  kes::KesString updateVersion;
  kes::KesString description;
  kes::KesString packageUrl;
  kes::KesString packageType;
  kes::KesString trigger;
  kes::KesString method;
  kes::KesString packageMd5;
  kes::KesString localPackagePath;
  kes::KesString localPromptHint;

  // The XML form, fields in the stored order.
  kes::KesString ToXml() const;
  // Reads the XML form; false when the text is not XML or has no "root" element.
  static bool FromXml(const kes::KesString& xml, UpdateConfig& out);
};

using UpdateConfigPtr = std::shared_ptr<UpdateConfig>;

// True for a plain version text: 1 to 32 characters of digits and dots, not starting or
// ending with a dot and without two dots in a row. Only such a text becomes part of a
// file name.
bool isPlainVersionText(const kes::KesString& version);

// Whether the verified package at |path| may still be there: a regular file, or one that
// cannot be looked at for another reason than its absence (a system service keeps its
// packages in a folder only it may read, and the elevated installer will read it there).
// False for an empty path, a missing file and anything but a regular file.
bool packageFileMayExist(const kes::KesString& path);

// The file name extension a verified package of |packageType| is kept under: ".exe" for
// "Executable" and "Exe" (an installer program), ".zip" for "Zip", ".deb" for "Deb" (a
// Debian package). Names compare exactly; any other type gives null.
const char16_t* packageFileExtension(const kes::KesString& packageType);

}  // namespace quil
