// Starting an update package the user chose to install.
//
// The platform service has downloaded the package and checked its digest; this starts it
// with the system's elevation prompt, as an installation needs:
//
//   Debian package (an "ar" archive with "debian-binary")  pkexec /usr/bin/dpkg -i <path>
//   program (ELF, or a script with "#!")                    pkexec <path>
//   anything else (a zip archive)                           the desktop's opener
//
// A file this user cannot read (the system service's packages are root's alone) is taken
// by its name: one ending in ".deb" is a Debian package, anything else is opened.
//
// pkexec gives up at once (exit 127) when no authentication agent runs in the session;
// then, and when pkexec is not installed, the package is handed to the desktop's opener
// ("xdg-open"), which passes it to the software installer the desktop has for its type.
// The path is always one argument of its own; no shell is involved.
//
// Thread: inside a task on a managed thread: while pkexec decides, the task waits without
// blocking its thread. Started programs are reaped by a thread of this process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KesString.h"

namespace kes {
class KesTask;
}

namespace kesm {

enum class PackageKind {
  DebianPackage,
  Program,
  Other,
};

// The kind by the file's first bytes; by its name when it cannot be read.
PackageKind packageKindOf(const std::string& path);

// The elevated command for |kind|; empty when the kind is only opened.
std::vector<std::string> elevatedPackageCommand(PackageKind kind, const std::string& path);
// The desktop's opener for the package.
std::vector<std::string> openerPackageCommand(const std::string& path);

// How long pkexec has to say that no agent can ask the user.
inline constexpr uint32_t kElevationVerdictMs = 1500;

// Starts the package at |path|; true when a command was started.
bool startPackage(kes::KesTask& task, const kes::KesString& path);

}  // namespace kesm
