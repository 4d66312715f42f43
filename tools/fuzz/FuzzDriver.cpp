// Replay driver for the project's fuzz targets.
//
// Each target defines LLVMFuzzerTestOneInput(). Built with clang's -fsanitize=fuzzer
// the same source becomes a coverage-guided fuzzer; built against this driver it runs
// the seed corpus and then a bounded, deterministic series of mutations of it, so the
// targets run in every test pass (under the sanitizers in the sanitizer build).
//
// Usage: <target> [corpus-dir-or-file...]
// QUILLON_FUZZ_RUNS sets the number of mutated inputs (default 20000), QUILLON_FUZZ_SEED
// the seed of the mutations.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Input = std::vector<uint8_t>;

void addFile(const std::filesystem::path& path, std::vector<Input>& out) {
  std::ifstream in(path, std::ios::binary);
  out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Input mutate(const std::vector<Input>& corpus, std::mt19937_64& rng) {
  Input in = corpus[rng() % corpus.size()];
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 7) {
      case 0:  // flip a bit
        if (!in.empty()) {
          in[rng() % in.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        break;
      case 1:  // set a byte to an interesting value
        if (!in.empty()) {
          static const uint8_t kValues[] = {0x00, 0x01, 0x7F, 0x80, 0xBF, 0xC0, 0xED, 0xF4, 0xFF};
          in[rng() % in.size()] = kValues[rng() % sizeof(kValues)];
        }
        break;
      case 2:  // truncate
        if (!in.empty()) {
          in.resize(rng() % in.size());
        }
        break;
      case 3:  // insert random bytes
      {
        const size_t pos = in.empty() ? 0 : rng() % (in.size() + 1);
        const size_t n = 1 + rng() % 8;
        for (size_t k = 0; k < n; ++k) {
          in.insert(in.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<uint8_t>(rng()));
        }
        break;
      }
      case 4:  // erase a range
        if (!in.empty()) {
          const size_t pos = rng() % in.size();
          const size_t n = 1 + rng() % std::min<size_t>(16, in.size() - pos);
          in.erase(in.begin() + static_cast<std::ptrdiff_t>(pos),
                   in.begin() + static_cast<std::ptrdiff_t>(pos + n));
        }
        break;
      case 5:  // splice with another input
      {
        const Input& other = corpus[rng() % corpus.size()];
        if (!other.empty()) {
          const size_t from = rng() % other.size();
          const size_t pos = in.empty() ? 0 : rng() % (in.size() + 1);
          in.insert(in.begin() + static_cast<std::ptrdiff_t>(pos),
                    other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        }
        break;
      }
      default:  // duplicate a range, which grows repeated structures
        if (!in.empty() && in.size() < (1u << 20)) {
          const size_t pos = rng() % in.size();
          const size_t n = 1 + rng() % std::min<size_t>(64, in.size() - pos);
          Input piece(in.begin() + static_cast<std::ptrdiff_t>(pos),
                      in.begin() + static_cast<std::ptrdiff_t>(pos + n));
          in.insert(in.begin() + static_cast<std::ptrdiff_t>(pos), piece.begin(), piece.end());
        }
        break;
    }
  }
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Input> corpus;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        if (entry.is_regular_file()) {
          addFile(entry.path(), corpus);
        }
      }
    } else if (std::filesystem::exists(path)) {
      addFile(path, corpus);
    } else {
      std::fprintf(stderr, "fuzz: no such corpus: %s\n", argv[i]);
      return 2;
    }
  }
  if (corpus.empty()) {
    corpus.emplace_back();
  }

  for (const Input& in : corpus) {
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }

  const char* runsText = std::getenv("QUILLON_FUZZ_RUNS");
  const char* seedText = std::getenv("QUILLON_FUZZ_SEED");
  const long runs = runsText ? std::strtol(runsText, nullptr, 10) : 20000;
  std::mt19937_64 rng(seedText ? std::strtoull(seedText, nullptr, 10) : 0x5155494C4CULL);
  for (long i = 0; i < runs; ++i) {
    const Input in = mutate(corpus, rng);
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  std::printf("fuzz: %zu seed inputs and %ld mutations ran clean\n", corpus.size(), runs);
  return 0;
}
