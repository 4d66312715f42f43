// QuillonNotification (stand-in): asks the platform service for the detail of the
// notification named by its argument and writes what it got to the file named by
// QUILLON_NOTIFICATION_OUTPUT: its id on the first line, the reply's method on the second,
// then the reply's first text.
// The notification window of the client takes its place in a full installation.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "KesAsyncNamedPipe.h"
#include "KesDumpFolder.h"
#include "KesSharedMessage.h"
#include "KesTask.h"
#include "KesTaskManager.h"
#include "KesTaskRunnable.h"

int main(int argc, char** argv) {
  kes::debug::monitorCrashesInStateFolder(u"NT");
  const char* output = getenv("QUILLON_NOTIFICATION_OUTPUT");
  if (argc < 2 || output == nullptr) {
    fprintf(stderr, "usage: QUILLON_NOTIFICATION_OUTPUT=file QuillonNotification <id>\n");
    return 2;
  }
  kes::KesTaskManager::GlobalInitManager();
  kes::KesTaskManager::StartTaskThread(2, "KesIO");
  std::promise<std::string> done;
  const std::string id = argv[1];
  kes::KesTaskManager::QueueTaskRunnable(
      2, new kes::KesTaskFunctionalRunnable([&done, &id](kes::KesTask& task) {
        kes::KesAsyncNamedPipe pipe;
        if (pipe.ConnectAsClient(task, u"QuilPlatform", 5000) !=
            kes::KesAsyncNamedPipe::ClientResultConnected) {
          done.set_value("connect failed\n");
          return;
        }
        kes::KesSharedMessage request(97, kes::SharedMessageTypeTexts);
        kes::KesString text(id.c_str(), kes::KesStringEncodingUTF8);
        request.AppendText(text.GetString());
        kes::KesSharedMessage reply;
        if (!pipe.SendSharedMessage(request) || !pipe.ReceiveSharedMessage(task, reply)) {
          pipe.CloseConnection();
          done.set_value("receive failed\n");
          return;
        }
        pipe.CloseConnection();
        std::string result = id + "\n" + std::to_string(reply.GetMethod()) + "\n";
        if (reply.CountOfTexts() > 0) {
          kes::KesString detail = reply.GetText(0);
          result += detail.UTF8String();
        }
        done.set_value(result);
      }));
  const std::string result = done.get_future().get();
  kes::KesTaskManager::StopTaskThread(2, kes::kKesInfinite);
  // Written beside the target and renamed, so that a reader sees all or nothing.
  const std::string part = std::string(output) + ".part";
  FILE* file = fopen(part.c_str(), "wb");
  if (file == nullptr) {
    return 1;
  }
  const bool written = fwrite(result.data(), 1, result.size(), file) == result.size();
  if (fclose(file) != 0 || !written || rename(part.c_str(), output) != 0) {
    return 1;
  }
  return 0;
}
