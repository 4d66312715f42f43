/*
 * Checks fileUtil and the ELF version-note finder against files the tests write themselves. A
 * fixture gives each test a temporary folder. The text tests write raw bytes, read them back
 * through each encoding and compare with the expected UTF-16 text. The byte, MD5 and listing tests
 * compare with known contents, and the version test reads the stamp of the library that holds
 * md5OfFile. Two local builders, elfImage and note, assemble small ELF images so that the note
 * finder runs on every class, byte order and header kind, and on damaged notes.
 */
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KesElfVersionNote.h"
#include "KesFileUtil.h"
#include "KesTestSupport.h"

namespace kes {
namespace {

using namespace fileUtil;
using test::wide;

// Each test works below folder_, which the fixture makes anew for every test; pathOf turns a name
// below it into the UTF-16 path the functions take.
class FileUtilTest : public ::testing::Test {
 protected:
  KesString pathOf(const std::string& name) const { return wide(folder_ / name); }

  test::TempFolder folder_;
};

TEST_F(FileUtilTest, TextIsReadByTheEncodingTable) {
  struct Case {
    std::string bytes;
    KesFileEncoding encoding;
    const char16_t* text;
  };
  const std::string mark = "\xEF\xBB\xBF";
  const std::string chinese = "\xE6\xA1\x8C\xE9\x9D\xA2";  // 桌面
  // Each case gives the file's bytes, the encoding asked for and the expected text. A complete
  // mark is skipped, while EF BB without BF is decoded as a replacement character followed by A.
  // An odd last UTF-16 byte is dropped, and the first NUL ends the text, so a\0b\0\0\0c\0 gives
  // "ab".
  const Case cases[] = {
      {mark + "ab" + chinese, KesFileEncodingAuto, u"ab桌面"},
      {mark + "ab" + chinese, KesFileEncodingUTF8, u"ab桌面"},
      {"ab" + chinese, KesFileEncodingUTF8, u"ab桌面"},
      {"\xEF\xBB"
       "A",
       KesFileEncodingAuto, u"\uFFFDA"},  // an incomplete mark is text
      {std::string("\xFF\xFE"
                   "a\0\x4C\x68",
                   6),
       KesFileEncodingAuto, u"a桌"},
      {std::string("\xFE\xFF"
                   "a\0",
                   4),
       KesFileEncodingAuto, u"a"},  // two mark bytes, any
      {std::string("\xFF\xFE"
                   "a\0\x4C\x68",
                   6),
       KesFileEncodingUnicode, u"a桌"},
      {std::string("a\0b\0", 4), KesFileEncodingUnicode, u"ab"},  // no mark to skip
      {std::string("a\0b", 3), KesFileEncodingUnicode, u"a"},     // odd last byte dropped
      {std::string("a\0b\0\0\0c\0", 8), KesFileEncodingUnicode, u"ab"},
      {"plain text", KesFileEncodingAuto, u"plain text"},
      {"plain text", KesFileEncodingAnsi, u"plain text"},
      {std::string("ab\0cd", 5), KesFileEncodingUTF8, u"ab"},
      {std::string("ab\0cd", 5), KesFileEncodingAnsi, u"ab"},
      {"", KesFileEncodingAuto, u""},
      {"", KesFileEncodingUnicode, u""},
  };
  const std::string path = folder_ / "text";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.encoding << " " << c.bytes.size());
    test::writeBytes(path, c.bytes);
    // Starting from "stale" shows that a successful read replaces the text rather than appending
    // to it or keeping it.
    KesString text(u"stale");
    ASSERT_TRUE(readFileAllText(wide(path), text, c.encoding));
    EXPECT_EQ(text, c.text);
  }
  KesString text(u"unchanged");
  // Encoding 4 lies outside the table: the read still reports success because the file can be
  // read, but the text is left as it was.
  EXPECT_TRUE(readFileAllText(wide(path), text, static_cast<KesFileEncoding>(4)));
  EXPECT_EQ(text, u"unchanged");
  EXPECT_FALSE(readFileAllText(pathOf("missing"), text, KesFileEncodingAuto));
  // A folder path fails just as a missing file does.
  EXPECT_FALSE(readFileAllText(wide(folder_.path()), text, KesFileEncodingAuto));
}

