// QuillonShowUpChannel: how a second copy of the program asks the running one to come
// forward.
//
// The running copy (which holds the single-instance lock) listens on the datagram socket
// "QuillonShowUp" in its private working folder; a second copy sends it the datagram
// "ShowUp" before it shows its own message and ends. Only datagrams of the same user count
// (the sender's credentials travel with each datagram); anything else is dropped. The
// socket is made by the lock's holder only, so replacing a stale socket file is safe.
//
//   QuillonShowUpChannel channel;
//   channel.Listen(workFolder, [] { ... bring the program forward ... });   // first copy
//   QuillonShowUpChannel::RequestShowUp(workFolder);                        // second copy
//
// Thread: Listen, Close and the callback on the UI thread (the socket is watched from Qt's
// event loop); RequestShowUp on any thread, it never waits.

#pragma once

#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <string>

namespace quillon {

inline constexpr const char* kQuillonShowUpSocket = "QuillonShowUp";

class QuillonShowUpChannel {
 public:
  QuillonShowUpChannel() = default;
  QuillonShowUpChannel(const QuillonShowUpChannel&) = delete;
  QuillonShowUpChannel& operator=(const QuillonShowUpChannel&) = delete;
  ~QuillonShowUpChannel();

  // Binds the socket in |folder| and calls |onShowUp| for every request; false (with
  // Error()) when the socket cannot be made.
  bool Listen(const std::string& folder, std::function<void()> onShowUp);
  // Stops listening and removes the socket file.
  void Close();
  const std::string& Error() const { return error_; }

  // Sends one request to the copy listening in |folder|; false (with |error|) when none
  // listens there.
  static bool RequestShowUp(const std::string& folder, std::string& error);

 private:
  void ReadRequests();

  int fd_ = -1;
  std::string path_;
  std::string error_;
  std::function<void()> onShowUp_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace quillon
