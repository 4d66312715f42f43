#include "PlatformListenerLink.h"

#include <memory>
#include <utility>

#include <unistd.h>

#include "KesAsyncNamedPipe.h"
#include "KesFrameworkV3.h"
#include "KesLogger.h"
#include "KesSharedMessage.h"
#include "KesTask.h"
#include "KesTaskManager.h"
#include "KesTaskRunnable.h"
#include "KesThreadChecker.h"

namespace kesm {
namespace {

constexpr const char* kStartFunction = "EntryConfiguration::StartRunPushListener";
constexpr const char* kLoopFunction = "EntryConfiguration::LoopRunPushListenerAsync";
constexpr const char* kEntryFile = "EntryConfiguration";

// Drops whatever the service sends until the link breaks. The wait ends on the hang-up
// alone: the heartbeats neither wake the receive thread nor bring the task back to this
// thread; they are dropped in batches.
void loopRunPushListener(kes::KesTask& task,
                         const std::shared_ptr<kes::KesAsyncNamedPipe>& pipe,
                         const std::function<void()>& onBroken) {
  pipe->WaitForHangUp(task, kListenerDrainMs);
  KES_LOG_AS(kes::KesLogLevelWarn, kLoopFunction, kEntryFile).message =
      u"Should Exit Because Platform Listener Closed.";
  pipe->CloseConnection();
  if (onBroken) {
    onBroken();
  } else {
    kes::globalFrameworkV3()->QueueAppExit();
  }
}

}  // namespace

int startPlatformListenerLink(kes::KesTask& task, std::function<void()> onBroken, int threadKey) {
  // The pipe belongs to the thread that makes it, and its reading task is queued there.
  [[maybe_unused]] kes::KesThreadChecker onLinkThread(threadKey);
  KES_DCHECK_CALLED_ON_VALID_THREAD(onLinkThread);
  auto pipe = std::make_shared<kes::KesAsyncNamedPipe>();
  const kes::KesAsyncNamedPipe::ClientResult connected =
      pipe->ConnectAsClient(task, kPlatformPipeName, kPlatformConnectWaitMs);
  if (connected == kes::KesAsyncNamedPipe::ClientResultBusy) {
    KES_LOG_AS(kes::KesLogLevelError, kStartFunction, kEntryFile).message =
        u"KSDP_LISTEN_START Connect Server Busy";
    return 0;
  }
  if (connected != kes::KesAsyncNamedPipe::ClientResultConnected) {
    KES_LOG_AS(kes::KesLogLevelError, kStartFunction, kEntryFile).message =
        u"KSDP_LISTEN_START Connect Server Not Found";
    return 0;
  }

  kes::KesSharedMessage start(kKsdpListenStart, kes::SharedMessageTypePlain);
  start.SetWParam(static_cast<uint32_t>(getpid()));
  if (!pipe->SendSharedMessage(start)) {
    KES_LOG_AS(kes::KesLogLevelError, kStartFunction, kEntryFile).message =
        u"KSDP_LISTEN_START Send Error";
    pipe->CloseConnection();
    return 0;
  }
  kes::KesSharedMessage reply;
  if (!pipe->ReceiveSharedMessage(task, reply) || reply.GetMethod() != kKsdpListenStarted) {
    pipe->CloseConnection();
    return 0;
  }

  kes::KesTaskManager::QueueTaskRunnable(
      threadKey, new kes::KesTaskFunctionalRunnable(
                     [pipe, onBroken = std::move(onBroken)](kes::KesTask& loopTask) {
                       loopRunPushListener(loopTask, pipe, onBroken);
                     }));
  return 1;
}

}  // namespace kesm