TEST_F(FileUtilTest, TextIsWrittenWithItsMark) {
  struct Case {
    KesFileEncoding encoding;
    std::string bytes;
  };
  // The UTF-16 form is 24 bytes: two mark bytes plus two for each of the 11 characters. The Ansi
  // form carries no mark at all.
  const Case cases[] = {
      {KesFileEncodingAnsi, "Quillon 1.0"},
      {KesFileEncodingUTF8, "\xEF\xBB\xBFQuillon 1.0"},
      {KesFileEncodingUnicode, std::string("\xFF\xFEQ\0u\0i\0l\0l\0o\0n\0 \0001\0.\0000\0", 24)},
  };
  const KesString text(u"Quillon 1.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    const std::string path = folder_ / "out";
    ASSERT_TRUE(writeFileAllText(wide(path), text, c.encoding));
    EXPECT_EQ(test::readBytes(path), c.bytes);
    KesString back;
    // Reading back with Auto shows that each written mark, or its absence for Ansi, leads the
    // reader to the same text.
    ASSERT_TRUE(readFileAllText(wide(path), back, KesFileEncodingAuto));
    EXPECT_EQ(back, text);
  }
  // Non-ASCII text survives the UTF-8 and UTF-16 forms.
  const KesString chinese(u"桌面版 😀");
  // The emoji lies outside the basic plane, so UTF-16 stores it as a surrogate pair and UTF-8 as
  // four bytes; both forms must come back unchanged.
  for (KesFileEncoding encoding : {KesFileEncodingUTF8, KesFileEncodingUnicode}) {
    ASSERT_TRUE(writeFileAllText(pathOf("cn"), chinese, encoding));
    KesString back;
    ASSERT_TRUE(readFileAllText(pathOf("cn"), back, KesFileEncodingAuto));
    EXPECT_EQ(back, chinese);
  }
  // Encodings that cannot be written fail without touching an existing file.
  test::writeBytes(folder_ / "keep", "precious");
  // Auto and the out-of-range values 4 and -1 must be refused without touching the file, as the
  // check after the loop confirms.
  for (int encoding : {0, 4, -1}) {
    EXPECT_FALSE(writeFileAllText(pathOf("keep"), text, static_cast<KesFileEncoding>(encoding)));
  }
  EXPECT_EQ(test::readBytes(folder_ / "keep"), "precious");
  // Missing parent folders are not created, so the write fails.
  EXPECT_FALSE(writeFileAllText(pathOf("no/such/folder/file"), text, KesFileEncodingUTF8));
}

TEST_F(FileUtilTest, BytesAreReadWhole) {
  // Byte i holds the low byte of i * 7, so a misplaced or repeated chunk changes the comparison
  // below.
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 7);
  }
  test::writeBytes(folder_ / "data", data);
  KesBuffer buffer;
  ASSERT_TRUE(readFileAllBytes(pathOf("data"), buffer));
  ASSERT_EQ(buffer.Size(), data.size());
  EXPECT_EQ(std::memcmp(buffer.GetByteBuffer(), data.data(), data.size()), 0);

  // Reading the empty file into the same buffer must shrink it to zero rather than keep the
  // earlier 300000 bytes.
  test::writeBytes(folder_ / "empty", "");
  ASSERT_TRUE(readFileAllBytes(pathOf("empty"), buffer));
  EXPECT_EQ(buffer.Size(), 0u);

  // Files whose size is not known ahead are read to their end.
  ASSERT_TRUE(readFileAllBytes(u"/proc/self/status", buffer));
  EXPECT_GT(buffer.Size(), 0u);

  // A three-byte buffer checks that each failure below, the null path included, leaves the size at
  // 3.
  KesBuffer kept(3);
  EXPECT_FALSE(readFileAllBytes(pathOf("missing"), kept));
  EXPECT_FALSE(readFileAllBytes(wide(folder_.path()), kept));
  EXPECT_FALSE(readFileAllBytes(nullptr, kept));
  EXPECT_EQ(kept.Size(), 3u);
}

