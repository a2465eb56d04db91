// A stand-in for the optional add-on module, for the loader's tests: QvAwsInit hands out an
// interface pointer, QvAwsDeinit takes it back.
#include <cstdint>

namespace {
int g_interface = 42;
int g_live = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t QvAwsInit(void** ppInterface) {
  if (!ppInterface) return 1;
  *ppInterface = &g_interface;
  ++g_live;
  return 0;
}

extern "C" __attribute__((visibility("default"))) void QvAwsDeinit(void* pInterface) {
  if (pInterface == &g_interface) --g_live;
}
