// Replays a fuzz target's corpus in the ordinary build: every file (or every file of every
// folder) given on the command line is fed to the target once. Each input is read into a heap
// block of exactly its size, as libFuzzer does, so that AddressSanitizer reports a read of even
// one byte past the end (spare capacity of a growing buffer would hide it).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static bool RunOne(const std::filesystem::path& p) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(p, ec);
  std::ifstream in(p, std::ios::binary);
  if (ec || !in) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    return false;
  }
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.get()), static_cast<std::streamsize>(size))) {
    std::fprintf(stderr, "short read of %s\n", p.c_str());
    return false;
  }
  LLVMFuzzerTestOneInput(bytes.get(), size);
  return true;
}

int main(int argc, char** argv) {
  size_t n = 0;
  bool failed = false;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (auto& e : std::filesystem::recursive_directory_iterator(p)) {
        if (!e.is_regular_file()) continue;
        if (RunOne(e.path())) ++n; else failed = true;
      }
    } else if (std::filesystem::exists(p)) {
      if (RunOne(p)) ++n; else failed = true;
    }
  }
  std::printf("replayed %zu inputs\n", n);
  return n > 0 && !failed ? 0 : 1;
}
