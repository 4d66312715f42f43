// The version stamp that the build puts into every program and library (see
// quillon_stamp_version in cmake/QuillonCommon.cmake), read back from an ELF file: a
// note named "Quillon" of type 1 whose description holds the file version and the
// product version, each as two 32-bit words in the file's byte order, the most
// significant first: (major << 16 | minor), (build << 16 | revision).
//
// The file is untrusted: every offset, size and count is checked against the file's
// size and against fixed limits before anything is read or allocated. 32- and 64-bit
// files of either byte order are understood. Section headers are searched first; a
// file without them is searched through its note segments.
//
// Thread: any; the functions keep no state.

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "KesExport.h"

namespace kes::elfNote {

inline constexpr char kVersionNoteName[] = "Quillon";
inline constexpr uint32_t kVersionNoteType = 1;
// Search limits: section or program headers examined, and bytes of notes per section.
inline constexpr uint32_t kMaxHeaders = 4096;
inline constexpr uint64_t kMaxNoteBytes = 1 << 20;

struct KesVersionStamp {
  // major, minor, build, revision
  uint16_t fileVersion[4];
  uint16_t productVersion[4];
};

// Reads |size| bytes at |offset| of the image; false when they are not all there.
using ReadAt = std::function<bool(uint64_t offset, void* out, size_t size)>;

KES_EXPORT bool findVersionNote(const ReadAt& read, uint64_t imageSize, KesVersionStamp& stamp);
KES_EXPORT bool findVersionNote(const uint8_t* data, size_t size, KesVersionStamp& stamp);

}  // namespace kes::elfNote
