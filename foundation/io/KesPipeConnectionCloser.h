// Closes a pipe's connection when the scope ends, on every way out of a query.
//
//   kes::KesPipeConnectionCloser closer(pipe);
//   if (!pipe.SendMessage(...)) return;   // the connection is closed here too
#pragma once

#include "KesAsyncNamedPipe.h"

namespace kes {

class KesPipeConnectionCloser {
 public:
  explicit KesPipeConnectionCloser(KesAsyncNamedPipe& pipe) : pipe_(pipe) {}
  ~KesPipeConnectionCloser() { pipe_.CloseConnection(); }
  KesPipeConnectionCloser(const KesPipeConnectionCloser&) = delete;
  KesPipeConnectionCloser& operator=(const KesPipeConnectionCloser&) = delete;

 private:
  KesAsyncNamedPipe& pipe_;
};

}  // namespace kes