TEST_F(FileUtilTest, Md5MatchesTheStandardVectors) {
  struct Case {
    std::string bytes;
    const char16_t* md5;
  };
  // The empty file must still give the digest of zero bytes, and one million bytes force the
  // digest to be fed in many steps.
  const Case cases[] = {
      {"", u"d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", u"900150983cd24fb0d6963f7d28e17f72"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       u"57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(1000000, 'a'), u"7707d6ae4e027c70eea2a935c2296f21"},  // spans many chunks
  };
  for (const Case& c : cases) {
    test::writeBytes(folder_ / "f", c.bytes);
    KesString md5;
    ASSERT_TRUE(md5OfFile(pathOf("f"), md5));
    EXPECT_EQ(md5, c.md5) << c.bytes.size();
  }
  // Starting from "stale" checks that a failure clears the output rather than leaving the old
  // text.
  KesString md5(u"stale");
  EXPECT_FALSE(md5OfFile(pathOf("missing"), md5));
  EXPECT_TRUE(md5.IsEmpty());
  // A file that exists but cannot be read is a failure too, never an empty digest.
  EXPECT_FALSE(md5OfFile(wide(folder_.path()), md5));
  EXPECT_TRUE(md5.IsEmpty());
}

TEST_F(FileUtilTest, FolderListingIsDepthFirstWithRelativeNames) {
  namespace fs = std::filesystem;
  // The tree holds two direct files and a hidden file, sub1 with one file and two subfolders (deep
  // with one file, empty with none), and sub2 with one file.
  const std::string top = folder_ / "top";
  for (const char* dir : {"sub1/deep", "sub2", "sub1/empty"}) {
    fs::create_directories(top + "/" + dir);
  }
  for (const char* file :
       {"a.txt", "b.bin", "sub1/x.txt", "sub1/deep/y.txt", "sub2/z.txt", ".hidden"}) {
    test::writeBytes(top + "/" + file, "x");
  }
  // The link points back at top, so following it would walk the tree again without end; it still
  // has to appear among the folders as sub2/loop.
  fs::create_directory_symlink(top, top + "/sub2/loop");  // must not be entered

  KesArray<KesString> folders;
  KesArray<KesString> files;
  // The entry placed before the call checks that the listing appends and keeps what was already
  // there; the loop below starts at index 1 to skip it.
  folders.Add(KesString(u"earlier"));
  ASSERT_TRUE(listFileOfFolder(wide(top), true, folders, files));
  std::vector<std::string> folderNames;
  std::vector<std::string> fileNames;
  for (int i = 1; i < folders.GetCount(); ++i) {
    folderNames.push_back(folders[i].ToUtf8());
  }
  for (int i = 0; i < files.GetCount(); ++i) {
    fileNames.push_back(files[i].ToUtf8());
  }
  EXPECT_EQ(folders[0].ToUtf8(), "earlier");

  // The file system gives no fixed order, so the contents are compared sorted and the order is
  // checked separately below.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(folderNames),
            (std::vector<std::string>{"sub1", "sub1/deep", "sub1/empty", "sub2", "sub2/loop"}));
  EXPECT_EQ(sorted(fileNames),
            (std::vector<std::string>{".hidden", "a.txt", "b.bin", "sub1/deep/y.txt", "sub1/x.txt",
                                      "sub2/z.txt"}));
  // Direct entries come first; then each subfolder's entries, its own subfolders'
  // entries right after them, before the next subfolder.
  auto owner = [](const std::string& name) {
    // owner gives the folder an entry belongs to: "sub1/deep/y.txt" gives "sub1/deep", and "a.txt"
    // gives the empty text that stands for top itself.
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
  };
  // Runs of entries with the same owner are collapsed into order. If any owner appears twice
  // there, another folder's entries split its own. The first run must belong to top, since direct
  // entries come first.
  for (const std::vector<std::string>* list : {&folderNames, &fileNames}) {
    std::vector<std::string> order;  // the folders in the order their entries appear
    for (const std::string& name : *list) {
      if (order.empty() || order.back() != owner(name)) {
        order.push_back(owner(name));
      }
    }
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), order.size())
        << "a folder's entries are not contiguous";
    EXPECT_EQ(order.front(), "");
  }
  const auto sub1 = std::find(fileNames.begin(), fileNames.end(), "sub1/x.txt");
  const auto deep = std::find(fileNames.begin(), fileNames.end(), "sub1/deep/y.txt");
  const auto sub2 = std::find(fileNames.begin(), fileNames.end(), "sub2/z.txt");
  // Depth first: sub1's own file comes before the file of its subfolder deep, and sub2's file lies
  // wholly before or after that pair.
  EXPECT_LT(sub1, deep);
  EXPECT_TRUE((sub2 < sub1) || (sub2 > deep)) << "sub2's files split sub1's subtree";
  // Each direct file must precede the first subfolder entry, whichever of sub1 and sub2 the file
  // system lists first.
  for (const char* direct : {".hidden", "a.txt", "b.bin"}) {
    EXPECT_LT(std::find(fileNames.begin(), fileNames.end(), direct), std::min(sub1, sub2));
  }

  KesArray<KesString> flatFolders;
  KesArray<KesString> flatFiles;
  // Without recursion, and with a trailing slash on the folder, only sub1, sub2 and the three
  // direct files are listed, the hidden one included.
  ASSERT_TRUE(listFileOfFolder(wide(top + "/"), false, flatFolders, flatFiles));
  EXPECT_EQ(flatFolders.GetCount(), 2);
  EXPECT_EQ(flatFiles.GetCount(), 3);
}

