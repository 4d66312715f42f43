// fileUtil: whole-file text and bytes, the build's version stamp of a binary, MD5 of a
// file, folder listings and paths relative to the running program.
//
// Paths are UTF-16 text, given to the system as UTF-8 and using "/" as separator.
// Text files are read and written by KesFileEncoding:
//
//   encoding  reading                                       writing
//   Auto (0)  first byte EF: UTF-8, skipping EF BB BF when   refused (false), and the
//             complete; first byte FF or FE: UTF-16 little-  file is left as it was
//             endian after the two mark bytes; else ANSI
//   Ansi (1)  the locale's narrow character set              narrow bytes, no mark
//   UTF8 (2)  UTF-8, skipping EF BB BF when present          EF BB BF, then UTF-8
//   Unicode   UTF-16 little-endian, skipping the first two   FF FE, then UTF-16
//   (3)       bytes when the first is FF or FE               little-endian
//
// A text read ends at the first NUL of the decoded data.
//
// Every function returns its failure through its result and logs nothing.
// Thread: any; the functions keep no state.

#pragma once

#include <cstdint>
#include <string>

#include "KesArray.h"
#include "KesBuffer.h"
#include "KesExport.h"
#include "KesString.h"

namespace kes {

enum KesFileEncoding {
  KesFileEncodingAuto = 0,
  KesFileEncodingAnsi = 1,
  KesFileEncodingUTF8 = 2,
  KesFileEncodingUnicode = 3,
};

namespace fileUtil {

// Whole-file reads refuse larger files, so that a stray path cannot exhaust memory.
inline constexpr uint64_t kMaxWholeFileBytes = uint64_t{1} << 30;

// The whole file; an empty file gives an empty buffer. False when the file cannot be
// opened or fully read, or is larger than kMaxWholeFileBytes; |out| is then unchanged.
KES_EXPORT bool readFileAllBytes(const char16_t* path, KesBuffer& out);
// The whole file decoded by |encoding|. An encoding outside 0 to 3 leaves |out|
// unchanged (the result still tells whether the file could be read).
KES_EXPORT bool readFileAllText(const char16_t* path, KesString& out, KesFileEncoding encoding);
// Creates or truncates the file (mode 0666 less the umask) and writes the mark and the
// text. False for an encoding other than 1 to 3 (without touching the file) and on
// a creation or write error.
KES_EXPORT bool writeFileAllText(const char16_t* path,
                                 const KesString& text,
                                 KesFileEncoding encoding);

// The file version stamped into a program or library by the build: the four numbers
// and their text "%d.%d.%d.%d". False when the file has no stamp.
KES_EXPORT bool retrieveExecutableFileVersion(const char16_t* path,
                                              KesString& version,
                                              uint16_t& major,
                                              uint16_t& minor,
                                              uint16_t& build,
                                              uint16_t& revision);

// MD5 of the file's bytes as 32 lower-case hexadecimal digits. False when the file does
// not exist or cannot be opened or read; |md5| is then empty.
KES_EXPORT bool md5OfFile(const char16_t* path, KesString& md5);

// Appends the folder's subfolders and files to |folders| and |files| in the order the
// file system gives them, by names relative to |folder|. With |recursive|, the entries
// of each subfolder follow, subfolder by subfolder in the same order and depth first,
// named "sub/name". Symbolic links are listed by what they point to; a linked folder is
// listed but not entered, so that a link cannot make the walk endless. False when the
// folder cannot be opened, with both arrays untouched.
KES_EXPORT bool listFileOfFolder(const char16_t* folder,
                                 bool recursive,
                                 KesArray<KesString>& folders,
                                 KesArray<KesString>& files);

// A relative path joined to the running program's folder; an absolute one unchanged.
KES_EXPORT KesString absolutePathFrom(const char16_t* path);
// The running program's folder (from /proc/self/exe); empty when it cannot be read.
KES_EXPORT KesString executableFolder();

// The system's byte form of a path (UTF-8); a null path gives the empty text.
KES_EXPORT std::string nativePath(const char16_t* path);

}  // namespace fileUtil
}  // namespace kes
