// The device setup contract (pal/testing/device_setup_contract.h) against the simulated
// world, with one loopback device on the root hub to unplug and plug again.
#include "drivers/sim/tests/world_setup_subject.h"

namespace kvtest {
INSTANTIATE_TYPED_TEST_SUITE_P(SimulatedWorld, DeviceSetupContract, simtest::WorldSetupSubject);
}  // namespace kvtest
