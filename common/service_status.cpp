#include "common/service_status.h"

#include "platform/core/registry.h"

bool GetServiceStatusRegisteryCode(std::uint32_t* value) {
  if (value == nullptr) return false;
  // The registry has one view here, so the 64-bit and 32-bit reads are one read.
  plat::reg::Type type = plat::reg::Type::None;
  std::uint32_t data = 0;
  std::uint32_t size = sizeof data;
  const plat::ErrorCode rc = plat::reg::queryValue(plat::reg::Hive::Machine, u"SOFTWARE\\ORV\\TamrelUtility2",
                                                   u"ServiceStatus", &type, &data, &size);
  if (rc != plat::kErrorSuccess || type != plat::reg::Type::Dword || size != sizeof data) return false;
  *value = data;
  return true;
}
