#pragma once
// One XML-RPC call to the reservation service, inside the client library.
#include <string>
#include <xmlrpc-c/base.hpp>

#include "reservation/client/cv_client_module.h"

namespace ResourceManagement {

// Sends the call to the port found by initalizeResourceManager(); answers
// the service's status, or SERVICE_UNAVAILABLE / UNEXPECTED_ANSWER /
// NOT_INITIALIZED.
CV_STATUS::ERROR_CODES callService(const std::string& method, const xmlrpc_c::paramList& params);

// Forgets the service found before (tests start several services).
void resetResourceManager();

}  // namespace ResourceManagement
