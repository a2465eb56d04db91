// The optimizer factory.
#include "usb/optimizer_factory.h"

#include <new>

#include "usb/isoch_optimizer.h"
#include "usb/mass_storage_optimizer.h"

// A device without an optimizer works on, only slower: no memory means none.
std::unique_ptr<IIsochOptimizer> CUsbOptimizerFactory::CreateIsochOptimizer(IUsbOptimizerHost* host,
                                                                            DWORD cachingMs,
                                                                            DWORD inStackMs) {
  // Only bad_alloc becomes a null result; any other exception from MakeIsochOptimizer passes
  // through to the caller.
  try {
    return MakeIsochOptimizer(host, cachingMs, inStackMs);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Follows the same rule as CreateIsochOptimizer: out of memory gives null, so the caller must test
// the pointer.
std::unique_ptr<IMassStorageOptimizer> CUsbOptimizerFactory::CreateMassStorageOptimizer(
    IUsbOptimizerHost* host) {
  try {
    return MakeMassStorageOptimizer(host);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::unique_ptr<IHidOptimizer> CUsbOptimizerFactory::CreateHidOptimizer(IUsbOptimizerHost* host) {
  // Calling an empty std::function throws bad_function_call, so the maker is tested before it is
  // used.
  return m_HidMaker ? m_HidMaker(host) : nullptr;
}
