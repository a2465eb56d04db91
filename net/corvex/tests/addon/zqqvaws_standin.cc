// A stand-in for the optional add-on module, for the loader's and the session pipe's tests:
// QvAwsInit hands out an interface object (its table of operations first, its 32-bit
// reference count at byte offset 8), QvAwsDeinit takes it back. GetBuffer fills the buffer
// with "S3:" followed by the object key, cut to the length asked for.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

struct Interface;
struct Ops {
  void (*Destroy)(Interface* self, int flags);
  void* Reserved1;
  int32_t (*GetBuffer)(Interface* self, void* buffer, uint32_t* length, const void* key);
};
struct Interface {
  const Ops* ops;
  uint32_t refs;
};
static_assert(offsetof(Interface, refs) == 8);

void Destroy(Interface* self, int) { self->refs = 0; }

int32_t GetBuffer(Interface*, void* buffer, uint32_t* length, const void* key) {
  if (!buffer || !length || !key) return 0;
  // The key is UTF-16 text as the proxy sent it, NUL-terminated by the caller.
  const char16_t* k = static_cast<const char16_t*>(key);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t n = 0;
  for (const char* p = "S3:"; *p && n < *length; ++p) out[n++] = static_cast<uint8_t>(*p);
  for (; *k && n < *length; ++k) out[n++] = static_cast<uint8_t>(*k);
  *length = n;
  return 1;
}

const Ops g_ops = {&Destroy, nullptr, &GetBuffer};
Interface g_interface = {&g_ops, 0};
int g_live = 0;

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t QvAwsInit(void** ppInterface) {
  if (!ppInterface) return 1;
  ++g_interface.refs;
  *ppInterface = &g_interface;
  ++g_live;
  return 0;
}

extern "C" __attribute__((visibility("default"))) void QvAwsDeinit(void* pInterface) {
  if (pInterface == &g_interface) --g_live;
}