TEST_F(FileUtilTest, ListingAMissingFolderLeavesTheArraysAlone) {
  test::writeBytes(folder_ / "file", "x");
  // A missing path and a path naming a plain file both fail to open as a folder; the single
  // entries placed beforehand must survive untouched.
  for (const std::string& path : {folder_ / "missing", folder_ / "file"}) {
    KesArray<KesString> folders;
    KesArray<KesString> files;
    folders.Add(KesString(u"f"));
    files.Add(KesString(u"g"));
    EXPECT_FALSE(listFileOfFolder(wide(path), true, folders, files));
    ASSERT_EQ(folders.GetCount(), 1);
    ASSERT_EQ(files.GetCount(), 1);
    EXPECT_EQ(folders[0], u"f");
    EXPECT_EQ(files[0], u"g");
  }
}

TEST_F(FileUtilTest, RelativePathsAreJoinedToTheProgramFolder) {
  const KesString folder = executableFolder();
  ASSERT_FALSE(folder.IsEmpty());
  EXPECT_EQ(folder.GetAt(0), u'/');
  // The result must equal the parent of /proc/self/exe with every link in it resolved.
  EXPECT_EQ(folder.ToUtf8(), std::filesystem::canonical("/proc/self/exe").parent_path().string());
  EXPECT_EQ(absolutePathFrom(u"/etc/quillon/x.xml"), u"/etc/quillon/x.xml");
  // The joined path must name an existing file, so this test expects the library in the same
  // folder as the test program.
  const KesString joined = absolutePathFrom(u"libKesFoundation.so");
  EXPECT_EQ(joined, folder + KesString(u"/libKesFoundation.so"));
  EXPECT_TRUE(std::filesystem::exists(joined.ToUtf8()));
}

// dladdr on md5OfFile's address yields the path of the shared library that holds it, which is a
// binary the build stamped.
std::string libraryPath() {
  Dl_info info{};
  EXPECT_NE(dladdr(reinterpret_cast<void*>(&md5OfFile), &info), 0);
  return info.dli_fname;
}

TEST_F(FileUtilTest, TheBuildStampsItsVersionIntoEachBinary) {
  KesString version;
  // The outputs start at 9, so a call that failed to write them would show in the checks below.
  uint16_t parts[4] = {9, 9, 9, 9};
  ASSERT_TRUE(retrieveExecutableFileVersion(wide(libraryPath()), version, parts[0], parts[1],
                                            parts[2], parts[3]));
  EXPECT_EQ(parts[0], QUILLON_VERSION_MAJOR);
  EXPECT_EQ(parts[1], QUILLON_VERSION_MINOR);
  EXPECT_EQ(parts[2], QUILLON_VERSION_PATCH);
  EXPECT_EQ(parts[3], QUILLON_VERSION_BUILD);
  EXPECT_EQ(version,
            KesString::FormatString(u"%d.%d.%d.%d", QUILLON_VERSION_MAJOR, QUILLON_VERSION_MINOR,
                                    QUILLON_VERSION_PATCH, QUILLON_VERSION_BUILD));

  // Binaries without the stamp, text and cut-off copies have no version.
  const std::string library = test::readBytes(libraryPath());
  // The first 64 bytes hold at most the ELF header, so the notes are cut off and no stamp can be
  // found.
  test::writeBytes(folder_ / "head", library.substr(0, 64));
  test::writeBytes(folder_ / "text", "not an ELF file at all");
  // /bin/sh is an ELF binary without the stamp. Every case, the folder included, must fail and
  // leave the version text unchanged.
  for (const std::string& path : {std::string("/bin/sh"), folder_ / "head", folder_ / "text",
                                  folder_ / "missing", folder_.path()}) {
    KesString none(u"unchanged");
    EXPECT_FALSE(
        retrieveExecutableFileVersion(wide(path), none, parts[0], parts[1], parts[2], parts[3]))
        << path;
    EXPECT_EQ(none, u"unchanged");
  }
}

