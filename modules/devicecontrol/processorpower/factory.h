#pragma once
// Per-family factories kept in one registry per product, keyed by the
// processor family. The registries are filled by static factory objects
// when the library's code is loaded and torn down when it is unloaded.
#include <map>
#include <memory>

#include "common/cpuid.h"

template <class Key, class Product, class Param>
class Factory {
 public:
  using RegistryMap = std::map<Key, Factory*>;

  virtual ~Factory() {
    // The first factory of the product to go takes the registry with it.
    delete Registry;
    Registry = nullptr;
  }
  virtual std::unique_ptr<Product> Create(Param& param) = 0;

  // The factory of `key`; null without a registry or for any other key.
  static Factory* Find(const Key& key) {
    if (Registry == nullptr) return nullptr;
    auto it = Registry->find(key);
    return it == Registry->end() ? nullptr : it->second;
  }

  // Constant-initialised, so registration during static initialisation of
  // any translation unit finds it already null.
  static inline RegistryMap* Registry = nullptr;

 protected:
  explicit Factory(const Key& key) {
    if (Registry == nullptr) Registry = new RegistryMap;
    (*Registry)[key] = this;
  }
};

template <class Product, class Param>
class FamilyFactory : public Factory<CPUFeatures::Family, Product, Param> {
 protected:
  explicit FamilyFactory(CPUFeatures::Family family) : Factory<CPUFeatures::Family, Product, Param>(family) {}
};
