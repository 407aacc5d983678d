// Replays the corpus files named on the command line, then feeds a fixed,
// seeded series of mutations of them (or of random bytes when there is no
// corpus) to the target. Deterministic, so a failure reproduces.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Defined by the fuzz target linked with this driver, under the entry point name libFuzzer uses.
// Its return value is ignored here, so a target reports a failure only by ending the process.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

// An empty file still adds an entry, so the target also gets a zero-length input.
void add_file(std::vector<Bytes>& corpus, const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies a random corpus entry, or starts empty without a corpus, then applies 1 to 8 random
// edits. Edits that need existing bytes do nothing on an empty buffer. Adding or removing one
// rng() draw shifts all later ones, so the same seed then gives other inputs.
Bytes mutate(const std::vector<Bytes>& corpus, std::mt19937_64& rng, std::size_t max_len) {
  Bytes out;
  if (!corpus.empty()) out = corpus[rng() % corpus.size()];
  const int steps = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 6) {
      case 0:  // flip a bit
        if (!out.empty()) out[rng() % out.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // set a byte, often to a structural one
        if (!out.empty()) {
          // The array's size, less one for the closing NUL, is used rather than strlen, which
          // would stop at the embedded \x00 and never pick it or \xff.
          static const char special[] = "ield:0123456789-{}[]\",:\\ \x00\xff";
          out[rng() % out.size()] = (rng() & 1) ? static_cast<std::uint8_t>(rng())
                                                : static_cast<std::uint8_t>(special[rng() % (sizeof special - 1)]);
        }
        break;
      case 2: {  // insert random bytes
        // The +1 allows an insert at the very end.
        std::size_t at = out.empty() ? 0 : rng() % (out.size() + 1);
        std::size_t n = 1 + rng() % 16;
        for (std::size_t k = 0; k < n; ++k) out.insert(out.begin() + static_cast<long>(at), static_cast<std::uint8_t>(rng()));
        break;
      }
      case 3:  // erase a run
        if (!out.empty()) {
          std::size_t at = rng() % out.size();
          // Keeps the run inside the buffer: with 10 bytes and at = 7, n is 1 to 3.
          std::size_t n = 1 + rng() % std::min<std::size_t>(16, out.size() - at);
          out.erase(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + n));
        }
        break;
      case 4:  // duplicate a run
        if (!out.empty() && out.size() < max_len) {
          std::size_t at = rng() % out.size();
          std::size_t n = 1 + rng() % std::min<std::size_t>(64, out.size() - at);
          // Copied out first, since vector::insert may not take a range from the vector itself.
          Bytes run(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + n));
          out.insert(out.begin() + static_cast<long>(rng() % (out.size() + 1)), run.begin(), run.end());
        }
        break;
      case 5:  // splice in part of another input
        // With a single input there is no other one to splice from. With more, the draw may still
        // hit the entry `out` began as.
        if (corpus.size() > 1) {
          const Bytes& other = corpus[rng() % corpus.size()];
          if (!other.empty()) {
            std::size_t from = rng() % other.size();
            std::size_t at = out.empty() ? 0 : rng() % (out.size() + 1);
            out.insert(out.begin() + static_cast<long>(at), other.begin() + static_cast<long>(from), other.end());
          }
        }
        break;
    }
  }
  // Cut once after all steps, so a buffer may pass max_len in between.
  if (out.size() > max_len) out.resize(max_len);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 10000;
  std::size_t max_len = 4096;
  std::uint64_t seed = 1;
  std::vector<Bytes> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // rfind with position 0 matches only at the start, so it is a prefix test; the 7 below skips
    // "--runs=".
    if (arg.rfind("--runs=", 0) == 0) {
      runs = std::strtol(arg.c_str() + 7, nullptr, 10);
    } else if (arg.rfind("--max-len=", 0) == 0) {
      max_len = std::strtoul(arg.c_str() + 10, nullptr, 10);
    } else if (arg.rfind("--seed=", 0) == 0) {
      seed = std::strtoull(arg.c_str() + 7, nullptr, 10);
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& e : std::filesystem::directory_iterator(arg))
        if (e.is_regular_file()) add_file(corpus, e.path());
    } else if (std::filesystem::is_regular_file(arg)) {
      add_file(corpus, arg);
    }
  }
  // The corpus goes in unchanged first, not cut to max_len.
  for (const Bytes& b : corpus) LLVMFuzzerTestOneInput(b.data(), b.size());
  // One generator serves all runs, so a given mutation depends on the ones before it as well as on
  // the seed.
  std::mt19937_64 rng(seed);
  for (long i = 0; i < runs; ++i) {
    Bytes b = mutate(corpus, rng, max_len);
    LLVMFuzzerTestOneInput(b.data(), b.size());
  }
  std::printf("fuzz driver: %zu corpus inputs, %ld mutated inputs, no crash\n", corpus.size(), runs);
  return 0;
}
