// Protected secrets read back from a file or the registry: the input's first byte picks the
// purpose and the form (bit 2: the text form of the settings file), the rest is the stored
// bytes. Opening must refuse what it did not seal without reading out of bounds; sealing the
// input and opening it again must give it back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/common/fuzz_root.h"
#include "service/secret_protect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kvfuzz::FuzzRoot root;  // the machine key lives under it; removed at exit
  if (size < 1) return 0;
  const std::string_view purposes[] = {secretprotect::kPurposeServerPassword,
                                       secretprotect::kPurposeDevicePass,
                                       secretprotect::kPurposeCallbackPassword};
  const std::string_view purpose = purposes[(data[0] & 3) % 3];
  // The stored bytes in a block of their own, so a read past them is caught.
  std::vector<uint8_t> stored(data + 1, data + size);
  std::vector<uint8_t> out;
  if (data[0] & 4) {
    std::string text(stored.begin(), stored.end());
    secretprotect::IsSealedText(text);
    if (secretprotect::OpenText(purpose, text, &out)) abort();  // nobody sealed it
  } else {
    secretprotect::LooksSealed(stored.data(), stored.size());
    if (secretprotect::Open(purpose, stored.data(), stored.size(), &out)) abort();
  }
  std::string text;
  if (!secretprotect::SealToText(purpose, stored.data(), stored.size(), &text)) return 0;
  if (!secretprotect::IsSealedText(text) || !secretprotect::OpenText(purpose, text, &out) ||
      out != stored)
    abort();
  return 0;
}
