#pragma once
// What the GUI program's end-to-end tests share: the engine program beside
// the GUI test module (their build names both), and the dialog's data folder
// and messages.
#include <QString>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/engine_process.h"
#include "ui/app/main_dlg.h"
#include "ui/core/engine.h"

// start() waits until the engine is ready.
class EngineProgram : public tamrel::test::EngineProcess {
 public:
  explicit EngineProgram(const std::filesystem::path& root)
      : EngineProcess(root, TAMREL_APP_E2E_ENGINE, {TAMREL_APP_E2E_MODULE}) {}
  bool start() { return EngineProcess::start() && waitReady(); }
};

// The engine's messages and the dialog's failure notices land in `into`
// until releaseDialogMessages().
inline void gatherDialogMessages(std::vector<QString>& into) {
  CEngine::SetMessageHandler([&into](const std::u16string&, const std::u16string& text, CEngine::MessageIcon) {
    into.push_back(QString::fromStdU16String(text));
  });
  CMainDlg::SetFailureNotice([&into](QWidget*, const QString&, const QString& text) { into.push_back(text); });
}
inline void releaseDialogMessages() {
  CEngine::SetMessageHandler(nullptr);
  CMainDlg::SetFailureNotice(nullptr);
}

// <root>/gui holding tab definitions without entries: a dialog's data folder.
inline std::filesystem::path makeDialogData(const std::filesystem::path& root) {
  const std::filesystem::path data = root / "gui";
  std::filesystem::create_directories(data);
  std::ofstream(data / "TabDefinitions.xml") << "<TabDefinitions><Guids/><Classes/></TabDefinitions>";
  return data;
}
