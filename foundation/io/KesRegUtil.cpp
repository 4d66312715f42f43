/*
 * Offers registry-style reads and writes over one store per hive. Each public call looks up the
 * hive's store, runs one store operation, returns 1 on success or 0 on failure, and records the
 * status in a per-thread slot that lastRegStatus returns. A caller must read that slot on the same
 * thread, before its next call here replaces it. Strings are kept as UTF-16 little-endian with a
 * closing NUL, dwords as four little-endian bytes, and binary data as raw bytes. Readers check the
 * stored type and size before converting.
 */
#include "KesRegUtil.h"

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "KesRegistryStore.h"

namespace kes::regUtil {

namespace {

// Kept per thread so that callers on different threads never see each other's status; every public
// call overwrites it, through finish or storeOf.
thread_local KesRegStatus lastStatus = KesRegStatusOk;

// Turns a status into the 1/0 result the public functions return and records it for lastRegStatus.
int finish(KesRegStatus status) {
  lastStatus = status;
  return status == KesRegStatusOk ? 1 : 0;
}

// The status is set here because callers return 0 at once when the store is null and never reach
// finish.
KesRegistryStore* storeOf(KesRegHive hive) {
  KesRegistryStore* store = KesRegistryStore::ForHive(hive);
  if (store == nullptr) {
    lastStatus = KesRegStatusInvalidArgument;
  }
  return store;
}

// UTF-16 little-endian bytes of the text and its terminating NUL.
std::string stringData(const KesString& value) {
  const std::u16string& text = value.Str();
  std::string bytes;
  // Example: u"ab" becomes 61 00 62 00 00 00, which is six bytes, matching the (2 + 1) * 2
  // reserved.
  bytes.reserve((text.size() + 1) * 2);
  for (char16_t ch : text) {
    bytes.push_back(static_cast<char>(ch & 0xff));
    bytes.push_back(static_cast<char>(ch >> 8));
  }
  bytes.append(2, '\0');
  return bytes;
}

// The text of string data: an even byte count ending with a NUL code unit; the text
// stops at the first NUL.
KesRegStatus decodeString(const std::string& bytes, KesString& value) {
  // An odd count, an empty string or one whose last two bytes are not both zero is refused.
  // Example: 61 00 00 00 62 00 00 00 passes and decodes to "a".
  if (bytes.size() % 2 != 0 || bytes.size() < 2 || bytes[bytes.size() - 1] != 0 ||
      bytes[bytes.size() - 2] != 0) {
    return KesRegStatusBadData;
  }
  // The buffer is reused by every decode on the thread, which saves an allocation per read;
  // nothing keeps it past the assignment to value.
  thread_local std::u16string text;
  text.resize(bytes.size() / 2);
  // On a little-endian host the stored bytes already have the in-memory layout of char16_t;
  // elsewhere each unit is built low byte first.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(text.data(), bytes.data(), bytes.size());
  } else {
    for (size_t i = 0; i < text.size(); ++i) {
      text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                      (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
  }
  // The data ends with a NUL, so the assignment stops at the first one.
  value = text.c_str();
  return KesRegStatusOk;
}

// The room a reader growing from 512 characters by doubling up to the limit would
// need; values beyond the limit do not fit at any step.
constexpr uint32_t kMaxStringBytes = kMaxStringChars * 2;
// The assertion keeps the limit equal to the initial count times a power of two, so the doubling
// sequence (512, 1024, ...) lands exactly on kMaxStringChars.
static_assert(kMaxStringChars % kInitialStringChars == 0 &&
              ((kMaxStringChars / kInitialStringChars) &
               (kMaxStringChars / kInitialStringChars - 1)) == 0);

KesRegStatus readString(KesRegHive hive,
                        const char16_t* path,
                        const char16_t* name,
                        KesString& value) {
  KesRegistryStore* store = storeOf(hive);
  if (store == nullptr) {
    return KesRegStatusInvalidArgument;
  }
  uint32_t type = 0;
  // Reused across calls on the thread to spare an allocation for each read.
  thread_local std::string bytes;
  KesRegStatus status = store->GetValue(path, name, kMaxStringBytes, type, bytes);
  // The type is checked on TooLarge as well, so an oversized value of another type reports
  // WrongType rather than TooLarge.
  if (status == KesRegStatusTooLarge || status == KesRegStatusOk) {
    if (type != KesRegTypeSz && type != KesRegTypeExpandSz) {
      return KesRegStatusWrongType;
    }
  }
  if (status != KesRegStatusOk) {
    return status;
  }
  return decodeString(bytes, value);
}

}  // namespace

int createRegPath(KesRegHive hive, const char16_t* path) {
  KesRegistryStore* store = storeOf(hive);
  return store == nullptr ? 0 : finish(store->CreateKey(path));
}

int writeRegValueRaw(KesRegHive hive,
                     const char16_t* path,
                     const char16_t* name,
                     uint32_t type,
                     const KesBuffer& data) {
  KesRegistryStore* store = storeOf(hive);
  if (store == nullptr) {
    return 0;
  }
  // Only type codes from KesRegTypeSz through KesRegTypeDword are accepted; any other code is
  // refused before the store is touched.
  if (type < KesRegTypeSz || type > KesRegTypeDword) {
    return finish(KesRegStatusInvalidArgument);
  }
  return finish(store->SetValue(path, name, type, data.GetByteBuffer(), data.Size()));
}

int writeRegValue(KesRegHive hive,
                  const char16_t* path,
                  const char16_t* name,
                  const KesString& value) {
  KesRegistryStore* store = storeOf(hive);
  if (store == nullptr) {
    return 0;
  }
  const std::string bytes = stringData(value);
  return finish(store->SetValue(path, name, KesRegTypeSz, bytes.data(), bytes.size()));
}

int writeRegValue(KesRegHive hive,
                  const char16_t* path,
                  const char16_t* name,
                  const KesBuffer& value) {
  return writeRegValueRaw(hive, path, name, KesRegTypeBinary, value);
}

int writeRegValue(KesRegHive hive, const char16_t* path, const char16_t* name, uint32_t value) {
  KesRegistryStore* store = storeOf(hive);
  if (store == nullptr) {
    return 0;
  }
  // Example: 0x12345678 is stored as 78 56 34 12.
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  return finish(store->SetValue(path, name, KesRegTypeDword, bytes, sizeof(bytes)));
}

int deleteRegValue(KesRegHive hive, const char16_t* path, const char16_t* name) {
  KesRegistryStore* store = storeOf(hive);
  return store == nullptr ? 0 : finish(store->DeleteValue(path, name));
}

int deleteRegKey(KesRegHive hive, const char16_t* path, KesRegDelete mode) {
  KesRegistryStore* store = storeOf(hive);
  return store == nullptr ? 0 : finish(store->DeleteKey(path, mode));
}

int readRegValue(KesRegHive hive, const char16_t* path, const char16_t* name, KesString& value) {
  return finish(readString(hive, path, name, value));
}

int readRegValue(KesRegHive hive, const char16_t* path, const char16_t* name, KesBuffer& value) {
  KesRegistryStore* store = storeOf(hive);
  if (store == nullptr) {
    return 0;
  }
  uint32_t type = 0;
  std::string bytes;
  KesRegStatus status = store->GetValue(path, name, kMaxBinaryBytes, type, bytes);
  // As with strings, a wrong type wins over TooLarge, and value is left untouched on any failure.
  if ((status == KesRegStatusOk || status == KesRegStatusTooLarge) && type != KesRegTypeBinary) {
    status = KesRegStatusWrongType;
  }
  if (status == KesRegStatusOk) {
    value.Assign(bytes.data(), static_cast<unsigned>(bytes.size()));
  }
  return finish(status);
}

int readRegValue(KesRegHive hive, const char16_t* path, const char16_t* name, uint32_t& value) {
  KesRegistryStore* store = storeOf(hive);
  if (store == nullptr) {
    return 0;
  }
  uint32_t type = 0;
  std::string bytes;
  // The limit of 4 makes a longer dword report TooLarge, which becomes BadData below; a shorter
  // one, such as 2 bytes, is BadData too.
  KesRegStatus status = store->GetValue(path, name, 4, type, bytes);
  if ((status == KesRegStatusOk || status == KesRegStatusTooLarge) && type != KesRegTypeDword) {
    status = KesRegStatusWrongType;
  } else if (status == KesRegStatusTooLarge || (status == KesRegStatusOk && bytes.size() != 4)) {
    status = KesRegStatusBadData;
  }
  if (status == KesRegStatusOk) {
    // Example: stored bytes 78 56 34 12 give 0x12345678.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    value = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
            (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  }
  return finish(status);
}

int readRegValueRaw(KesRegHive hive,
                    const char16_t* path,
                    const char16_t* name,
                    uint32_t& type,
                    KesBuffer& data) {
  KesRegistryStore* store = storeOf(hive);
  if (store == nullptr) {
    return 0;
  }
  uint32_t storedType = 0;
  std::string bytes;
  // No type check here: whatever type is stored is returned, and type and data change only on
  // success.
  const KesRegStatus status = store->GetValue(path, name, kMaxBinaryBytes, storedType, bytes);
  if (status == KesRegStatusOk) {
    type = storedType;
    data.Assign(bytes.data(), static_cast<unsigned>(bytes.size()));
  }
  return finish(status);
}

int readRegValues(KesRegHive hive,
                  const char16_t* path,
                  const KesArray<KesString>& names,
                  KesArray<KesString>& values) {
  KesRegistryStore* store = storeOf(hive);
  if (store == nullptr) {
    return 0;
  }
  // A missing key fails the whole call. Once the key exists, each missing, non-string or malformed
  // value becomes an empty entry, so values gains exactly one entry per name, in order, appended
  // after what it already holds.
  const KesRegStatus status = store->KeyExists(path);
  if (status != KesRegStatusOk) {
    return finish(status);
  }
  for (int i = 0; i < names.GetCount(); ++i) {
    KesString text;
    if (readString(hive, path, names[i].GetString(), text) != KesRegStatusOk) {
      text.Empty();
    }
    values.Add(text);
  }
  return finish(KesRegStatusOk);
}

int enumRegKey(KesRegHive hive,
               const char16_t* path,
               KesArray<KesString>& subkeys,
               KesArray<KesString>& valueNames) {
  KesRegistryStore* store = storeOf(hive);
  if (store == nullptr) {
    return 0;
  }
  std::vector<std::u16string> keys;
  std::vector<std::u16string> names;
  const KesRegStatus status = store->List(path, keys, names);
  // Both lists are appended to only on success; their earlier contents stay.
  if (status == KesRegStatusOk) {
    for (const std::u16string& key : keys) {
      subkeys.Add(KesString(key.c_str()));
    }
    for (const std::u16string& name : names) {
      valueNames.Add(KesString(name.c_str()));
    }
  }
  return finish(status);
}

KesRegStatus lastRegStatus() {
  return lastStatus;
}

// A value outside the listed statuses falls through to the generic text.
const char16_t* regStatusText(KesRegStatus status) {
  switch (status) {
    case KesRegStatusOk:
      return u"success";
    case KesRegStatusInvalidArgument:
      return u"invalid key path, value name, hive or type";
    case KesRegStatusKeyNotFound:
      return u"the key does not exist";
    case KesRegStatusValueNotFound:
      return u"the value does not exist";
    case KesRegStatusWrongType:
      return u"the value has another type";
    case KesRegStatusBadData:
      return u"the value's data is malformed for its type";
    case KesRegStatusTooLarge:
      return u"the value is too large";
    case KesRegStatusKeyHasSubkeys:
      return u"the key has subkeys";
    case KesRegStatusAccessDenied:
      return u"the hive cannot be written by this user";
    case KesRegStatusBusy:
      return u"the hive stayed locked by another process";
    case KesRegStatusStoreError:
      return u"the hive's database cannot be opened or is damaged";
  }
  return u"unknown error";
}

KesString hiveFilePath(KesRegHive hive) {
  // Unlike storeOf, this leaves the per-thread status alone and returns empty text for an unknown
  // hive.
  KesRegistryStore* store = KesRegistryStore::ForHive(hive);
  if (store == nullptr) {
    return KesString();
  }
  return KesString(store->FilePath().c_str(), KesStringEncodingUTF8);
}

}  // namespace kes::regUtil
