#pragma once
// Helpers for tests that install and run the test service.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/core/text.h"
#include "platform/service/service_control.h"
#include "tests/support/temp_root.h"

namespace svctest {

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until the file holds `text` (generous limit for a loaded machine).
inline bool waitForText(const std::filesystem::path& p, const std::string& text, int timeoutMs = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (readFile(p).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Path compiled in: the test's environment may lack the test folder.
inline std::filesystem::path testService() { return TAMREL_TEST_SERVICE_PATH; }

// A configuration that runs the test service as `name`, writing its events
// to `events`; `extra` are further configured arguments.
inline plat::svc::ServiceConfig testConfig(const std::u16string& name, const std::filesystem::path& events,
                                           std::vector<std::u16string> extra = {}) {
  plat::svc::ServiceConfig c;
  c.name = name;
  c.displayName = name + u" display";
  c.description = u"Test service " + name;
  c.program = testService();
  c.arguments = {name, u"--events", plat::toUtf16(events.string())};
  for (auto& e : extra) c.arguments.push_back(std::move(e));
  return c;
}

}  // namespace svctest
