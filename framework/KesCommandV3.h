// Commands and command results: what modules send to each other's publishers.
//
// A command carries a numeric identifier (unique within its publisher), a name (its payload
// type's name, for logs) and the key of the managed thread on which it must run (0: any
// thread). Its payload is a plain structure defined by the publisher's module, which also
// fixes the identifier, name and thread key as static members of the payload:
//
//   struct UICommandCheckUpdate {
//     static constexpr uint32_t kId = 1;
//     static constexpr const char16_t* kName = u"UICommandCheckUpdate";
//     static constexpr int kThreadKey = 1;
//   };
//   struct UICommandCheckUpdateResult { int code = 0; };
//
//   KesCommandV3<UICommandCheckUpdate> command;
//   auto result = Execute<UICommandCheckUpdateResult>(publisher, task, command);
//
// A command result is a runnable, so that a queued command's result can be sent back to the
// caller's thread and run there: derive from KesCommandResultV3<T> and override OnRunning()
// to be told when a queued command has finished.
//
// Ownership: a command or result passed to a synchronous execution stays the caller's; one
// passed for queued execution belongs to the framework from then on (see KesPublisherV3.h).

#pragma once

#include <cstdint>

#include "KesFrameworkExport.h"
#include "KesRunnable.h"
#include "KesString.h"

namespace kes {

class KES_FRAMEWORK_EXPORT KesCommandObjectV3 {
 public:
  KesCommandObjectV3(uint32_t id, const char16_t* name, int threadKey);
  KesCommandObjectV3(const KesCommandObjectV3& other);
  KesCommandObjectV3& operator=(const KesCommandObjectV3& other);
  virtual ~KesCommandObjectV3();

  // Empty unless a command describes its payload.
  virtual KesString CommandDescription() const;

  const KesString& CommandName() const { return name_; }
  uint32_t CommandId() const { return id_; }
  int ThreadKey() const { return threadKey_; }

 private:
  KesString name_;
  uint32_t id_;
  int threadKey_;
};

template <class TCommand>
class KesCommandV3 : public KesCommandObjectV3 {
 public:
  KesCommandV3() : KesCommandObjectV3(TCommand::kId, TCommand::kName, TCommand::kThreadKey) {}
  explicit KesCommandV3(const TCommand& payload) : KesCommandV3() { data = payload; }
  KesCommandV3(uint32_t id, const char16_t* name, int threadKey)
      : KesCommandObjectV3(id, name, threadKey) {}

  TCommand data{};
};

template <class TResult>
class KesCommandResultV3 : public KesRunnable {
 public:
  KesCommandResultV3() = default;
  KesCommandResultV3(const KesCommandResultV3& other) : KesRunnable(), data(other.data) {}
  KesCommandResultV3& operator=(const KesCommandResultV3& other) {
    data = other.data;
    return *this;
  }

  // Runs on the caller's thread after a queued command finished; nothing by default.
  void OnRunning() override {}

  TResult data{};
};

// The payload of commands that return nothing.
struct KesEmptyCommandResultV3 {};

}  // namespace kes
