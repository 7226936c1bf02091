/*
 * Holds the base of the dialog's pages and the replaceable hooks through which pages reach message
 * boxes, sound, restart and process exit. The hooks live in one static object that is filled with
 * defaults on first use; Hooks() hands out a reference to it and SetHooks() replaces its content.
 * Trimmed() is the shared trimming of typed text.
 */
#include "ui/pages/base_tab.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdlib>

#include "ui/core/shell_helpers.h"
#include "ui/widgets/dialog_support.h"

CBaseTab::~CBaseTab() = default;

void CBaseTab::SetProfile(CProfile* profile) { profile_ = profile; }

namespace ui::pages {

namespace {

int defaultMessageBox(QWidget* owner, const std::u16string& text, const std::u16string& caption, MessageIcon icon,
                      bool okCancel) {
  QMessageBox box(icon == MessageIcon::Warning ? QMessageBox::Warning : QMessageBox::Information,
                  QString::fromStdU16String(caption), QString::fromStdU16String(text),
                  okCancel ? (QMessageBox::Ok | QMessageBox::Cancel) : QMessageBox::Ok, owner);
  if (okCancel) box.setDefaultButton(QMessageBox::Cancel);
  // Anything but OK, such as closing an OK/Cancel box, counts as Cancel.
  return box.exec() == QMessageBox::Ok ? kIdOk : kIdCancel;
}

// Declared ahead because defaultReboot() needs it, while its own body needs defaults(), which
// refers to defaultReboot().
PageHooks& current();

// This program never restarts the machine itself: it tells what would
// happen and leaves the restart to the user.
bool defaultReboot() {
  // Goes through the hooks in force, so a replaced message box receives this notice too.
  current().messageBox(nullptr,
                    u"The computer would now restart (forced, planned application restart). "
                    u"Restart it yourself to finish.",
                    ::GetAppCaption(), MessageIcon::Information, false);
  return false;
}

PageHooks defaults() {
  PageHooks h;
  h.messageBox = defaultMessageBox;
  h.sound = [] { ui::PlayDefaultSound(); };
  h.reboot = defaultReboot;
  h.exitProcess = [](int code) { std::exit(code); };
  return h;
}

PageHooks& current() {
  static PageHooks hooks = defaults();
  return hooks;
}

}  // namespace

PageHooks& Hooks() { return current(); }

void SetHooks(PageHooks hooks) {
  // runWaitDialog is not filled in here: empty is its meaningful default.
  PageHooks d = defaults();
  if (!hooks.messageBox) hooks.messageBox = d.messageBox;
  if (!hooks.sound) hooks.sound = d.sound;
  if (!hooks.reboot) hooks.reboot = d.reboot;
  if (!hooks.exitProcess) hooks.exitProcess = d.exitProcess;
  current() = std::move(hooks);
}

std::u16string Trimmed(std::u16string_view text) {
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; };
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  return std::u16string(text.substr(b, e - b));
}

}  // namespace ui::pages
