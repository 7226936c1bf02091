/*
 * Keeps one error code per thread, so threads cannot overwrite each other's.
 */
#include "platform/core/errors.h"

namespace plat {

namespace {
thread_local ErrorCode tLastError = kErrorSuccess;
}

ErrorCode lastError() { return tLastError; }
void setLastError(ErrorCode code) { tLastError = code; }

}  // namespace plat
