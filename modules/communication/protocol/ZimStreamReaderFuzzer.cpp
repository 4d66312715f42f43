// Fuzz target for the push protocol's stream reader.
//
// Input: one byte n (taken modulo 16), n bytes of chunk sizes, then the stream. The
// stream is read once in one arrival and once in chunks of the given sizes, used in
// turn (a size byte b below 128 is b bytes, so 0 is an empty arrival; from 128 on it
// is (b - 127) * 512 bytes). Both readings must agree: the same messages, in order,
// or both an invalid stream. Every message must serialize to bytes that read back as
// an equal message, and the bytes of the complete messages plus the pending ones must
// account for the whole stream.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ZimMessage.h"
#include "ZimStreamReader.h"

namespace {

using Messages = std::vector<std::shared_ptr<kes::ZimMessage>>;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

size_t chunkSize(uint8_t b) {
  return b < 128 ? b : static_cast<size_t>(b - 127) * 512;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kes;
  if (size == 0) {
    return 0;
  }
  const size_t sizeCount = std::min<size_t>(data[0] % 16, size - 1);
  const uint8_t* sizes = data + 1;
  const uint8_t* stream = sizes + sizeCount;
  const size_t streamSize = size - 1 - sizeCount;

  ZimStreamReader whole;
  Messages wholeMessages;
  const bool wholeValid = whole.Append(stream, streamSize, wholeMessages);
  check(wholeValid != whole.IsInvalid());
  check(wholeValid || wholeMessages.empty());

  ZimStreamReader chunked;
  Messages chunkedMessages;
  Messages arrived;
  bool chunkedValid = true;
  size_t offset = 0;
  for (size_t turn = 0; chunkedValid && offset < streamSize; ++turn) {
    size_t n = sizeCount > 0 ? chunkSize(sizes[turn % sizeCount]) : streamSize;
    if (turn >= sizeCount && n == 0 && turn % sizeCount == sizeCount - 1) {
      // Every size may be 0: make progress once a whole round brought nothing.
      n = 1;
    }
    n = std::min(n, streamSize - offset);
    chunkedValid = chunked.Append(stream + offset, n, arrived);
    offset += n;
    check(chunkedValid || arrived.empty());
    chunkedMessages.insert(chunkedMessages.end(), arrived.begin(), arrived.end());
  }
  check(chunkedValid == wholeValid);
  if (!wholeValid) {
    // Once invalid, a reader refuses everything.
    check(!whole.Append(stream, streamSize, arrived) && arrived.empty());
    return 0;
  }

  check(chunkedMessages.size() == wholeMessages.size());
  std::vector<ZimMessage::HeaderRef> keptHeaders;
  std::vector<std::shared_ptr<ZimResponse>> keptResponses;
  check(chunked.GetPendingSize() == whole.GetPendingSize());
  size_t accounted = whole.GetPendingSize();
  for (size_t i = 0; i < wholeMessages.size(); ++i) {
    const ZimMessage& message = *wholeMessages[i];
    check(message.Equals(*chunkedMessages[i]));
    check(message.IsResponse() == ((message.Type() & kZimResponseBit) != 0));
    check(message.Headers().size() + message.Bodies().size() <= kZimMaxMessageItems);

    const KesBuffer bytes = message.Serialize();
    check(bytes.Size() == message.GetSerializedSize());
    check(bytes.Size() <= kZimMaxMessageSize);
    accounted += bytes.Size();

    ZimStreamReader again;
    Messages back;
    check(again.Append(bytes.GetByteBuffer(), bytes.Size(), back));
    check(back.size() == 1 && back[0]->Equals(message));
    check(again.GetPendingSize() == 0);
    check(back[0]->GetKey() == message.GetKey());
    check(back[0]->Describe() == message.Describe());
    (void)message.GetFirstBodyString();

    // A response shares the message's name and sequence headers.
    auto response = ZimResponse::Create(kZimTypeAccepted, message);
    check(response->GetKey() == message.GetKey());
    if (!message.Headers().empty()) {
      keptHeaders.push_back(message.FindHeader(message.Headers().front()->Key()));
      check(keptHeaders.back().get() == message.Headers().front());
    }
    keptResponses.push_back(std::move(response));
  }
  check(accounted == streamSize);

  // Shared items outlive the messages they arrived in.
  wholeMessages.clear();
  chunkedMessages.clear();
  arrived.clear();
  for (const auto& header : keptHeaders) {
    (void)header->Describe();
  }
  for (const auto& response : keptResponses) {
    (void)response->Serialize();
  }
  return 0;
}
