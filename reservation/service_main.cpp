// ORV Calvane: the reservation service's program. It runs only as a service
// started through the platform's service control; installing it is left to
// whoever needs it.
#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/service/service_control.h"
#include "reservation/connection_owner.h"
#include "reservation/methods.h"
#include "reservation/port_reader.h"
#include "reservation/resource_lock_manager.h"
#include "reservation/xmlrpc_server.h"

namespace {

namespace svc = plat::svc;

constexpr char16_t kServiceName[] = u"ORV Calvane";

// The one server object of the program, created in main().
XmlRpc::XmlRpcServer* gServer = nullptr;

// gStatusMutex guards the status handle, the current state and whether
// stopped was reported; the handler and the service main both report.
std::mutex gStatusMutex;
svc::StatusHandle gStatusHandle = 0;
std::uint32_t gCurrentState = svc::kStateStartPending;

// The stop event: manual reset, set once by the stop routine.
std::mutex gStopMutex;  // guards gStopSet
std::condition_variable gStopCondition;
bool gStopSet = false;

// The nineteen methods; registered with gServer, so they go before it.
std::vector<std::unique_ptr<XmlRpc::XmlRpcServerMethod>> gMethods;

std::thread gServingThread;
std::once_flag gStopOnce;

void log(const std::string& text) { std::cerr << "ORV Calvane: " << text << std::endl; }

std::uint32_t acceptedIn(std::uint32_t state) {
  return state == svc::kStateStartPending ? 0 : (svc::kAcceptStop | svc::kAcceptShutdown);
}

bool reportStatus(std::uint32_t state, std::uint32_t checkPoint, std::uint32_t waitHint,
                  std::uint32_t exitCode = 0, std::uint32_t specificExitCode = 0) {
  std::lock_guard<std::mutex> guard(gStatusMutex);
  svc::StatusInfo status;
  status.serviceType = svc::kTypeOwnProcess;
  status.currentState = state;
  status.controlsAccepted = acceptedIn(state);
  status.win32ExitCode = exitCode;
  status.serviceSpecificExitCode = specificExitCode;
  status.checkPoint = checkPoint;
  status.waitHint = waitHint;
  return svc::setServiceStatus(gStatusHandle, status) == plat::kErrorSuccess;
}

void setStopEvent() {
  {
    std::lock_guard<std::mutex> guard(gStopMutex);
    gStopSet = true;
  }
  gStopCondition.notify_all();
}

// Ends the server and its thread, then the scan thread; the tables stay
// until the program ends. Runs once.
void stopRoutine(std::uint32_t exitCode = 0, std::uint32_t specificExitCode = 0) {
  std::call_once(gStopOnce, [&] {
    if (gServer != nullptr) gServer->exit();
    if (gServingThread.joinable()) gServingThread.join();
    if (calvane::ResourceLockManager* manager = calvane::ResourceLockManager::existingInstance()) {
      manager->stopScanThread();
    }
    setStopEvent();
    {
      std::lock_guard<std::mutex> guard(gStatusMutex);
      gCurrentState = svc::kStateStopped;
    }
    reportStatus(svc::kStateStopped, 0, 0, exitCode, specificExitCode);  // not repeated on failure
  });
}

void controlHandler(std::uint32_t control) {
  if (control == svc::kControlStop || control == svc::kControlShutdown) {
    {
      std::lock_guard<std::mutex> guard(gStatusMutex);
      gCurrentState = svc::kStateStopPending;
    }
    reportStatus(svc::kStateStopPending, 1, 3000);
    stopRoutine();
    return;
  }
  std::uint32_t state;
  {
    std::lock_guard<std::mutex> guard(gStatusMutex);
    state = gCurrentState;
  }
  reportStatus(state, 0, 0);
}

void servingThread() {
  gServer->enableIntrospection(true);
  gServer->work(-1.0);
}

void serviceMain(const std::vector<std::u16string>&) {
  const svc::StatusHandle handle = svc::registerServiceCtrlHandler(kServiceName, &controlHandler);
  if (handle == 0) return;
  {
    std::lock_guard<std::mutex> guard(gStatusMutex);
    gStatusHandle = handle;
  }
  if (!reportStatus(svc::kStateStartPending, 1, 3000)) {
    stopRoutine();
    return;
  }
  if (!reportStatus(svc::kStateStartPending, 2, 1000)) {
    stopRoutine();
    return;
  }

  // Bound before running is reported: a port that cannot be bound stops the
  // service instead of leaving one that serves nothing. The queue is longer
  // than the 5 of old: clients that connect together would lose their SYNs.
  const std::uint16_t port = calvane::readPort();
  if (!gServer->bindAndListen(port, XmlRpc::XmlRpcServer::kListenBacklog)) {
    const int error = errno;
    log("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(error));
    stopRoutine(plat::kErrorServiceSpecificError, static_cast<std::uint32_t>(error));
    return;
  }

  XMLRPCInterface::MethodContext context;
  context.ownerIsCaller = [](std::uint32_t owner) {
    const auto& connection = gServer->currentConnection();
    return connection && calvane::processOwnsConnection(owner, connection->peer, connection->local);
  };
  context.log = &log;
  gMethods = XMLRPCInterface::createMethods(gServer, context);
  try {
    gServingThread = std::thread(&servingThread);
  } catch (...) {
    stopRoutine(plat::kErrorServiceSpecificError, 0);
    return;
  }

  {
    std::lock_guard<std::mutex> guard(gStatusMutex);
    gCurrentState = svc::kStateRunning;
  }
  if (!reportStatus(svc::kStateRunning, 0, 0)) {
    stopRoutine();
    return;
  }
  log("serving on 127.0.0.1:" + std::to_string(port));

  std::unique_lock<std::mutex> lock(gStopMutex);
  gStopCondition.wait(lock, [] { return gStopSet; });
}

}  // namespace

int main() {
  // A client that hangs up early must not end the service.
  signal(SIGPIPE, SIG_IGN);
  XmlRpc::XmlRpcServer server;
  gServer = &server;
  const plat::ErrorCode rc = svc::startServiceDispatcher(kServiceName, &serviceMain);
  if (gServingThread.joinable()) {
    server.exit();
    gServingThread.join();
  }
  gMethods.clear();
  gServer = nullptr;
  if (rc != plat::kErrorSuccess) {
    log("must be started as the service \"ORV Calvane\" (error " + std::to_string(rc) + ")");
    return 1;
  }
  return 0;
}
