#include "common/service_helpers.h"

#include "platform/core/errors.h"
#include "platform/service/service_control.h"

namespace {

// -1/-2 for the manager and the service; a service deleted while it still
// runs opens (its start or stop then fails with its own code).
int openEngineService() {
  if (plat::ErrorCode e = plat::svc::openServiceManager(); e != plat::kErrorSuccess) {
    plat::setLastError(e);
    return -1;
  }
  plat::ErrorCode e = plat::svc::openService(kEngineServiceName);
  if (e != plat::kErrorSuccess && e != plat::kErrorServiceMarkedForDelete) {
    plat::setLastError(e);
    return -2;
  }
  return 0;
}

}  // namespace

int StartEngineService() {
  if (int r = openEngineService(); r != 0) return r;
  plat::ErrorCode e =
      plat::svc::startService(kEngineServiceName, {std::u16string(kEngineServiceName), u"-start"});
  if (e != plat::kErrorSuccess) {
    plat::setLastError(e);
    return -3;
  }
  plat::setLastError(plat::kErrorSuccess);
  return 0;
}

int StopEngineService() {
  if (int r = openEngineService(); r != 0) return r;
  plat::ErrorCode e = plat::svc::controlService(kEngineServiceName, plat::svc::kControlStop);
  if (e != plat::kErrorSuccess) {
    plat::setLastError(e);
    return -3;
  }
  plat::setLastError(plat::kErrorSuccess);
  return 0;
}
