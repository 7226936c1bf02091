// A loadable module that carries the power-state library linked whole, as
// the device-control module does; it reports its registries' keys.
#include "modules/devicecontrol/processorpower/factories.h"

namespace {
template <class F>
int keysOf(int* keys, int max) {
  if (F::Registry == nullptr) return -1;
  int n = 0;
  for (const auto& [key, factory] : *F::Registry)
    if (n < max) keys[n++] = key;
  return n;
}
}  // namespace

// product 0: P-state lists, 1: table lists, 2: transitioners. -1: no registry.
extern "C" __attribute__((visibility("default"))) int ppRegistryKeys(int product, int* keys, int max) {
  switch (product) {
    case 0: return keysOf<PStateListFactory>(keys, max);
    case 1: return keysOf<PStateTableListFactory>(keys, max);
    case 2: return keysOf<PStateTransitionerFactory>(keys, max);
    default: return -1;
  }
}
