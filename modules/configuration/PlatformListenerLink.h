// The client's end of the platform service's listener link.
//
// Once the start-up check has passed, the client keeps one pipe connection to the platform
// service ("QuilPlatform") open for as long as it runs. It announces itself with
// KSDP_LISTEN_START carrying its own process id (the service accepts no other id), waits
// for KSDP_LISTEN_STARTED and then waits for the connection to end: the service sends a
// heartbeat every three seconds, and the link drops the queued ones every
// kListenerDrainMs instead of waking for each. When the connection ends (the service
// stopped or crashed) the link logs the exit line at once and calls its |onBroken|, which
// in the program asks the framework to exit.
//
//   // inside a task on thread 2 ("KesIO")
//   if (startPlatformListenerLink(task)) { ... the link waits on thread 2's task from now on }
//
// A link that could not be opened is not retried: the client runs without it.
//
// Thread: startPlatformListenerLink inside a task on managed thread |threadKey| (2 in the
// program); the reading task is queued on the same thread and keeps the pipe alive. The
// connection wait, the reads and the wait for the hang-up block only the pipe's receive
// thread.
#pragma once

#include <cstdint>
#include <functional>

namespace kes {
class KesTask;
}

namespace kesm {

inline constexpr const char16_t* kPlatformPipeName = u"QuilPlatform";
inline constexpr uint32_t kPlatformConnectWaitMs = 3000;
inline constexpr int kListenerThreadKey = 2;
// How often the queued heartbeats are dropped: ten of them, far below what fills the
// connection's queue (the service closes a link whose queue is full).
inline constexpr uint32_t kListenerDrainMs = 30000;

// The platform pipe's listener methods.
inline constexpr uint8_t kKsdpListenStart = 129;
inline constexpr uint8_t kKsdpListenStarted = 130;

// 1 when the link is open and its reading task queued, else 0 (logged, except a refused
// answer). |onBroken| runs on |threadKey| once the link breaks; by default it asks the
// framework to exit.
int startPlatformListenerLink(kes::KesTask& task,
                              std::function<void()> onBroken = {},
                              int threadKey = kListenerThreadKey);

}  // namespace kesm