// A minimal ELF image with one note, reached through section or program headers.
std::string elfImage(bool is64, bool bigEndian, bool sections, const std::string& notes) {
  // The header is 52 bytes for 32-bit and 64 bytes for 64-bit. The notes go at 0x100 and the
  // headers at 0x200, inside a zero-filled image.
  std::string image(is64 ? 64 : 52, '\0');
  // put writes |value| as |width| bytes in the image's byte order, growing the image when the
  // field lies past its end.
  auto put = [&](size_t at, uint64_t value, int width) {
    if (image.size() < at + width) {
      image.resize(at + width, '\0');
    }
    for (int i = 0; i < width; ++i) {
      const int shift = bigEndian ? (width - 1 - i) * 8 : i * 8;
      image[at + i] = static_cast<char>(value >> shift);
    }
  };
  std::memcpy(image.data(),
              "\x7f"
              "ELF",
              4);
  // The identification bytes are class (1 for 32-bit, 2 for 64-bit), data order (1 for
  // little-endian, 2 for big-endian) and version 1.
  image[4] = is64 ? 2 : 1;
  image[5] = bigEndian ? 2 : 1;
  image[6] = 1;
  const int word = is64 ? 8 : 4;
  const size_t notesAt = 0x100;
  const size_t headersAt = 0x200;
  image.resize(notesAt, '\0');
  image += notes;
  image.resize(headersAt, '\0');
  // After the 16 identification bytes, type, machine and version take 8 bytes, followed by the
  // one-word entry address. So e_phoff sits at 24 + word and e_shoff one word later.
  const size_t phoffAt = 24 + word;
  if (sections) {
    const size_t entry = is64 ? 64 : 40;
    put(phoffAt + word, headersAt, word);           // e_shoff
    // After e_shoff come the flags (4 bytes) and the header size (2 bytes). Then come the program
    // entry size and count and the section entry size and count, 2 bytes each, which is why the
    // offsets are +10 and +12.
    put(phoffAt + 2 * word + 4 + 2 + 4, entry, 2);  // e_shentsize
    put(phoffAt + 2 * word + 4 + 2 + 6, 2, 2);      // e_shnum: a null section and the note
    // The note section is the second entry; the first stays all zero as the null section.
    const size_t note = headersAt + entry;
    put(note + 4, 7, 4);  // SHT_NOTE
    // In a section header, the offset lies at 8 + 2 words and the size one word later. The
    // alignment follows the 4-byte link and info fields and is set to 4 for notes.
    put(note + 8 + 2 * word, notesAt, word);
    put(note + 8 + 3 * word, notes.size(), word);
    put(note + 8 + 4 * word + 8, 4, word);
    image.resize(headersAt + 2 * entry, '\0');
  } else {
    const size_t entry = is64 ? 56 : 32;
    put(phoffAt, headersAt, word);              // e_phoff
    put(phoffAt + 2 * word + 4 + 2, entry, 2);  // e_phentsize
    put(phoffAt + 2 * word + 4 + 4, 1, 2);      // e_phnum
    // One program header of type note. Its offset follows the 4-byte type (and, in 64-bit, the
    // flags), and its file size comes three words later, after the two addresses.
    put(headersAt, 4, 4);                       // PT_NOTE
    put(headersAt + (is64 ? 8 : 4), notesAt, word);
    put(headersAt + (is64 ? 8 : 4) + 3 * word, notes.size(), word);
    image.resize(headersAt + entry, '\0');
  }
  return image;
}

