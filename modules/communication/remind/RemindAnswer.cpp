#include "RemindAnswer.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <memory>

#include <json/json.h>

namespace kesm {
namespace {

// The reminder types the counts keep; any other type is ignored.
constexpr int kReminderTypes[] = {3, 4, 9, 10, 14, 15, 22, 23, 26};

// The count fields of "value" and their keys; -10001 is counted separately.
constexpr struct {
  int key;
  const char* field;
} kCountFields[] = {
    {-10002, "replyCountToMe"},
    {-10003, "feedCountAtMe"},
    {-10004, "replyCountFollowedByMe"},
    {-10005, "feedCountFollowedByMe"},
    {-20001, "planCount"},
    {-20002, "workCount"},
    {-20003, "approveCount"},
    {-20004, "empCountOfNotInCircle"},
};

bool parseJson(const std::string& text, Json::Value& root) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // The reader throws, rather than fails, on nesting deeper than its stack limit.
  try {
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const std::exception&) {
    return false;
  }
}

// A member of an object; null for anything that is not an object or lacks the member.
const Json::Value& memberOf(const Json::Value& object, const char* key) {
  static const Json::Value kNull;
  if (!object.isObject()) {
    return kNull;
  }
  const Json::Value* found = object.find(key, key + std::char_traits<char>::length(key));
  return found != nullptr ? *found : kNull;
}

// A count field: its value when it is an integer in range, else 0.
int intOf(const Json::Value& object, const char* key) {
  const Json::Value& value = memberOf(object, key);
  return value.isInt() ? value.asInt() : 0;
}

bool isTrue(const Json::Value& value) {
  return value.isBool() && value.asBool();
}

bool isListedType(int type) {
  for (int listed : kReminderTypes) {
    if (listed == type) {
      return true;
    }
  }
  return false;
}

RemindCounts countsOf(const Json::Value& value) {
  RemindCounts counts;
  const Json::Value& reminders = memberOf(value, "remindInfos");
  if (reminders.isArray()) {
    for (const Json::Value& item : reminders) {
      if (!item.isObject()) {
        continue;
      }
      const int type = intOf(item, "value");
      if (isListedType(type)) {
        counts[type] = intOf(item, "value1");
      }
    }
  }
  const Json::Value& messages = memberOf(memberOf(value, "shortMessage"), "newMessages");
  counts[kRemindKeyShortMessages] =
      messages.isArray() ? static_cast<int>(std::min<Json::ArrayIndex>(messages.size(), INT_MAX))
                         : 0;
  for (const auto& field : kCountFields) {
    counts[field.key] = intOf(value, field.field);
  }
  return counts;
}

}  // namespace

namespace remindAnswer {

RemindAnswer read(const std::string& body) {
  RemindAnswer answer;
  Json::Value root;
  if (!parseJson(body, root)) {
    return answer;
  }
  const Json::Value& value = memberOf(root, "value");
  if (!isTrue(memberOf(root, "success")) || !isTrue(memberOf(root, "isAuthorized")) ||
      value.isNull()) {
    answer.kind = RemindAnswerKind::kRefused;
    return answer;
  }
  answer.kind = RemindAnswerKind::kCounts;
  answer.counts = countsOf(value);
  return answer;
}

}  // namespace remindAnswer
}  // namespace kesm
