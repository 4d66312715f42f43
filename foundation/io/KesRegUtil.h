// regUtil: typed values in the registry store, the system's settings database.
//
// A hive (the current user's or the local machine's) is a tree of keys named by
// backslash paths ("Software\Quillon\QuillonV1"), compared case-insensitively; each
// key holds named values of a type (string, expandable string, binary, 32-bit
// number). The empty path (or a null one) names the hive's root key and the empty
// value name a key's default value. Every call is one complete operation on the store:
// a write is durable and atomic when it returns 1, a read sees a value either before
// or after any concurrent write of another thread or process, never a mixture.
//
// Where the hives live (one SQLite database per hive):
//   current user:  $QUILLON_USER_HIVE, else $XDG_CONFIG_HOME/Quillon/registry.db
//                  (~/.config when XDG_CONFIG_HOME is unset); created with mode 0600.
//   local machine: $QUILLON_MACHINE_HIVE, else /etc/quillon/registry.db; created by
//                  root with mode 0644, so everyone may read it and only root write it.
// The variables name the database file itself and are read at each call.
//
// Reads check the stored type and size: a string read accepts string and
// expandable-string values (not expanded) of an even byte count that end with a NUL
// code unit, up to 1,048,576 characters; a binary read accepts binary values up to
// 16,777,216 bytes; a number read accepts 32-bit values of exactly 4 bytes.
//
// Results are 1 for success and 0 for failure; lastRegStatus() tells the calling
// thread why its last call failed. Nothing is logged.
//
// Thread: any; calls of several threads are serialised per hive.

#pragma once

#include <cstdint>

#include "KesArray.h"
#include "KesBuffer.h"
#include "KesExport.h"
#include "KesString.h"

namespace kes {

// The hive handles, in the role of HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE.
enum KesRegHive {
  KesRegHiveCurrentUser = 1,
  KesRegHiveLocalMachine = 2,
};

// Value types, numbered as REG_SZ, REG_EXPAND_SZ, REG_BINARY and REG_DWORD.
enum KesRegType : uint32_t {
  KesRegTypeSz = 1,
  KesRegTypeExpandSz = 2,
  KesRegTypeBinary = 3,
  KesRegTypeDword = 4,
};

enum KesRegStatus {
  KesRegStatusOk = 0,
  KesRegStatusInvalidArgument,  // malformed path, over-long name, unknown hive or type
  KesRegStatusKeyNotFound,
  KesRegStatusValueNotFound,
  KesRegStatusWrongType,  // the value exists with another type
  KesRegStatusBadData,    // odd size, missing terminator, wrong number size
  KesRegStatusTooLarge,   // beyond the read limit of its type
  KesRegStatusKeyHasSubkeys,
  KesRegStatusAccessDenied,  // the hive cannot be written (or read) by this process
  KesRegStatusBusy,          // other processes held the hive past the wait
  KesRegStatusStoreError,    // the database cannot be opened, is corrupt or failed
};

enum KesRegDelete {
  KesRegDeleteKeyOnly = 0,
  KesRegDeleteTree = 1,
};

namespace regUtil {

// Largest values the reads accept.
inline constexpr uint32_t kMaxStringChars = 1048576;
inline constexpr uint32_t kInitialStringChars = 512;
inline constexpr uint32_t kMaxBinaryBytes = 16777216;
// Limits of names: a key path component, a value name and the depth of a path.
inline constexpr int kMaxKeyNameChars = 255;
inline constexpr int kMaxValueNameChars = 16383;
inline constexpr int kMaxKeyDepth = 512;

// Creates every missing key of |path|.
KES_EXPORT int createRegPath(KesRegHive hive, const char16_t* path);

// Writes a value, creating the key path when it is missing. A string is stored as a
// string value (type 1) with its terminating NUL.
KES_EXPORT int writeRegValue(KesRegHive hive,
                             const char16_t* path,
                             const char16_t* name,
                             const KesString& value);
KES_EXPORT int writeRegValue(KesRegHive hive,
                             const char16_t* path,
                             const char16_t* name,
                             const KesBuffer& value);
KES_EXPORT int writeRegValue(KesRegHive hive,
                             const char16_t* path,
                             const char16_t* name,
                             uint32_t value);
// Writes |data| as it stands with the type given (1 to 4); string data is UTF-16
// little-endian. No check of the data against the type is made, as the system's own
// registry does not make one either; reads check it.
KES_EXPORT int writeRegValueRaw(KesRegHive hive,
                                const char16_t* path,
                                const char16_t* name,
                                uint32_t type,
                                const KesBuffer& data);

// Deletes one value; 0 when it does not exist.
KES_EXPORT int deleteRegValue(KesRegHive hive, const char16_t* path, const char16_t* name);
// Deletes a key with its values; with KesRegDeleteTree its whole subtree too, else a
// key with subkeys is kept (KesRegStatusKeyHasSubkeys). The root cannot be deleted.
KES_EXPORT int deleteRegKey(KesRegHive hive, const char16_t* path, KesRegDelete mode);

KES_EXPORT int readRegValue(KesRegHive hive,
                            const char16_t* path,
                            const char16_t* name,
                            KesString& value);
KES_EXPORT int readRegValue(KesRegHive hive,
                            const char16_t* path,
                            const char16_t* name,
                            KesBuffer& value);
KES_EXPORT int readRegValue(KesRegHive hive,
                            const char16_t* path,
                            const char16_t* name,
                            uint32_t& value);
// The stored type and bytes of a value, unchecked (up to kMaxBinaryBytes).
KES_EXPORT int readRegValueRaw(KesRegHive hive,
                               const char16_t* path,
                               const char16_t* name,
                               uint32_t& type,
                               KesBuffer& data);

// Reads each name of |names| in order as a string and appends one text per name to
// |values|, the empty text where the value is missing or unreadable. 1 when the key
// exists, else 0 with |values| untouched.
KES_EXPORT int readRegValues(KesRegHive hive,
                             const char16_t* path,
                             const KesArray<KesString>& names,
                             KesArray<KesString>& values);

// Appends the names of a key's subkeys and values (as first written), each list in
// case-insensitive order. 0 when the key does not exist.
KES_EXPORT int enumRegKey(KesRegHive hive,
                          const char16_t* path,
                          KesArray<KesString>& subkeys,
                          KesArray<KesString>& valueNames);

// Why the calling thread's last regUtil call failed (KesRegStatusOk after a success).
KES_EXPORT KesRegStatus lastRegStatus();
KES_EXPORT const char16_t* regStatusText(KesRegStatus status);

// The database file of a hive, as the next call would use it.
KES_EXPORT KesString hiveFilePath(KesRegHive hive);

}  // namespace regUtil
}  // namespace kes