// note builds one ELF note: the name size counting the NUL, the descriptor size in bytes and the
// type. Then come the name padded to four bytes and the words.
std::string note(const std::string& name,
                 uint32_t type,
                 const std::vector<uint32_t>& words,
                 bool bigEndian) {
  std::string out;
  auto put32 = [&](uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<char>(value >> (bigEndian ? (3 - i) * 8 : i * 8)));
    }
  };
  put32(static_cast<uint32_t>(name.size() + 1));
  put32(static_cast<uint32_t>(words.size() * 4));
  put32(type);
  out += name;
  out.push_back('\0');
  // Pads to a multiple of four: "Quillo" ends at 12 + 7 = 19 bytes, rounded up to 20, while "GNU"
  // ends at 16 and needs no padding.
  out.resize((out.size() + 3) & ~size_t{3}, '\0');
  for (uint32_t w : words) {
    put32(w);
  }
  return out;
}

TEST(ElfVersionNoteTest, NotesAreFoundInEveryLayout) {
  // Each word holds two numbers, high half first. 0x00020003 gives 2 and 3, and 0x04570009 gives
  // 0x457 and 9, matching the checks below.
  const std::vector<uint32_t> stamp = {0x00020003, 0x04570009, 0x00010000, 0x00000002};
  for (bool is64 : {false, true}) {
    for (bool bigEndian : {false, true}) {
      for (bool sections : {false, true}) {
        SCOPED_TRACE(testing::Message() << is64 << bigEndian << sections);
        // The stamp comes third, so the finder must step past a note with another name and a note
        // with the right name but type 2.
        const std::string notes = note("GNU", 3, {1, 2, 3, 4, 5}, bigEndian) +
                                  note("Quillon", 2, {0, 0}, bigEndian) +
                                  note("Quillon", 1, stamp, bigEndian);
        const std::string image = elfImage(is64, bigEndian, sections, notes);
        elfNote::KesVersionStamp found{};
        ASSERT_TRUE(elfNote::findVersionNote(reinterpret_cast<const uint8_t*>(image.data()),
                                             image.size(), found));
        EXPECT_EQ(found.fileVersion[0], 2);
        EXPECT_EQ(found.fileVersion[1], 3);
        EXPECT_EQ(found.fileVersion[2], 0x457);
        EXPECT_EQ(found.fileVersion[3], 9);
        EXPECT_EQ(found.productVersion[0], 1);
        EXPECT_EQ(found.productVersion[3], 2);
      }
    }
  }
}

TEST(ElfVersionNoteTest, MalformedNotesAreRefused) {
  const std::string good = note("Quillon", 1, {0x10002, 0x30004, 0x10002, 0x30004}, false);
  // Little-endian sizes: hugeName's name size becomes 0x7F0000FF and hugeDesc's descriptor size
  // becomes 0xFF0000F0, both far past the end of the image.
  std::string hugeName = good;
  hugeName[0] = '\xff';
  hugeName[3] = '\x7f';
  std::string hugeDesc = good;
  hugeDesc[4] = '\xf0';
  hugeDesc[7] = '\xff';
  // shortDesc carries one word where the stamp needs four.
  std::string shortDesc = note("Quillon", 1, {0x10002}, false);
  // The cases after shortDesc are a name one letter short and an image cut 20 bytes into its
  // notes, so its headers are missing. The last is an identification with class 3, which is
  // neither 32-bit nor 64-bit.
  const std::string cases[] = {
      elfImage(true, false, true, hugeName),
      elfImage(true, false, true, hugeDesc),
      elfImage(true, false, false, shortDesc),
      elfImage(true, false, true, note("Quillo", 1, {1, 2, 3, 4}, false)),
      elfImage(true, false, true, good).substr(0, 0x100 + 20),  // headers cut off
      std::string("\x7f"
                  "ELF\x03\x01",
                  6) +
          std::string(100, '\0'),
  };
  for (const std::string& image : cases) {
    elfNote::KesVersionStamp found{};
    EXPECT_FALSE(elfNote::findVersionNote(reinterpret_cast<const uint8_t*>(image.data()),
                                          image.size(), found));
  }
}

}  // namespace
}  // namespace kes
