// Reading one answer of the reminder-count service: the body as it came (untrusted bytes)
// to what the polling does with it.
//
//   RemindAnswer answer = remindAnswer::read(body);
//   if (answer.kind == RemindAnswerKind::kCounts) { ... answer.counts ... }
//
// kNotJson: the body is not JSON (or nests deeper than the reader's limit); the poll failed.
// kRefused: JSON, but "success" or "isAuthorized" is not the boolean true, or "value" is
//           absent or null (also when the document is not an object); the user is refused.
// kCounts:  the counts of "value". The nine field keys are always there (-10001 the
//           elements of "shortMessage"."newMessages", -10002 "replyCountToMe", -10003
//           "feedCountAtMe", -10004 "replyCountFollowedByMe", -10005
//           "feedCountFollowedByMe", -20001 "planCount", -20002 "workCount", -20003
//           "approveCount", -20004 "empCountOfNotInCircle"); the reminder types 3, 4, 9, 10,
//           14, 15, 22, 23 and 26 when an object element of "remindInfos" names them in
//           "value", with its "value1" as the count (a later element of a type wins). A
//           count that is absent or not an integer in range is 0; members of anything that
//           is not an object are absent; other types are ignored.
//
// Thread: any; no state.
#pragma once

#include <string>

#include "RemindPanel.h"

namespace kesm {

inline constexpr int kRemindKeyShortMessages = -10001;

enum class RemindAnswerKind { kNotJson, kRefused, kCounts };

struct RemindAnswer {
  RemindAnswerKind kind = RemindAnswerKind::kNotJson;
  RemindCounts counts;
};

namespace remindAnswer {

RemindAnswer read(const std::string& body);

}  // namespace remindAnswer
}  // namespace kesm
