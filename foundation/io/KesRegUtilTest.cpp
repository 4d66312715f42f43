/*
 * Checks the regUtil calls against throwaway hive databases. Each test gets a fresh temporary
 * folder, and the fixture points both hive variables at user.db and machine.db inside it. The
 * tests go through the public calls and check each failure both by its 0 result and by
 * lastRegStatus(). In a few places they open a hive directly with SQLite to check its integrity,
 * read its schema stamp or plant damaged rows. One test forks a child that acts as a user who may
 * not write the machine hive.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KesRegUtil.h"
#include "KesTestSupport.h"

namespace kes {
namespace {

using namespace regUtil;

// The key is three levels deep, so the first write of each test must also create two missing
// parent keys.
constexpr char16_t kKey[] = u"Software\\Quillon\\QuillonV1";

class RegUtilTest : public ::testing::Test {
 protected:
  // The members are built in declaration order, so folder_ exists before the two environment
  // variables take their paths from it; both variables stay set for the test's lifetime.
  RegUtilTest()
      : userHive_("QUILLON_USER_HIVE", folder_ / "user.db"),
        machineHive_("QUILLON_MACHINE_HIVE", folder_ / "machine.db") {}

  // The size comes from the std::string and not from a terminator, so embedded NUL bytes are kept.
  static KesBuffer bytes(const std::string& data) {
    return KesBuffer(data.data(), static_cast<unsigned>(data.size()));
  }
  // Builds the bytes the store keeps for a string: the low byte, then the high byte, of each
  // UTF-16 code unit. For example u"ab" becomes 61 00 62 00 and then 00 00 for the terminator, 6
  // bytes in all; a character outside the basic plane arrives as two surrogate units and is split
  // the same way.
  static std::string utf16(const std::u16string& text, bool terminated = true) {
    std::string out;
    for (char16_t ch : text) {
      out.push_back(static_cast<char>(ch & 0xff));
      out.push_back(static_cast<char>(ch >> 8));
    }
    // Leaving out the terminator gives the malformed data that the rejection tests need.
    if (terminated) {
      out.append(2, '\0');
    }
    return out;
  }

  test::TempFolder folder_;
  test::ScopedEnv userHive_;
  test::ScopedEnv machineHive_;
};

// Each read target starts with a different value, so a read that leaves the target untouched fails
// the comparison.
TEST_F(RegUtilTest, ValuesRoundTripWithTheirTypes) {
  // The empty text, a plain ASCII address, and text mixing CJK characters with one character
  // outside the basic plane, which needs a surrogate pair.
  const KesString texts[] = {KesString(u""), KesString(u"http://127.0.0.1:8080"),
                             KesString(u"Quillon桌面版 😀")};
  for (const KesString& text : texts) {
    ASSERT_EQ(writeRegValue(KesRegHiveCurrentUser, kKey, u"Text", text), 1);
    KesString back(u"stale");
    ASSERT_EQ(readRegValue(KesRegHiveCurrentUser, kKey, u"Text", back), 1);
    EXPECT_EQ(back, text);
  }
  // An empty binary value must round-trip too; the guard below covers a null character pointer
  // from an empty buffer.
  for (const std::string& data : {std::string(), std::string("\0\1\2\xff", 4)}) {
    ASSERT_EQ(writeRegValue(KesRegHiveCurrentUser, kKey, u"Bytes", bytes(data)), 1);
    KesBuffer back = bytes("stale");
    ASSERT_EQ(readRegValue(KesRegHiveCurrentUser, kKey, u"Bytes", back), 1);
    EXPECT_EQ(std::string(back.GetCharBuffer() ? back.GetCharBuffer() : "", back.Size()), data);
  }
  // 0xfffffffe checks that the high bits survive the 4-byte store.
  for (uint32_t number : {0u, 60u, 0xfffffffeu}) {
    ASSERT_EQ(writeRegValue(KesRegHiveCurrentUser, kKey, u"Number", number), 1);
    uint32_t back = 7;
    ASSERT_EQ(readRegValue(KesRegHiveCurrentUser, kKey, u"Number", back), 1);
    EXPECT_EQ(back, number);
  }
  // A string is stored as UTF-16 little-endian with its terminator, as the system's
  // own registry holds it.
  uint32_t type = 0;
  // The raw read of the last text written shows its stored type and its exact bytes, terminator
  // included.
  KesBuffer raw;
  ASSERT_EQ(readRegValueRaw(KesRegHiveCurrentUser, kKey, u"Text", type, raw), 1);
  EXPECT_EQ(type, KesRegTypeSz);
  EXPECT_EQ(std::string(raw.GetCharBuffer(), raw.Size()), utf16(u"Quillon桌面版 😀"));
}

TEST_F(RegUtilTest, ReadsAcceptOnlyTheirOwnTypes) {
  struct Case {
    uint32_t storedType;
    std::string data;
    const char* reader;  // "string", "binary", "dword"
    int expected;
  };
  // 42 as 4 little-endian bytes, the only payload a number read accepts, and only when the stored
  // type is 4.
  const std::string dword("\x2a\0\0\0", 4);
  // Only an expandable string read as a string and a correctly sized number read as a number
  // succeed. Every other pairing fails even when the bytes would suit the reader, as 4 bytes
  // stored with type 1 or 3 would.
  const Case cases[] = {
      {KesRegTypeSz, dword, "dword", 0},  // a DWORD stored as a string
      {KesRegTypeSz, utf16(u"60"), "dword", 0},
      {KesRegTypeSz, utf16(u"60"), "binary", 0},
      {KesRegTypeExpandSz, utf16(u"%HOME%\\x"), "string", 1},
      {KesRegTypeExpandSz, utf16(u"%HOME%\\x"), "dword", 0},
      {KesRegTypeBinary, utf16(u"text"), "string", 0},
      {KesRegTypeBinary, dword, "dword", 0},
      {KesRegTypeDword, dword, "string", 0},
      {KesRegTypeDword, dword, "binary", 0},
      {KesRegTypeDword, dword, "dword", 1},
      {KesRegTypeDword, std::string("\x2a\0\0", 3), "dword", 0},
      {KesRegTypeDword, std::string("\x2a\0\0\0\0", 5), "dword", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.storedType << " read as " << c.reader);
    // The raw write stores any type from 1 to 4 without checking the data, which lets each
    // mismatched case be planted.
    ASSERT_EQ(writeRegValueRaw(KesRegHiveCurrentUser, kKey, u"V", c.storedType, bytes(c.data)), 1);
    int result = -1;
    if (std::strcmp(c.reader, "string") == 0) {
      KesString text(u"unchanged");
      result = readRegValue(KesRegHiveCurrentUser, kKey, u"V", text);
      if (result == 1) {
        EXPECT_EQ(text, u"%HOME%\\x");  // not expanded
      } else {
        // A failed string read leaves the target's old text in place.
        EXPECT_EQ(text, u"unchanged");
      }
    } else if (std::strcmp(c.reader, "binary") == 0) {
      KesBuffer buffer;
      result = readRegValue(KesRegHiveCurrentUser, kKey, u"V", buffer);
    } else {
      uint32_t number = 0;
      result = readRegValue(KesRegHiveCurrentUser, kKey, u"V", number);
      if (result == 1) {
        EXPECT_EQ(number, 42u);
      }
    }
    EXPECT_EQ(result, c.expected);
    if (c.expected == 0) {
      // Only that some reason was recorded is checked here, since a type mismatch and bad data
      // record different statuses.
      EXPECT_NE(lastRegStatus(), KesRegStatusOk);
    }
  }
}

TEST_F(RegUtilTest, MalformedStringDataIsRejected) {
  struct Case {
    std::string data;
    int expected;
    const char16_t* text;
  };
  // Each case is stored with type 1. Only an even byte count that ends in a NUL code unit is read,
  // and the text then stops at its first NUL: u"ab\0cd" plus its terminator is 6 units, 12 bytes,
  // and reads as "ab".
  const Case cases[] = {
      {utf16(u"abc") + "x", 0, nullptr},                // odd byte count
      {utf16(u"abc", false), 0, nullptr},               // no terminator
      {std::string(), 0, nullptr},                      // nothing, not even a terminator
      {std::string("\0", 1), 0, nullptr},               // half a terminator
      {utf16(std::u16string(u"ab\0cd", 5)), 1, u"ab"},  // the text ends at the first NUL
      {std::string(2, '\0'), 1, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.size());
    ASSERT_EQ(writeRegValueRaw(KesRegHiveCurrentUser, kKey, u"S", KesRegTypeSz, bytes(c.data)), 1);
    KesString text(u"unchanged");
    EXPECT_EQ(readRegValue(KesRegHiveCurrentUser, kKey, u"S", text), c.expected);
    EXPECT_EQ(text, c.text ? c.text : u"unchanged");
    if (c.expected == 0) {
      // Every malformed case reports bad data rather than a wrong type, because the stored type
      // itself is right.
      EXPECT_EQ(lastRegStatus(), KesRegStatusBadData);
    }
  }
}

TEST_F(RegUtilTest, StringsReadCompletelyUpToTheLimit) {
  struct Case {
    size_t chars;
    int expected;
  };
  // The counts straddle kInitialStringChars (512), so texts longer than the first read buffer are
  // checked whole. With its terminator, a text of kMaxStringChars - 1 characters is exactly
  // kMaxStringChars code units and is read. kMaxStringChars characters make 1,048,577 units and
  // give TooLarge.
  const Case cases[] = {
      {511, 1}, {512, 1}, {600, 1}, {kMaxStringChars - 1, 1}, {kMaxStringChars, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chars);
    std::u16string text(c.chars, u'x');
    // Different first and last characters make a read that is cut short at either end show in the
    // comparison.
    text.front() = u'<';
    text.back() = u'>';
    ASSERT_EQ(writeRegValue(KesRegHiveCurrentUser, kKey, u"Long", KesString(text.c_str())), 1);
    KesString back;
    EXPECT_EQ(readRegValue(KesRegHiveCurrentUser, kKey, u"Long", back), c.expected);
    if (c.expected == 1) {
      EXPECT_EQ(back.Str(), text);
    } else {
      EXPECT_EQ(lastRegStatus(), KesRegStatusTooLarge);
    }
  }
}

TEST_F(RegUtilTest, KeysAndNamesCompareWithoutCase) {
  // Ä and ä differ outside ASCII, so the case-insensitive comparison must cover more than A to Z.
  ASSERT_EQ(writeRegValue(KesRegHiveCurrentUser, u"Software\\Quillon\\Äpfel", u"WebServer",
                          KesString(u"one")),
            1);
  KesString text;
  // A trailing backslash is accepted and names the same key.
  ASSERT_EQ(readRegValue(KesRegHiveCurrentUser, u"SOFTWARE\\quillon\\äPFEL\\", u"webserver", text),
            1);
  EXPECT_EQ(text, u"one");
  // Writing through another spelling replaces the value and keeps the first spelling.
  ASSERT_EQ(writeRegValue(KesRegHiveCurrentUser, u"software\\QUILLON\\äpfel", u"WEBSERVER",
                          KesString(u"two")),
            1);
  KesArray<KesString> keys;
  KesArray<KesString> values;
  ASSERT_EQ(enumRegKey(KesRegHiveCurrentUser, u"software\\quillon", keys, values), 1);
  ASSERT_EQ(keys.GetCount(), 1);
  EXPECT_EQ(keys[0], u"Äpfel");
  // values was filled by appending; it is still empty here because software\quillon holds no
  // values of its own.
  ASSERT_EQ(enumRegKey(KesRegHiveCurrentUser, u"software\\quillon\\äpfel", keys, values), 1);
  ASSERT_EQ(values.GetCount(), 1);
  EXPECT_EQ(values[0], u"WebServer");
  ASSERT_EQ(readRegValue(KesRegHiveCurrentUser, u"Software\\Quillon\\Äpfel", u"WebServer", text),
            1);
  EXPECT_EQ(text, u"two");
}

TEST_F(RegUtilTest, MalformedPathsAndNamesAreRefused) {
  // 256 characters, one over the limit for a path component.
  const std::u16string longName(kMaxKeyNameChars + 1, u'k');
  std::u16string deep;
  // The loop runs kMaxKeyDepth + 1 times, giving 513 components plus a trailing backslash, one
  // level too deep.
  for (int i = 0; i <= kMaxKeyDepth; ++i) {
    deep += u"k\\";
  }
  // 16,384 characters, one over the limit for a value name.
  const std::u16string longValueName(kMaxValueNameChars + 1, u'v');
  struct Case {
    std::u16string path;
    std::u16string name;
  };
  // A leading backslash, an empty component in the middle and an empty final component are all
  // refused, unlike the single trailing backslash that is accepted elsewhere.
  const Case cases[] = {
      {u"\\Software", u"v"},
      {u"Software\\\\Quillon", u"v"},
      {u"Software\\\\", u"v"},
      {longName, u"v"},
      {deep, u"v"},
      {u"Software", longValueName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.size());
    EXPECT_EQ(writeRegValue(KesRegHiveCurrentUser, c.path.c_str(), c.name.c_str(), 1u), 0);
    EXPECT_EQ(lastRegStatus(), KesRegStatusInvalidArgument);
    uint32_t number = 0;
    EXPECT_EQ(readRegValue(KesRegHiveCurrentUser, c.path.c_str(), c.name.c_str(), number), 0);
    // createRegPath takes no value name, so the case whose only fault is its name is skipped
    // there: its path is valid and would be created.
    if (c.name.size() <= static_cast<size_t>(kMaxValueNameChars)) {
      EXPECT_EQ(createRegPath(KesRegHiveCurrentUser, c.path.c_str()), 0);
    }
  }
  // 7 matches neither hive number.
  EXPECT_EQ(writeRegValue(static_cast<KesRegHive>(7), kKey, u"v", 1u), 0);
  EXPECT_EQ(lastRegStatus(), KesRegStatusInvalidArgument);
  // Type 5 lies outside the range 1 to 4 that raw writes take.
  EXPECT_EQ(writeRegValueRaw(KesRegHiveCurrentUser, kKey, u"v", 5, KesBuffer()), 0);
  // The longest allowed names work.
  std::u16string path(kMaxKeyNameChars, u'k');
  // A single 255-character component with a 16,383-character value name sits exactly on both
  // limits.
  EXPECT_EQ(writeRegValue(KesRegHiveCurrentUser, path.c_str(),
                          std::u16string(kMaxValueNameChars, u'v').c_str(), 1u),
            1);
}

TEST_F(RegUtilTest, MissingKeysAndValuesFail) {
  KesString text(u"unchanged");
  // Before anything is written the key itself is missing; once createRegPath has made it, the same
  // read reports the value as missing instead.
  EXPECT_EQ(readRegValue(KesRegHiveCurrentUser, kKey, u"WebServer", text), 0);
  EXPECT_EQ(lastRegStatus(), KesRegStatusKeyNotFound);
  ASSERT_EQ(createRegPath(KesRegHiveCurrentUser, kKey), 1);
  EXPECT_EQ(readRegValue(KesRegHiveCurrentUser, kKey, u"WebServer", text), 0);
  EXPECT_EQ(lastRegStatus(), KesRegStatusValueNotFound);
  EXPECT_EQ(text, u"unchanged");
  // Deleting a value that does not exist fails.
  EXPECT_EQ(deleteRegValue(KesRegHiveCurrentUser, kKey, u"WebServer"), 0);
  ASSERT_EQ(writeRegValue(KesRegHiveCurrentUser, kKey, u"WebServer", KesString(u"x")), 1);
  // The value name is matched without case when deleting, too.
  EXPECT_EQ(deleteRegValue(KesRegHiveCurrentUser, kKey, u"webserver"), 1);
  EXPECT_EQ(readRegValue(KesRegHiveCurrentUser, kKey, u"WebServer", text), 0);
  // The default value has the empty name; null means the same.
  ASSERT_EQ(writeRegValue(KesRegHiveCurrentUser, kKey, nullptr, KesString(u"default")), 1);
  EXPECT_EQ(readRegValue(KesRegHiveCurrentUser, kKey, u"", text), 1);
  EXPECT_EQ(text, u"default");
  // The hives are separate databases.
  EXPECT_EQ(readRegValue(KesRegHiveLocalMachine, kKey, u"", text), 0);
  // A failed read of the machine hive must not create its database file.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "machine.db"));
}

TEST_F(RegUtilTest, ReadRegValuesFillsOneTextPerName) {
  KesArray<KesString> names;
  for (const char16_t* name : {u"UpgradeUrl", u"Missing", u"DelayNotifyOnStart", u"WebServer"}) {
    names.Add(KesString(name));
  }
  KesArray<KesString> values;
  // A value already in the list shows that results are appended, and that a failed call leaves the
  // list as it was.
  values.Add(KesString(u"kept"));
  EXPECT_EQ(readRegValues(KesRegHiveLocalMachine, u"SOFTWARE\\Quillon", names, values), 0);
  EXPECT_EQ(values.GetCount(), 1);

  ASSERT_EQ(writeRegValue(KesRegHiveLocalMachine, u"SOFTWARE\\Quillon", u"UpgradeUrl",
                          KesString(u"http://u")),
            1);
  ASSERT_EQ(writeRegValue(KesRegHiveLocalMachine, u"SOFTWARE\\Quillon", u"DelayNotifyOnStart", 60u),
            1);
  ASSERT_EQ(writeRegValue(KesRegHiveLocalMachine, u"SOFTWARE\\Quillon", u"WebServer",
                          KesString(u"http://w")),
            1);
  // The number value DelayNotifyOnStart reads as the empty text, just like the missing name,
  // because a string read refuses type 4. The four results follow "kept" in the order of the
  // names.
  ASSERT_EQ(readRegValues(KesRegHiveLocalMachine, u"software\\quillon", names, values), 1);
  ASSERT_EQ(values.GetCount(), 5);
  const char16_t* expected[] = {u"kept", u"http://u", u"", u"", u"http://w"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(values[i], expected[i]) << i;
  }
}

TEST_F(RegUtilTest, KeysAreCreatedListedAndDeleted) {
  // All three levels are created in one call.
  ASSERT_EQ(createRegPath(KesRegHiveCurrentUser, u"A\\B\\C"), 1);
  ASSERT_EQ(writeRegValue(KesRegHiveCurrentUser, u"A\\B", u"v", 1u), 1);
  ASSERT_EQ(writeRegValue(KesRegHiveCurrentUser, u"A\\B\\C", u"w", 2u), 1);
  ASSERT_EQ(writeRegValue(KesRegHiveCurrentUser, u"A\\B2", u"x", 3u), 1);
  // A[ sits at the root beside A, not under it, so it must neither appear in A's listing nor go
  // when A\B's subtree is deleted. In code-unit order '[' comes just before the backslash.
  ASSERT_EQ(writeRegValue(KesRegHiveCurrentUser, u"A[", u"y", 4u), 1);
  KesArray<KesString> keys;
  KesArray<KesString> values;
  ASSERT_EQ(enumRegKey(KesRegHiveCurrentUser, u"A", keys, values), 1);
  // Only direct subkeys are listed, so C under B does not appear.
  ASSERT_EQ(keys.GetCount(), 2);
  EXPECT_EQ(keys[0], u"B");
  EXPECT_EQ(keys[1], u"B2");
  EXPECT_EQ(values.GetCount(), 0);

  // A\B still has the subkey C, so deleting the key alone is refused.
  EXPECT_EQ(deleteRegKey(KesRegHiveCurrentUser, u"A\\B", KesRegDeleteKeyOnly), 0);
  EXPECT_EQ(lastRegStatus(), KesRegStatusKeyHasSubkeys);
  // The root, named by the empty path, cannot be deleted even as a whole tree.
  EXPECT_EQ(deleteRegKey(KesRegHiveCurrentUser, u"", KesRegDeleteTree), 0);
  EXPECT_EQ(deleteRegKey(KesRegHiveCurrentUser, u"a\\b", KesRegDeleteTree), 1);
  uint32_t number = 0;
  EXPECT_EQ(readRegValue(KesRegHiveCurrentUser, u"A\\B\\C", u"w", number), 0);
  EXPECT_EQ(lastRegStatus(), KesRegStatusKeyNotFound);
  EXPECT_EQ(readRegValue(KesRegHiveCurrentUser, u"A\\B", u"v", number), 0);
  // Neighbours whose names share the prefix stay.
  EXPECT_EQ(readRegValue(KesRegHiveCurrentUser, u"A\\B2", u"x", number), 1);
  EXPECT_EQ(readRegValue(KesRegHiveCurrentUser, u"A[", u"y", number), 1);
  // enumRegKey appends, so the earlier names are cleared first.
  keys.RemoveAll();
  ASSERT_EQ(enumRegKey(KesRegHiveCurrentUser, u"A", keys, values), 1);
  // Only B2 remains under A.
  ASSERT_EQ(keys.GetCount(), 1);
  EXPECT_EQ(deleteRegKey(KesRegHiveCurrentUser, u"A\\B2", KesRegDeleteKeyOnly), 1);
  EXPECT_EQ(deleteRegKey(KesRegHiveCurrentUser, u"A\\B2", KesRegDeleteKeyOnly), 0);
  EXPECT_EQ(lastRegStatus(), KesRegStatusKeyNotFound);
}

TEST_F(RegUtilTest, HiveFilesArePrivateAndHardened) {
  // An empty user hive that someone made readable is brought to 0600 before use.
  test::writeBytes(folder_ / "user.db", "");
  chmod((folder_ / "user.db").c_str(), 0644);
  // This first write must tighten the existing 0644 user file before using it. The machine hive
  // has no file yet and is created.
  ASSERT_EQ(writeRegValue(KesRegHiveCurrentUser, kKey, u"v", 1u), 1);
  ASSERT_EQ(writeRegValue(KesRegHiveLocalMachine, kKey, u"v", 1u), 1);
  EXPECT_EQ(test::modeOf(folder_ / "user.db"), 0600u);
  EXPECT_EQ(test::modeOf(folder_ / "machine.db"), 0644u);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder_ / "user.db").c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  // A hive written through regUtil passes SQLite's own integrity check.
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA integrity_check", nullptr, nullptr, &error), SQLITE_OK);
  sqlite3_free(error);
  sqlite3_stmt* statement = nullptr;
  // The schema carries the stamp user_version 1.
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(statement, 0), 1);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

TEST_F(RegUtilTest, DefaultHivePathsFollowTheConfigFolder) {
  // With both overrides unset, hiveFilePath falls back to the defaults. XDG_CONFIG_HOME points
  // into the temporary folder, so the user default stays inside it.
  test::ScopedEnv noUser("QUILLON_USER_HIVE", std::nullopt);
  test::ScopedEnv noMachine("QUILLON_MACHINE_HIVE", std::nullopt);
  test::ScopedEnv config("XDG_CONFIG_HOME", folder_ / "config");
  EXPECT_EQ((hiveFilePath(KesRegHiveCurrentUser)).ToUtf8(), folder_ / "config/Quillon/registry.db");
  // Only the machine default's path is checked; nothing is written there.
  EXPECT_EQ((hiveFilePath(KesRegHiveLocalMachine)).ToUtf8(), "/etc/quillon/registry.db");
  ASSERT_EQ(writeRegValue(KesRegHiveCurrentUser, kKey, u"v", 1u), 1);
  // The missing subfolder under the config folder is created, open only to its owner.
  EXPECT_EQ(test::modeOf(folder_ / "config/Quillon"), 0700u);
  EXPECT_EQ(test::modeOf(folder_ / "config/Quillon/registry.db"), 0600u);
}

TEST_F(RegUtilTest, DamagedHivesFailCleanly) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The 16-byte SQLite file header followed by 80 zero bytes, 96 in all: the file starts like a
  // database but stops short of the 100-byte header.
  std::string header("SQLite format 3\0", 16);
  const Case cases[] = {
      {"not a database", std::string(4096, 'x')},
      {"truncated header", header + std::string(80, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The file name carries the case's size, 4096 or 96, so each case uses a file of its own.
    const std::string path = folder_ / (std::string("damaged-") + std::to_string(c.bytes.size()));
    test::writeBytes(path, c.bytes);
    test::ScopedEnv hive("QUILLON_USER_HIVE", path);
    KesString text;
    // Both a read and a write fail on the damaged file, and they report a store error rather than
    // a missing key.
    EXPECT_EQ(readRegValue(KesRegHiveCurrentUser, kKey, u"v", text), 0);
    EXPECT_EQ(writeRegValue(KesRegHiveCurrentUser, kKey, u"v", 1u), 0);
    EXPECT_EQ(lastRegStatus(), KesRegStatusStoreError);
  }

  // A value planted with a huge size and a text-typed payload is refused unread.
  ASSERT_EQ(writeRegValue(KesRegHiveCurrentUser, kKey, u"big", KesString(u"x")), 1);
  sqlite3* db = nullptr;
  // With the loop's override gone, the hive is the fixture's user.db again, and its rows are
  // changed directly with SQL.
  ASSERT_EQ(sqlite3_open((folder_ / "user.db").c_str(), &db), SQLITE_OK);
  // zeroblob(3000000) is 1,500,000 code units, past kMaxStringChars, so the read refuses it by
  // size. The inserted row holds type 1 with 'abcd' stored as SQL text rather than a blob, and
  // reading it is a store error.
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE RegValue SET data = zeroblob(3000000) WHERE name = 'big';"
                         "INSERT INTO RegValue VALUES('software\\quillon\\quillonv1', 'text', "
                         "'Text', 1, 'abcd');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  KesString text;
  EXPECT_EQ(readRegValue(KesRegHiveCurrentUser, kKey, u"big", text), 0);
  EXPECT_EQ(lastRegStatus(), KesRegStatusTooLarge);
  EXPECT_EQ(readRegValue(KesRegHiveCurrentUser, kKey, u"text", text), 0);
  EXPECT_EQ(lastRegStatus(), KesRegStatusStoreError);
}

// Only root writes the machine hive: another user reads it but cannot change it.
TEST_F(RegUtilTest, AReadOnlyHiveRefusesWrites) {
  // The value is first written as the test's own user.
  ASSERT_EQ(writeRegValue(KesRegHiveLocalMachine, u"SOFTWARE\\Quillon", u"WebServer",
                          KesString(u"http://w")),
            1);
  // The folder is opened to others so that a child running as uid 65534 can reach the machine
  // database.
  ASSERT_EQ(chmod(folder_.path().c_str(), 0755), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // Exit codes 10 to 14 name the step that failed; 0 means every check held.
  if (child == 0) {
    // Run as root, the child becomes gid and then uid 65534; setgid comes first, while it is still
    // allowed. Otherwise the child cannot switch users, so it makes the file and the folder
    // read-only instead.
    if (geteuid() == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) {
        _exit(10);
      }
    } else if (chmod((folder_ / "machine.db").c_str(), 0444) != 0 ||
               chmod(folder_.path().c_str(), 0555) != 0) {
      _exit(11);
    }
    KesString text;
    if (readRegValue(KesRegHiveLocalMachine, u"SOFTWARE\\Quillon", u"WebServer", text) != 1 ||
        text != u"http://w") {
      _exit(12);
    }
    // Changing the existing value must fail with AccessDenied.
    if (writeRegValue(KesRegHiveLocalMachine, u"SOFTWARE\\Quillon", u"WebServer",
                      KesString(u"x")) != 0 ||
        lastRegStatus() != KesRegStatusAccessDenied) {
      _exit(13);
    }
    // Creating a new key is refused as well; only the result is checked.
    if (writeRegValue(KesRegHiveLocalMachine, u"SOFTWARE\\Quillon\\New", u"v", 1u) != 0) {
      _exit(14);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The folder gets back its owner-only mode.
  chmod(folder_.path().c_str(), 0700);
}

}  // namespace
}  // namespace kes
