#pragma once
// The engine program beside the GUI test module, for the GUI program's
// end-to-end tests (their build names both); start() waits until it is ready.
#include <filesystem>

#include "tests/support/engine_process.h"

class EngineProgram : public tamrel::test::EngineProcess {
 public:
  explicit EngineProgram(const std::filesystem::path& root)
      : EngineProcess(root, TAMREL_APP_E2E_ENGINE, {TAMREL_APP_E2E_MODULE}) {}
  bool start() { return EngineProcess::start() && waitReady(); }
};
