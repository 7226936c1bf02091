#pragma once
// The pages the main dialog shows in its page frame. Every page knows the
// main dialog's window, the engine wrapper and the profile it shows; the
// dialog hands it a new profile whenever the tree selection changes.
#include <cstdint>
#include <functional>
#include <string>

class CEngine;
class CProfile;
class QWidget;

class CBaseTab {
 public:
  CBaseTab() = default;
  virtual ~CBaseTab();
  CBaseTab(const CBaseTab&) = delete;
  CBaseTab& operator=(const CBaseTab&) = delete;

  virtual void SetProfile(CProfile* profile);
  void SetParentWnd(QWidget* mainDialog) { mainDialog_ = mainDialog; }
  void SetEngine(CEngine* engine) { engine_ = engine; }

  QWidget* ParentWnd() const { return mainDialog_; }
  CProfile* Profile() const { return profile_; }
  CEngine* Engine() const { return engine_; }

 protected:
  QWidget* mainDialog_ = nullptr;
  CProfile* profile_ = nullptr;
  CEngine* engine_ = nullptr;
};

namespace ui::pages {

enum class MessageIcon { Information, Warning };

// What the pages need from the desktop, replaceable so that tests and the
// program can stand in for message boxes, the sound and the restart.
struct PageHooks {
  // A message box owned by `owner`; `okCancel` asks OK/Cancel with Cancel
  // as the default. Answers kIdOk (1) or kIdCancel (2).
  std::function<int(QWidget* owner, const std::u16string& text, const std::u16string& caption,
                    MessageIcon icon, bool okCancel)>
      messageBox;
  // The system default sound, for a refused entry.
  std::function<void()> sound;
  // Restarts the machine; false when the restart could not be started.
  // The default restarts nothing: it shows what would happen and answers false.
  std::function<bool()> reboot;
  // Ends the GUI process at once (the default calls std::exit).
  std::function<void(int code)> exitProcess;
  // Runs the wait dialog modally; answers its result (0xABCD when the test ended).
  // Empty: the real dialog.
  std::function<int(QWidget* owner)> runWaitDialog;
};

// The hooks in force; unset members fall back to the defaults.
PageHooks& Hooks();
// Replaces the hooks (unset members take the defaults); empty restores all defaults.
void SetHooks(PageHooks hooks);

// The text between the trimmed ends of `text` (blanks, tabs, line breaks).
std::u16string Trimmed(std::u16string_view text);

}  // namespace ui::pages
