// Fuzz target for reading a reminder-count answer. Whatever the body, reading returns (no
// exception, no crash); counts carry the nine field keys and only listed reminder types; and
// a body that reads as counts reads the same once more (no hidden state).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "RemindAnswer.h"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool allowedKey(int key) {
  switch (key) {
    case -10001:
    case -10002:
    case -10003:
    case -10004:
    case -10005:
    case -20001:
    case -20002:
    case -20003:
    case -20004:
    case 3:
    case 4:
    case 9:
    case 10:
    case 14:
    case 15:
    case 22:
    case 23:
    case 26:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const kesm::RemindAnswer answer = kesm::remindAnswer::read(body);
  if (answer.kind != kesm::RemindAnswerKind::kCounts) {
    check(answer.counts.empty());
    return 0;
  }
  for (int key : {-10001, -10002, -10003, -10004, -10005, -20001, -20002, -20003, -20004}) {
    check(answer.counts.count(key) == 1);
  }
  for (const auto& [key, count] : answer.counts) {
    check(allowedKey(key));
  }
  check(answer.counts.at(-10001) >= 0);
  const kesm::RemindAnswer again = kesm::remindAnswer::read(body);
  check(again.kind == answer.kind && again.counts == answer.counts);
  return 0;
}
