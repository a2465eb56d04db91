// The optimizer factory a shared device asks when a client attaches: isochronous streams of
// audio interfaces and bulk-only mass storage. Interrupt caching is made by the maker given
// to the constructor; without one the device gets none.
#pragma once

#include <functional>
#include <memory>

#include "usb/usb_optimizer.h"

class CUsbOptimizerFactory : public IUsbOptimizerFactory {
 public:
  using HidMaker = std::function<std::unique_ptr<IHidOptimizer>(IUsbOptimizerHost*)>;
  explicit CUsbOptimizerFactory(HidMaker hidMaker = nullptr) : m_HidMaker(std::move(hidMaker)) {}

  std::unique_ptr<IIsochOptimizer> CreateIsochOptimizer(IUsbOptimizerHost* host, DWORD cachingMs,
                                                        DWORD inStackMs) override;
  std::unique_ptr<IMassStorageOptimizer> CreateMassStorageOptimizer(
      IUsbOptimizerHost* host) override;
  std::unique_ptr<IHidOptimizer> CreateHidOptimizer(IUsbOptimizerHost* host) override;

 private:
  HidMaker m_HidMaker;
};
