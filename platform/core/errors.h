#pragma once
// Numeric system error codes, as the programs branch on and log them.
// Every facility of the platform layer reports failures with these.
#include <cstdint>

namespace plat {

using ErrorCode = std::uint32_t;

inline constexpr ErrorCode kErrorSuccess = 0;
inline constexpr ErrorCode kErrorInvalidFunction = 1;
inline constexpr ErrorCode kErrorFileNotFound = 2;
inline constexpr ErrorCode kErrorPathNotFound = 3;
inline constexpr ErrorCode kErrorAccessDenied = 5;
inline constexpr ErrorCode kErrorInvalidHandle = 6;
inline constexpr ErrorCode kErrorNotEnoughMemory = 8;
inline constexpr ErrorCode kErrorInvalidData = 13;
inline constexpr ErrorCode kErrorOutOfMemory = 14;
inline constexpr ErrorCode kErrorNotReady = 21;
inline constexpr ErrorCode kErrorGenFailure = 31;
inline constexpr ErrorCode kErrorNotSupported = 50;
inline constexpr ErrorCode kErrorFileExists = 80;
inline constexpr ErrorCode kErrorInvalidParameter = 87;
inline constexpr ErrorCode kErrorBrokenPipe = 109;
inline constexpr ErrorCode kErrorInsufficientBuffer = 122;
inline constexpr ErrorCode kErrorInvalidName = 123;
inline constexpr ErrorCode kErrorAlreadyExists = 183;
inline constexpr ErrorCode kErrorMoreData = 234;
inline constexpr ErrorCode kErrorWaitTimeout = 258;
inline constexpr ErrorCode kErrorNoMoreItems = 259;
inline constexpr ErrorCode kErrorNotOwner = 288;
inline constexpr ErrorCode kErrorTimeout = 1460;

// Service control.
inline constexpr ErrorCode kErrorDependentServicesRunning = 1051;
inline constexpr ErrorCode kErrorInvalidServiceControl = 1052;
inline constexpr ErrorCode kErrorServiceRequestTimeout = 1053;
inline constexpr ErrorCode kErrorServiceNoThread = 1054;
inline constexpr ErrorCode kErrorServiceDatabaseLocked = 1055;
inline constexpr ErrorCode kErrorServiceAlreadyRunning = 1056;
inline constexpr ErrorCode kErrorServiceDisabled = 1058;
inline constexpr ErrorCode kErrorServiceDoesNotExist = 1060;
inline constexpr ErrorCode kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr ErrorCode kErrorServiceNotActive = 1062;
inline constexpr ErrorCode kErrorFailedServiceControllerConnect = 1063;
inline constexpr ErrorCode kErrorServiceDependencyFail = 1068;
inline constexpr ErrorCode kErrorServiceMarkedForDelete = 1072;
inline constexpr ErrorCode kErrorServiceExists = 1073;
inline constexpr ErrorCode kErrorServiceSpecificError = 1066;

// Registry.
inline constexpr ErrorCode kErrorBadPathname = 161;
inline constexpr ErrorCode kErrorKeyDeleted = 1018;
inline constexpr ErrorCode kErrorBadRegistryKey = 1010;  // stands for "key could not be opened"

// RPC run time.
inline constexpr ErrorCode kRpcInvalidBinding = 1702;
inline constexpr ErrorCode kRpcServerUnavailable = 1722;
inline constexpr ErrorCode kRpcServerTooBusy = 1723;
inline constexpr ErrorCode kRpcCallFailed = 1726;
inline constexpr ErrorCode kRpcCallFailedDne = 1727;
inline constexpr ErrorCode kRpcProtocolError = 1728;
inline constexpr ErrorCode kRpcUnknownInterface = 1717;
inline constexpr ErrorCode kRpcProcNumOutOfRange = 1745;
inline constexpr ErrorCode kRpcAlreadyListening = 1713;
inline constexpr ErrorCode kRpcNotListening = 1715;
inline constexpr ErrorCode kRpcBadStubData = 1783;
inline constexpr ErrorCode kRpcInvalidTag = 1733;  // union tag out of range
inline constexpr ErrorCode kRpcAccessDenied = 5;

// Registry store.
inline constexpr ErrorCode kErrorRegistryCorrupt = 1015;  // the store cannot be read
inline constexpr ErrorCode kErrorRegistryIoFailed = 1016;  // the store stayed busy or failed to write

// Service control (processes and dependencies).
inline constexpr ErrorCode kErrorCallNotImplemented = 120;
inline constexpr ErrorCode kErrorServiceCircularDependency = 1059;
inline constexpr ErrorCode kErrorProcessAborted = 1067;
inline constexpr ErrorCode kErrorServiceLogonFailed = 1069;
inline constexpr ErrorCode kErrorServiceDependencyDeleted = 1075;

// Local RPC endpoints.
inline constexpr ErrorCode kRpcDuplicateEndpoint = 1740;  // another server holds the endpoint

// The last error of the calling thread, for facilities whose shape is
// "result plus last error".
ErrorCode lastError();
void setLastError(ErrorCode code);

}  // namespace plat
