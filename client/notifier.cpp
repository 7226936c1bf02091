/*
 * Passes each message to one process-wide callback or, while none is installed, to standard error
 * and the client log. KYSetClientNotifier replaces the callback and its context as a pair under a
 * mutex, and notify copies the pair under that mutex before it uses it.
 */
#include "client/notifier.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "client/client_log.h"
#include "ky_client.h"
#include "platform/core/text.h"

namespace client {
namespace {

std::mutex notifierLock;  // guards current and currentContext
KYClientNotifier current = nullptr;
void* currentContext = nullptr;

void defaultNotifier(std::u16string_view caption, std::u16string_view text) {
  std::u16string line(caption);
  line += u": ";
  line += text;
  while (!line.empty() && (line.back() == u'\n' || line.back() == u'\r')) line.pop_back();
  std::fprintf(stderr, "%s\n", plat::toUtf8(line).c_str());
  logClientMessage(line);
}

}  // namespace

void notify(std::u16string_view caption, std::u16string_view text) {
  KYClientNotifier fn;
  void* context;
  {
    // Held just for the copy, so a notifier may itself call KYSetClientNotifier without
    // deadlocking.
    std::lock_guard guard(notifierLock);
    fn = current;
    context = currentContext;
  }
  if (fn == nullptr) {
    defaultNotifier(caption, text);
    return;
  }
  // The callback takes null-terminated pointers, which a view does not promise; these copies last
  // until it returns.
  const std::u16string c(caption), t(text);
  fn(context, c.c_str(), t.c_str());
}

std::u16string exceptionText(unsigned long code, std::u16string_view suffix) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Runtime reported exception 0x%lx = %ld", code, static_cast<long>(code));
  std::u16string text = plat::toUtf16(buf);
  text += suffix;
  text += u"\n";
  return text;
}

}  // namespace client

KY_EXPORT void KYSetClientNotifier(KYClientNotifier notifier, void* context) {
  std::lock_guard guard(client::notifierLock);
  client::current = notifier;
  client::currentContext = notifier != nullptr ? context : nullptr;
}
