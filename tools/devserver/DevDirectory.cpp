/*
 * Builds the server's account directory, either the fixed demo set or one parsed from a JSON data
 * file, and fails with a readable message in |error| on any bad value. loadDirectory reads the
 * file with readFile and hands its text and folder to parseDirectory. parseDirectory walks the
 * enterprises and their users, fills in defaults, rejects duplicates and applies each user's
 * counts through mergeCounts. A portrait is read from a file or rendered from the seedOf hash of
 * "account@enterprise"; the same hash names the portrait token, so a user gets the same image and
 * token on every run. Each failing path returns nothing, so a caller gets a whole directory or
 * none.
 */
#include "DevDirectory.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <json/reader.h>

#include "DevImages.h"

namespace devserver {
namespace {

// The largest data file loadDirectory accepts; portraits have their own limit, kMaxPortraitBytes.
constexpr size_t kMaxDataFileBytes = 16 * 1024 * 1024;

// Deterministic 32-bit hash of the bytes of |text|; callers pass "account@enterprise", so the
// rendered portrait depends only on those two names.
uint32_t seedOf(const std::string& text) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : text) {
    hash = (hash ^ c) * 16777619u;
  }
  return hash;
}

// Reads the whole of |path| into |out| when it is a regular file of at most |limit| bytes. The
// size is found by seeking to the end before anything is allocated, so an oversized file is
// refused without being read. On failure |error| names the path and false is returned.
bool readFile(const std::string& path, size_t limit, std::string& out, std::string& error) {
  std::error_code code;
  // The error_code overload keeps a missing or unreadable path from throwing; directories and
  // other non-regular files fail here too.
  if (!std::filesystem::is_regular_file(path, code)) {
    error = path + " is not a file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg gives -1 when the stream cannot report a position, and that is refused like an oversized
  // file.
  if (size < 0 || static_cast<uint64_t>(size) > limit) {
    error = path + " is larger than " + std::to_string(limit) + " bytes";
    return false;
  }
  in.seekg(0);
  out.assign(static_cast<size_t>(size), '\0');
  if (!in.read(out.data(), size)) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

// Accepts only a JSON integer from 0 to kMaxCount; text or a negative number fails with a message
// naming |key|, and |out| keeps its value.
bool readCount(const Json::Value& value, const std::string& key, int& out, std::string& error) {
  if (!value.isInt() || value.asInt() < 0 || value.asInt() > kMaxCount) {
    error = "\"" + key + "\" must be a whole number from 0 to " + std::to_string(kMaxCount);
    return false;
  }
  out = value.asInt();
  return true;
}

// Copies the string at |key| into |out|. An absent or null key is an error only when |required|;
// otherwise |out| keeps the default it already holds, which the later fallbacks rely on.
bool readText(const Json::Value& object,
              const char* key,
              std::string& out,
              std::string& error,
              bool required) {
  const Json::Value& value = object[key];
  if (value.isNull()) {
    if (required) {
      error = std::string("\"") + key + "\" is missing";
      return false;
    }
    return true;
  }
  if (!value.isString()) {
    error = std::string("\"") + key + "\" must be text";
    return false;
  }
  out = value.asString();
  return true;
}

// Non-empty, at most 64 bytes, and only characters isalnum accepts plus '_', '-' and '.'; the cast
// to unsigned char keeps isalnum defined for bytes above 127.
bool isSafeToken(const std::string& text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

}  // namespace

std::string toLowerAscii(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

bool mergeCounts(const Json::Value& json, DevCounts& counts, std::string& error) {
  if (!json.isObject()) {
    error = "counts must be an object";
    return false;
  }
  // All changes go to a copy that replaces |counts| only at the end, so a bad key leaves the
  // caller's counts untouched even when earlier keys were already read.
  DevCounts merged = counts;
  // Maps each accepted JSON key to its DevCounts member; any key not listed here, except
  // "remindInfos", is rejected.
  const std::pair<const char*, int DevCounts::*> fields[] = {
      {"newMessages", &DevCounts::newMessages},
      {"replyCountToMe", &DevCounts::replyCountToMe},
      {"feedCountAtMe", &DevCounts::feedCountAtMe},
      {"replyCountFollowedByMe", &DevCounts::replyCountFollowedByMe},
      {"feedCountFollowedByMe", &DevCounts::feedCountFollowedByMe},
      {"planCount", &DevCounts::planCount},
      {"workCount", &DevCounts::workCount},
      {"approveCount", &DevCounts::approveCount},
      {"empCountOfNotInCircle", &DevCounts::empCountOfNotInCircle},
  };
  for (const std::string& key : json.getMemberNames()) {
    if (key == "remindInfos") {
      continue;
    }
    auto field = std::find_if(std::begin(fields), std::end(fields),
                              [&](const auto& f) { return key == f.first; });
    if (field == std::end(fields)) {
      error = "unknown count \"" + key + "\"";
      return false;
    }
    if (!readCount(json[key], key, merged.*(field->second), error)) {
      return false;
    }
  }
  // An absent "remindInfos" is null and changes nothing; entries that are present add or overwrite
  // types, and types not named keep their existing counts.
  const Json::Value& reminders = json["remindInfos"];
  if (reminders.isObject()) {
    for (const std::string& key : reminders.getMemberNames()) {
      char* end = nullptr;
      // Object keys are reminder types in decimal, so "26" gives type 26 and "4x" fails because
      // |end| stops at 'x'. The empty key needs its own test, since strtol then leaves |end| on
      // the terminator.
      const long type = std::strtol(key.c_str(), &end, 10);
      if (key.empty() || *end != '\0' || type < -1000000 || type > 1000000) {
        error = "reminder type \"" + key + "\" is not a number";
        return false;
      }
      int count = 0;
      if (!readCount(reminders[key], "remindInfos." + key, count, error)) {
        return false;
      }
      merged.remindInfos[static_cast<int>(type)] = count;
    }
  } else if (reminders.isArray()) {
    // Array form: {"value": 26, "value1": 1} sets type 26 to 1, and a later item with the same
    // type replaces an earlier one.
    for (const Json::Value& item : reminders) {
      int count = 0;
      if (!item.isObject() || !item["value"].isInt() ||
          !readCount(item["value1"], "remindInfos value1", count, error)) {
        // When "value1" was the problem, readCount has already written its own message; the
        // generic one covers a non-object item or a non-integer "value".
        if (error.empty()) {
          error = "\"remindInfos\" items are {\"value\": type, \"value1\": count}";
        }
        return false;
      }
      merged.remindInfos[item["value"].asInt()] = count;
    }
  } else if (!reminders.isNull()) {
    error = "\"remindInfos\" must be an object or an array";
    return false;
  }
  // The limit applies to the merged map, so types already in |counts| count toward the 1000 too.
  if (merged.remindInfos.size() > 1000) {
    error = "too many reminder types";
    return false;
  }
  counts = merged;
  return true;
}

// Both users belong to enterprise "demo", use the password "demo123" and start with nonzero
// counts. Their portrait tokens come from the names, such as "portrait_demo_alice_", not from the
// hash, and each user is copied into the directory after its portrait is rendered.
DevDirectory demoDirectory() {
  DevDirectory directory;
  directory.enterprises.push_back({"demo", "演示企业", false, 0});
  DevUser alice;
  alice.enterprise = "demo";
  alice.account = "alice";
  alice.password = "demo123";
  alice.employeeID = 1001;
  alice.name = "Alice";
  alice.fullName = "李爱丽";
  alice.counts.newMessages = 2;
  alice.counts.replyCountToMe = 3;
  alice.counts.feedCountAtMe = 1;
  alice.counts.approveCount = 4;
  alice.counts.remindInfos = {{26, 1}, {4, 2}};
  DevUser bob;
  bob.enterprise = "demo";
  bob.account = "bob";
  bob.password = "demo123";
  bob.employeeID = 1002;
  bob.name = "Bob";
  bob.fullName = "王博";
  bob.counts.replyCountFollowedByMe = 5;
  bob.counts.workCount = 2;
  bob.counts.planCount = 1;
  bob.counts.remindInfos = {{3, 1}};
  for (DevUser* user : {&alice, &bob}) {
    user->profileImage = "portrait_" + user->enterprise + "_" + user->account + "_";
    user->portrait = encodeJpeg(renderPortrait(seedOf(user->account + "@" + user->enterprise)));
    directory.users.push_back(*user);
  }
  return directory;
}

std::optional<DevDirectory> parseDirectory(const std::string& text,
                                           const std::string& baseFolder,
                                           std::string& error) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // A file nested deeper than 100 levels fails to parse.
  builder["stackLimit"] = 100;
  Json::Value root;
  std::string parseErrors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &parseErrors)) {
    error = "not JSON: " + parseErrors;
    return std::nullopt;
  }
  if (!root.isObject() || !root["enterprises"].isArray()) {
    error = "the data must be an object with an \"enterprises\" array";
    return std::nullopt;
  }
  DevDirectory directory;
  const Json::Value& lifetime = root["ticketLifetime"];
  if (!lifetime.isNull()) {
    // Seconds from 1 to 30 days (2592000); isUInt also rejects negative numbers and text. Without
    // the key, the DevDirectory default stays.
    if (!lifetime.isUInt() || lifetime.asUInt() == 0 || lifetime.asUInt() > 86400 * 30) {
      error = "\"ticketLifetime\" must be a number of seconds from 1 to 2592000";
      return std::nullopt;
    }
    directory.ticketLifetime = lifetime.asUInt();
  }
  for (const Json::Value& enterpriseJson : root["enterprises"]) {
    if (!enterpriseJson.isObject()) {
      error = "every enterprise must be an object";
      return std::nullopt;
    }
    DevEnterprise enterprise;
    if (!readText(enterpriseJson, "account", enterprise.account, error, true) ||
        !readText(enterpriseJson, "name", enterprise.name, error, false)) {
      return std::nullopt;
    }
    // Lowered before the duplicate check, so "Demo" and "demo" count as the same account.
    enterprise.account = toLowerAscii(enterprise.account);
    if (enterprise.account.empty()) {
      error = "an enterprise account is empty";
      return std::nullopt;
    }
    for (const DevEnterprise& other : directory.enterprises) {
      if (other.account == enterprise.account) {
        error = "enterprise \"" + enterprise.account + "\" appears twice";
        return std::nullopt;
      }
    }
    if (enterprise.name.empty()) {
      enterprise.name = enterprise.account;
    }
    enterprise.terminated = enterpriseJson.get("terminated", false).asBool();
    const Json::Value& limit = enterpriseJson["maxSignedIn"];
    if (!limit.isNull() && (!limit.isInt() || limit.asInt() < 0)) {
      error = "\"maxSignedIn\" must be a whole number, 0 for no limit";
      return std::nullopt;
    }
    // 0, the same as an absent key, means no limit on sign-ins.
    enterprise.maxSignedIn = limit.isNull() ? 0 : limit.asInt();
    // The enterprise is stored before its users are read, and each user takes its lower-cased
    // account from it.
    directory.enterprises.push_back(enterprise);

    const Json::Value& users = enterpriseJson["users"];
    if (!users.isNull() && !users.isArray()) {
      error = "\"users\" must be an array";
      return std::nullopt;
    }
    // An absent "users" is null and iterates over nothing, so an enterprise may have no users.
    for (const Json::Value& userJson : users) {
      if (!userJson.isObject()) {
        error = "every user must be an object";
        return std::nullopt;
      }
      DevUser user;
      user.enterprise = enterprise.account;
      std::string portraitFile;
      if (!readText(userJson, "account", user.account, error, true) ||
          !readText(userJson, "password", user.password, error, true) ||
          !readText(userJson, "name", user.name, error, false) ||
          !readText(userJson, "fullName", user.fullName, error, false) ||
          !readText(userJson, "portraitFile", portraitFile, error, false)) {
        return std::nullopt;
      }
      user.account = toLowerAscii(user.account);
      if (user.account.empty()) {
        error = "a user account is empty";
        return std::nullopt;
      }
      // The same account may exist in different enterprises; only a repeat within one enterprise
      // fails.
      for (const DevUser& other : directory.users) {
        if (other.enterprise == user.enterprise && other.account == user.account) {
          error = "user \"" + user.account + "@" + user.enterprise + "\" appears twice";
          return std::nullopt;
        }
      }
      const Json::Value& id = userJson["employeeID"];
      if (!id.isNull() && !id.isInt()) {
        error = "\"employeeID\" must be a 32-bit number";
        return std::nullopt;
      }
      // Without "employeeID", the number follows the count of users read so far in every
      // enterprise: the first user gets 1001 and the third 1003.
      user.employeeID =
          id.isNull() ? static_cast<int32_t>(1000 + directory.users.size() + 1) : id.asInt();
      if (user.name.empty()) {
        user.name = user.account;
      }
      // Runs after the name default, so a user with neither name nor fullName gets the account as
      // the full name as well.
      if (user.fullName.empty()) {
        user.fullName = user.name;
      }
      // Counts start at zero and only the given keys change; the account is put in front of the
      // error so the bad entry can be found.
      if (!userJson["counts"].isNull() && !mergeCounts(userJson["counts"], user.counts, error)) {
        error = user.account + ": " + error;
        return std::nullopt;
      }
      const std::string seedText = user.account + "@" + user.enterprise;
      if (portraitFile.empty()) {
        user.portrait = encodeJpeg(renderPortrait(seedOf(seedText)));
      } else {
        // An absolute path is used as it is; a relative one is joined to |baseFolder|, so
        // "alice.png" with folder "data" gives "data/alice.png".
        const std::string path = portraitFile.front() == '/' || baseFolder.empty()
                                     ? portraitFile
                                     : baseFolder + "/" + portraitFile;
        if (!readFile(path, kMaxPortraitBytes, user.portrait, error)) {
          return std::nullopt;
        }
      }
      // The portrait's URL is built from this token, so it holds only URL-safe letters.
      user.profileImage = "portrait_" + std::to_string(seedOf(seedText)) + "_";
      // The token is "portrait_", decimal digits and "_", at most 20 bytes, so this check only
      // guards that format.
      if (!isSafeToken(user.profileImage)) {
        error = "internal: portrait token";
        return std::nullopt;
      }
      // The user is moved in before the limit check, so the failure comes when the 10001st user is
      // added.
      directory.users.push_back(std::move(user));
      if (directory.users.size() > kMaxDirectoryEntries) {
        error = "more than " + std::to_string(kMaxDirectoryEntries) + " users";
        return std::nullopt;
      }
    }
    // Checked once per enterprise, after all its users have been read.
    if (directory.enterprises.size() > kMaxDirectoryEntries) {
      error = "more than " + std::to_string(kMaxDirectoryEntries) + " enterprises";
      return std::nullopt;
    }
  }
  return directory;
}

std::optional<DevDirectory> loadDirectory(const std::string& path, std::string& error) {
  std::string text;
  if (!readFile(path, kMaxDataFileBytes, text, error)) {
    return std::nullopt;
  }
  // Portraits are read relative to the data file's own folder; a bare name such as "data.json"
  // gives ".", which is the working directory.
  const size_t slash = path.rfind('/');
  return parseDirectory(text, slash == std::string::npos ? "." : path.substr(0, slash), error);
}

}  // namespace devserver
