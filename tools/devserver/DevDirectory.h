// The accounts of the development server: enterprises, their users, portraits and the
// counts each user starts with, read from a JSON file (--data) or the built-in demo.
//
// A directory is a plain value, built once at start and then owned by DevWorld.
//
// Data file form (every key but the account names and passwords is optional):
//   { "ticketLifetime": 600,
//     "enterprises": [ { "account": "demo", "name": "演示企业", "terminated": false,
//                        "maxSignedIn": 0,
//       "users": [ { "account": "alice", "password": "demo123", "employeeID": 1001,
//                    "name": "Alice", "fullName": "李爱丽", "portraitFile": "alice.png",
//                    "counts": { "newMessages": 2, "replyCountToMe": 1,
//                                "remindInfos": { "26": 1, "4": 2 } } } ] } ] }
// A relative "portraitFile" is read from the data file's folder.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

namespace devserver {

// The numbers of the reminder answer of one user.
struct DevCounts {
  int newMessages = 0;
  int replyCountToMe = 0;
  int feedCountAtMe = 0;
  int replyCountFollowedByMe = 0;
  int feedCountFollowedByMe = 0;
  int planCount = 0;
  int workCount = 0;
  int approveCount = 0;
  int empCountOfNotInCircle = 0;
  std::map<int, int> remindInfos;  // reminder type -> count

  bool operator==(const DevCounts&) const = default;
};

struct DevEnterprise {
  std::string account;  // lower case
  std::string name;
  bool terminated = false;
  int maxSignedIn = 0;  // 0: no limit
};

struct DevUser {
  std::string enterprise;  // lower case
  std::string account;     // lower case
  std::string password;
  int32_t employeeID = 0;
  std::string name;
  std::string fullName;
  std::string profileImage;  // the portrait's file is this followed by "2.jpg"
  std::string portrait;      // the image bytes (a JPEG unless a data file names another)
  DevCounts counts;
  Json::Value remindValue;  // served verbatim instead of the counts when not null
};

struct DevDirectory {
  std::vector<DevEnterprise> enterprises;
  std::vector<DevUser> users;
  uint32_t ticketLifetime = 600;
};

// The most users and enterprises a data file may name, and the largest portrait.
constexpr size_t kMaxDirectoryEntries = 10000;
constexpr size_t kMaxPortraitBytes = 4 * 1024 * 1024;
constexpr int kMaxCount = 100000;

// Enterprise "demo" with "alice" and "bob", both with the password "demo123".
DevDirectory demoDirectory();

// Reads a data file's text; |baseFolder| resolves relative portrait files. Returns
// nothing and sets |error| when the text is not a valid data file.
std::optional<DevDirectory> parseDirectory(const std::string& text,
                                           const std::string& baseFolder,
                                           std::string& error);

// Reads the data file at |path|.
std::optional<DevDirectory> loadDirectory(const std::string& path, std::string& error);

// Merges the count keys present in |json| (the answer's field names; "newMessages" as a
// number; "remindInfos" as an object of type -> count or an array of {"value", "value1"})
// into |counts|. Leaves |counts| unchanged and sets |error| on a bad key or value.
bool mergeCounts(const Json::Value& json, DevCounts& counts, std::string& error);

std::string toLowerAscii(std::string text);

}  // namespace devserver
