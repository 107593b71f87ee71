// The entry point of a fuzz target in the regular test builds: runs the
// target once over every file named, and every file below every folder named
// (in path order); then over inputs made from them by a fixed pseudo-random
// sequence (bytes changed, cut, repeated), and over pseudo-random inputs, so
// that a target without seeds is run too. The same inputs every run. The
// sanitizers of the build stop the program at the first fault.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path path(argv[i]);
    if (fs::is_directory(path)) {
      for (const auto& entry : fs::recursive_directory_iterator(path))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else if (fs::is_regular_file(path)) {
      files.push_back(path);
    } else {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 2;
    }
  }
  std::sort(files.begin(), files.end());
  // Some targets print what they read (the dBase reader does); only the count matters here.
  std::fflush(stdout);
  if (!std::freopen("/dev/null", "w", stdout)) return 2;
  const auto run = [](const std::vector<std::uint8_t>& bytes) {
    const std::uint8_t none = 0;
    LLVMFuzzerTestOneInput(bytes.empty() ? &none : bytes.data(), bytes.size());
  };
  std::mt19937 random(20261212);
  const auto below = [&random](std::size_t bound) { return bound == 0 ? 0 : random() % bound; };
  constexpr int kChangesPerInput = 16;
  constexpr int kRandomInputs = 256;
  constexpr std::size_t kMaxLength = 12000;
  std::size_t made = 0;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    run(bytes);
    for (int k = 0; k < kChangesPerInput && !bytes.empty(); ++k, ++made) {
      std::vector<std::uint8_t> changed = bytes;
      switch (k % 4) {
        case 0:  // a few bytes changed
          for (int n = 1 + static_cast<int>(below(4)); n > 0; --n) changed[below(changed.size())] = random() & 0xFF;
          break;
        case 1:  // cut short
          changed.resize(below(changed.size()));
          break;
        case 2:  // a byte set to an edge value
          changed[below(changed.size())] = (random() & 1) ? 0xFF : 0x00;
          break;
        default:  // a piece repeated
          if (changed.size() < kMaxLength) {
            const std::size_t at = below(changed.size());
            const std::size_t length = std::min(changed.size() - at, kMaxLength - changed.size());
            changed.insert(changed.end(), bytes.begin() + at, bytes.begin() + at + length);
          }
      }
      run(changed);
    }
  }
  for (int k = 0; k < kRandomInputs; ++k, ++made) {
    std::vector<std::uint8_t> bytes(below(k < kRandomInputs / 2 ? 64 : 4096));
    for (std::uint8_t& b : bytes) b = random() & 0xFF;
    run(bytes);
  }
  std::fprintf(stderr, "%zu input(s) replayed, %zu more made\n", files.size(), made);
  return 0;
}
