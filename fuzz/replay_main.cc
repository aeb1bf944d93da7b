// The main of a fuzz target outside the fuzz build: replays the target's kept inputs and a fixed
// set of pseudo-random ones, so that a target which no longer builds, or which traps on an input
// it once passed, fails as an ordinary test.
//
//   name_fuzz_replay fuzz/seeds/name_fuzz     // every file under the folders and files named
//
// Exit status 0 when every input ran; a target that finds a fault traps or aborts, as it does
// under libFuzzer. Nothing here is timed: the inputs are few and small.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Input = std::vector<uint8_t>;

Input read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void run(const Input& in) {
  // A null pointer for the empty input, as libFuzzer may pass; an exact-size copy otherwise, so
  // that the sanitizers see a read past the end.
  if (in.empty()) {
    LLVMFuzzerTestOneInput(nullptr, 0);
    return;
  }
  Input exact(in);
  LLVMFuzzerTestOneInput(exact.data(), exact.size());
}

// The kept files, in a fixed order so that a failure names the same file on every run.
std::vector<std::filesystem::path> files_under(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(p, ec)) {
      if (e.is_regular_file(ec)) out.push_back(e.path());
    }
  } else if (std::filesystem::is_regular_file(p, ec)) {
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Inputs a target without seeds still meets: every length up to a few hundred bytes, from a
// fixed generator, and each kept file with single bytes changed.
void run_generated(const std::vector<Input>& kept) {
  std::fprintf(stderr, "generated inputs\n");
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (size_t len = 0; len < 300; ++len) {
    Input in(len);
    for (auto& b : in) b = static_cast<uint8_t>(next());
    run(in);
  }
  for (const Input& k : kept) {
    for (int i = 0; i < 16 && !k.empty(); ++i) {
      Input in(k);
      in[next() % in.size()] ^= static_cast<uint8_t>(1u << (next() % 8));
      run(in);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<Input> kept;
  size_t files = 0;
  for (int i = 1; i < argc; ++i) {
    for (const auto& f : files_under(argv[i])) {
      std::fprintf(stderr, "%s\n", f.c_str());
      kept.push_back(read_file(f));
      run(kept.back());
      ++files;
    }
  }
  run_generated(kept);
  std::fprintf(stderr, "replayed %zu kept inputs\n", files);
  return 0;
}
