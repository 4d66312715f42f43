// kesreg: reads and changes the registry hives from the command line.
//
//   kesreg query  user|machine KEY NAME
//   kesreg set    user|machine KEY NAME VALUE [--type sz|expand_sz|binary|dword]
//   kesreg delete user|machine KEY [NAME]
//   kesreg list   user|machine KEY
//
// "query" prints the value alone on a line: text as it is, a number in decimal, binary
// data in hexadecimal. "set" takes the same forms (a number may also be 0x-prefixed
// hexadecimal) and writes a string value unless --type says otherwise. "delete" removes
// one value, or without NAME the key with everything below it. "list" prints one line
// per subkey (its name and a backslash), then one per value: name, type and value,
// separated by tabs; the default value is named "(default)".
//
// Exit codes: 0 success, 1 usage, 2 no such key, 3 no such value, 4 wrong type or
// malformed data, 5 the hive cannot be written (or read) by this user, 6 any other
// failure of the hive.

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <langinfo.h>

#include "KesDumpFolder.h"
#include "KesRegUtil.h"
#include "KesUnicode.h"

namespace {

using namespace kes;

// These values are the process exit status on every path; fail turns the store's last status into
// one of them.
enum ExitCode {
  ExitOk = 0,
  ExitUsage = 1,
  ExitNoKey = 2,
  ExitNoValue = 3,
  ExitBadType = 4,
  ExitAccess = 5,
  ExitStore = 6,
};

// Arguments and output use the locale's character set; the plain C locale is taken
// as UTF-8, which is what terminals send today.
bool narrowIsUtf8() {
  // main calls setlocale first, because without it nl_langinfo reports the C locale whatever the
  // environment says.
  const char* codeset = nl_langinfo(CODESET);
  return unicode::ansiIsUtf8() || codeset == nullptr || std::strcmp(codeset, "ANSI_X3.4-1968") == 0;
}

KesString fromArgument(const char* text) {
  return narrowIsUtf8() ? KesString(text, KesStringEncodingUTF8)
                        : KesString(text, KesStringEncodingAnsi);
}

// Uses the same narrow encoding that fromArgument reads, so printed keys and values match what was
// typed.
std::string toOutput(const KesString& text) {
  std::string out;
  if (narrowIsUtf8()) {
    unicode::utf16ToUtf8(text.Str(), out);
  } else {
    unicode::utf16ToAnsi(text.Str(), out);
  }
  return out;
}

void printLine(const KesString& text) {
  std::fputs(toOutput(text).c_str(), stdout);
  std::fputc('\n', stdout);
}

// Writes the problem, if any, and then the usage text, both to stderr; --help passes null and main
// exits 0 instead of using this result.
int usage(const char* problem) {
  if (problem != nullptr) {
    std::fprintf(stderr, "kesreg: %s\n", problem);
  }
  std::fputs(
      "usage: kesreg query  user|machine KEY NAME\n"
      "       kesreg set    user|machine KEY NAME VALUE [--type sz|expand_sz|binary|dword]\n"
      "       kesreg delete user|machine KEY [NAME]\n"
      "       kesreg list   user|machine KEY\n",
      stderr);
  return ExitUsage;
}

int fail(const char* what, const KesString& key, const KesString& name) {
  // The status is taken before the message is built and chooses both the text after the colon and
  // the exit code.
  const KesRegStatus status = regUtil::lastRegStatus();
  KesString message;
  // Builds for example "kesreg: cannot read KEY NAME: <status text>"; an empty name drops the
  // separating space, so key-only failures end with the key.
  message.Format(u"kesreg: %S %s%s%s: %s", what, key.GetString(), name.IsEmpty() ? u"" : u" ",
                 name.GetString(), regUtil::regStatusText(status));
  std::fprintf(stderr, "%s\n", toOutput(message).c_str());
  switch (status) {
    case KesRegStatusKeyNotFound:
      return ExitNoKey;
    case KesRegStatusValueNotFound:
      return ExitNoValue;
    case KesRegStatusWrongType:
    case KesRegStatusBadData:
    case KesRegStatusTooLarge:
      return ExitBadType;
    case KesRegStatusAccessDenied:
      return ExitAccess;
    // The store refusing the key or name itself counts as a usage error: set with a key starting
    // with a backslash can only reach exit 1 through this case.
    case KesRegStatusInvalidArgument:
      return ExitUsage;
    default:
      return ExitStore;
  }
}

// Any other type gives null, which list prints as "unknown".
const char* typeName(uint32_t type) {
  switch (type) {
    case KesRegTypeSz:
      return "sz";
    case KesRegTypeExpandSz:
      return "expand_sz";
    case KesRegTypeBinary:
      return "binary";
    case KesRegTypeDword:
      return "dword";
  }
  return nullptr;
}

// Two lowercase digits per byte, high nibble first: bytes 00 ff 10 give "00ff10", and empty data
// gives an empty string.
std::string hexOf(const KesBuffer& data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < data.Size(); ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

// The printable form of a value of any type; false when the data does not fit its type.
bool formatValue(uint32_t type, const KesBuffer& data, KesString& out) {
  // String data must be whole UTF-16 units ending in a zero unit; "ab" is stored as 61 00 62 00 00
  // 00, six bytes, while a three-byte value fails at once.
  if (type == KesRegTypeSz || type == KesRegTypeExpandSz) {
    if (data.Size() % 2 != 0 || data.Size() < 2 || data[data.Size() - 1] != 0 ||
        data[data.Size() - 2] != 0) {
      return false;
    }
    std::u16string text;
    // Each unit is read little-endian, and the text stops at the first zero unit, so anything
    // after an embedded terminator is not shown.
    for (unsigned i = 0; i + 1 < data.Size(); i += 2) {
      const char16_t ch = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
      if (ch == 0) {
        break;
      }
      text.push_back(ch);
    }
    out = KesString(text.c_str());
    return true;
  }
  // A dword must be exactly four little-endian bytes, printed in decimal: ff ff ff ff gives
  // 4294967295.
  if (type == KesRegTypeDword) {
    if (data.Size() != 4) {
      return false;
    }
    const uint32_t number =
        data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
    out = KesString(std::to_string(number).c_str(), KesStringEncodingUTF8);
    return true;
  }
  // Every other type is still rendered as hex so list can print it, but only binary counts as well
  // formed.
  out = KesString(hexOf(data).c_str(), KesStringEncodingUTF8);
  return type == KesRegTypeBinary;
}

bool parseHex(const std::string& text, KesBuffer& out) {
  // An odd count such as "abc" fails, as does any character outside 0-9, a-f and A-F; an empty
  // string succeeds with zero bytes.
  if (text.size() % 2 != 0) {
    return false;
  }
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    int value = 0;
    for (size_t j = i; j < i + 2; ++j) {
      const char ch = text[j];
      int digit;
      if (ch >= '0' && ch <= '9') {
        digit = ch - '0';
      } else if (ch >= 'a' && ch <= 'f') {
        digit = ch - 'a' + 10;
      } else if (ch >= 'A' && ch <= 'F') {
        digit = ch - 'A' + 10;
      } else {
        return false;
      }
      // Two digits make one byte, the first one high: "ff" gives 15 * 16 + 15 = 255.
      value = value * 16 + digit;
    }
    bytes.push_back(static_cast<char>(value));
  }
  out = KesBuffer(bytes.data(), static_cast<unsigned>(bytes.size()));
  return true;
}

bool parseNumber(const std::string& text, uint32_t& out) {
  // strtoull would accept a leading sign, so signs are refused here; ten characters is the longest
  // valid form, "4294967295" or "0xFFFFFFFF".
  if (text.empty() || text.size() > 10 || text[0] == '-' || text[0] == '+') {
    return false;
  }
  // Only text longer than "0x" counts as hexadecimal; a bare "0x" is read in base 10, stops at the
  // x and fails the end check below.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  // The whole text must be consumed and the value must fit 32 bits, so "4294967296" is refused.
  if (end == nullptr || *end != '\0' || value > 0xffffffffull) {
    return false;
  }
  out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  kes::debug::monitorCrashesInStateFolder(u"KR");
  std::vector<std::string> arguments;
  std::string type = "sz";
  bool typeGiven = false;
  // --type and --help may appear anywhere, even before the hive; every other argument is
  // positional, in the order command, hive, KEY, NAME, VALUE, and --help exits 0 as soon as it is
  // seen.
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      usage(nullptr);
      return ExitOk;
    }
    if (argument == "--type") {
      if (i + 1 >= argc) {
        return usage("--type needs sz, expand_sz, binary or dword");
      }
      // The type word is taken as given here and checked only when set writes.
      type = argv[++i];
      typeGiven = true;
    } else if (argument.rfind("--type=", 0) == 0) {
      type = argument.substr(7);
      typeGiven = true;
    } else {
      arguments.push_back(argument);
    }
  }
  // Three positionals are needed before the command is looked at, so an unknown command with fewer
  // arguments reports missing arguments.
  if (arguments.size() < 3) {
    return usage("missing arguments");
  }
  const std::string& command = arguments[0];
  KesRegHive hive;
  if (arguments[1] == "user") {
    hive = KesRegHiveCurrentUser;
  } else if (arguments[1] == "machine") {
    hive = KesRegHiveLocalMachine;
  } else {
    return usage("the hive is \"user\" or \"machine\"");
  }
  const KesString key = fromArgument(arguments[2].c_str());
  // NAME may be absent; an empty NAME names the default value.
  const KesString name = arguments.size() > 3 ? fromArgument(arguments[3].c_str()) : KesString();
  // Checked before each command's own argument count, so "query user K N --type sz" exits 1 here.
  if (typeGiven && command != "set") {
    return usage("--type belongs to set");
  }

  if (command == "query") {
    if (arguments.size() != 4) {
      return usage("query takes KEY and NAME");
    }
    uint32_t storedType = 0;
    KesBuffer data;
    // Only a result of 1 counts as success; anything else goes through fail for the message and
    // the exit code.
    if (regUtil::readRegValueRaw(hive, key, name, storedType, data) != 1) {
      return fail("cannot read", key, name);
    }
    KesString text;
    // A stored value that does not fit its type, such as a three-byte string, exits 4 and prints
    // nothing on stdout.
    if (!formatValue(storedType, data, text)) {
      std::fprintf(stderr, "kesreg: the value is malformed for its type %u\n", storedType);
      return ExitBadType;
    }
    printLine(text);
    return ExitOk;
  }

  if (command == "set") {
    if (arguments.size() != 5) {
      return usage("set takes KEY, NAME and VALUE");
    }
    const std::string& value = arguments[4];
    int written = 0;
    if (type == "sz" || type == "expand_sz") {
      const KesString text = fromArgument(value.c_str());
      if (type == "sz") {
        written = regUtil::writeRegValue(hive, key, name, text);
      } else {
        std::string bytes;
        // expand_sz is written raw: each UTF-16 unit as low byte then high byte, then a two-byte
        // zero terminator, the layout formatValue expects; "%H" becomes 25 00 48 00 00 00.
        for (char16_t ch : text.Str()) {
          bytes.push_back(static_cast<char>(ch & 0xff));
          bytes.push_back(static_cast<char>(ch >> 8));
        }
        bytes.append(2, '\0');
        written =
            regUtil::writeRegValueRaw(hive, key, name, KesRegTypeExpandSz,
                                      KesBuffer(bytes.data(), static_cast<unsigned>(bytes.size())));
      }
    } else if (type == "dword") {
      uint32_t number = 0;
      // Malformed dword or hex text is a usage error and stops before anything is written.
      if (!parseNumber(value, number)) {
        return usage("a dword value is a number from 0 to 4294967295 (decimal or 0x hexadecimal)");
      }
      written = regUtil::writeRegValue(hive, key, name, number);
    } else if (type == "binary") {
      KesBuffer data;
      if (!parseHex(value, data)) {
        return usage("a binary value is an even number of hexadecimal digits");
      }
      written = regUtil::writeRegValue(hive, key, name, data);
    } else {
      // Reachable only for set, since --type with any other command was refused above.
      return usage("--type is sz, expand_sz, binary or dword");
    }
    return written == 1 ? ExitOk : fail("cannot write", key, name);
  }

  if (command == "delete") {
    if (arguments.size() > 4) {
      return usage("delete takes KEY and at most NAME");
    }
    // With NAME only that value goes, the empty name removing the default value; without NAME the
    // key and its whole subtree are deleted.
    if (arguments.size() == 4) {
      return regUtil::deleteRegValue(hive, key, name) == 1 ? ExitOk
                                                           : fail("cannot delete", key, name);
    }
    return regUtil::deleteRegKey(hive, key, KesRegDeleteTree) == 1
               ? ExitOk
               : fail("cannot delete", key, KesString());
  }

  if (command == "list") {
    if (arguments.size() != 3) {
      return usage("list takes KEY only");
    }
    KesArray<KesString> subkeys;
    KesArray<KesString> names;
    if (regUtil::enumRegKey(hive, key, subkeys, names) != 1) {
      return fail("cannot list", key, KesString());
    }
    for (int i = 0; i < subkeys.GetCount(); ++i) {
      printLine(subkeys[i] + KesString(u"\\"));
    }
    for (int i = 0; i < names.GetCount(); ++i) {
      uint32_t storedType = 0;
      KesBuffer data;
      if (regUtil::readRegValueRaw(hive, key, names[i], storedType, data) != 1) {
        continue;  // deleted meanwhile, or beyond the read limit
      }
      KesString text;
      // A value that does not fit its type still gets a line with its stored type name and its raw
      // bytes in hex: the three-byte sz value "a\0b" prints as sz and 610062.
      const char* kind = typeName(storedType);
      if (!formatValue(storedType, data, text)) {
        text = KesString(hexOf(data).c_str(), KesStringEncodingUTF8);
      }
      KesString line;
      line.Format(u"%s\t%S\t%s", names[i].IsEmpty() ? u"(default)" : names[i].GetString(),
                  kind != nullptr ? kind : "unknown", text.GetString());
      printLine(line);
    }
    // Values skipped above do not change the exit status.
    return ExitOk;
  }
  // Reached only for an unknown command given at least three positionals.
  return usage("the command is query, set, delete or list");
}
