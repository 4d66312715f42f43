// Push protocol stream reader benchmarks, each beside its baseline in the same run:
//   the reader's throughput on a stream of messages with 4 KiB bodies, fed in 64 KiB
//   arrivals as the receiving thread gets them, against memcpy of the same bytes in the
//   same pieces (goal: at least half of memcpy's throughput);
//   the cost per message on a stream of 64-byte messages (reported in ns and
//   messages per second), with the cost of writing such a message beside it.
// After Google Benchmark's table the program prints the ratio and whether it meets its
// goal, and the per-message figures, all from the benchmarks' CPU time.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "KesBenchRatio.h"
#include "ZimMessage.h"
#include "ZimStreamReader.h"

namespace {

constexpr size_t kArrival = 64 * 1024;

// |count| notifications, each with a sequence header and one binary body of |bodySize|.
std::vector<uint8_t> makeStream(size_t count, size_t bodySize, uint8_t bodyType) {
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < count; ++i) {
    auto request = kes::ZimRequest::Create(kes::kZimTypeNotification, 1000 + i);
    kes::KesBuffer value(static_cast<unsigned>(bodySize));
    for (size_t k = 0; k < bodySize; ++k) {
      value.GetByteBuffer()[k] = static_cast<unsigned char>('a' + (i + k) % 26);
    }
    if (!request->AddBody(kes::ZimBody::Create(bodyType, value.GetByteBuffer(), bodySize))) {
      std::abort();
    }
    const kes::KesBuffer bytes = request->Serialize();
    stream.insert(stream.end(), bytes.GetByteBuffer(), bytes.GetByteBuffer() + bytes.Size());
  }
  return stream;
}

// 256 messages of 4 KiB bodies: about 1 MiB.
const std::vector<uint8_t>& largeStream() {
  static const std::vector<uint8_t> stream = makeStream(256, 4096, kes::kZimBodyBinary);
  return stream;
}

// 16 384 messages of 64 bytes: 4 start and type, 4 sequence, 3 + 52 text body, 1 end.
constexpr size_t kSmallCount = 16384;
const std::vector<uint8_t>& smallStream() {
  static const std::vector<uint8_t> stream = makeStream(kSmallCount, 52, kes::kZimBodyText);
  return stream;
}

size_t readAll(kes::ZimStreamReader& reader,
               const std::vector<uint8_t>& stream,
               std::vector<std::shared_ptr<kes::ZimMessage>>& messages) {
  size_t count = 0;
  for (size_t offset = 0; offset < stream.size(); offset += kArrival) {
    const size_t n = std::min(kArrival, stream.size() - offset);
    if (!reader.Append(stream.data() + offset, n, messages)) {
      std::abort();
    }
    count += messages.size();
  }
  return count;
}

void BM_ZimReader4KiB(benchmark::State& state) {
  const std::vector<uint8_t>& stream = largeStream();
  kes::ZimStreamReader reader;
  std::vector<std::shared_ptr<kes::ZimMessage>> messages;
  for (auto _ : state) {
    benchmark::DoNotOptimize(readAll(reader, stream, messages));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ZimReader4KiB);

void BM_Memcpy4KiB(benchmark::State& state) {
  const std::vector<uint8_t>& stream = largeStream();
  std::vector<uint8_t> copy(stream.size());
  for (auto _ : state) {
    for (size_t offset = 0; offset < stream.size(); offset += kArrival) {
      const size_t n = std::min(kArrival, stream.size() - offset);
      std::memcpy(copy.data() + offset, stream.data() + offset, n);
    }
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_Memcpy4KiB);

void BM_ZimReader64Byte(benchmark::State& state) {
  const std::vector<uint8_t>& stream = smallStream();
  if (stream.size() != kSmallCount * 64) {
    state.SkipWithError("the small messages are not 64 bytes");
    return;
  }
  kes::ZimStreamReader reader;
  std::vector<std::shared_ptr<kes::ZimMessage>> messages;
  for (auto _ : state) {
    benchmark::DoNotOptimize(readAll(reader, stream, messages));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSmallCount));
}
BENCHMARK(BM_ZimReader64Byte);

void BM_ZimWrite64Byte(benchmark::State& state) {
  int64_t sequence = 0;
  const kes::KesString text(u"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz");
  for (auto _ : state) {
    auto request = kes::ZimRequest::Create(kes::kZimTypeNotification, 1000 + (++sequence & 1023));
    if (!request->AddTextBody(text)) {
      std::abort();
    }
    const kes::KesBuffer bytes = request->Serialize();
    benchmark::DoNotOptimize(bytes.GetByteBuffer());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ZimWrite64Byte);

// CPU time: the machines that run this are shared, and the reader neither sleeps nor
// waits, so its CPU time is its cost.
void printPerMessage(const kes::bench::RatioReporter& reporter,
                     const char* what,
                     const char* name,
                     double messages) {
  const double nanoseconds = reporter.Time(name, true) / messages;
  if (nanoseconds <= 0) {
    std::printf("%-56s (not measured)\n", what);
    return;
  }
  std::printf("%-56s %7.1f ns, %.3g messages/s\n", what, nanoseconds, 1e9 / nanoseconds);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kes::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintThroughputRatio("reader throughput / memcpy, 4 KiB bodies", "BM_ZimReader4KiB",
                                "BM_Memcpy4KiB", 0.5, true);
  printPerMessage(reporter, "reader, per 64-byte message", "BM_ZimReader64Byte", kSmallCount);
  printPerMessage(reporter, "writer, per 64-byte message", "BM_ZimWrite64Byte", 1);
  benchmark::Shutdown();
  return 0;
}
