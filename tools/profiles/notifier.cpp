/*
 * Puts each box on the output stream and into the log, and turns one typed line into an answer to
 * a question. Both show and ask go through print and then logBox, so the box is on screen and
 * logged before any input is read. The answer that ask settles on is printed and logged too,
 * including a Cancel that nobody typed.
 */
#include "tools/profiles/notifier.h"

#include <unistd.h>

#include <cctype>

#include "common/logging.h"
#include "platform/core/text.h"

namespace profiles_tool {
namespace {

// Null means that the caption gets no label; print and logBox both test for it before they add the
// parentheses.
const char* iconLabel(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::Error: return "error";
    case BoxIcon::Warning: return "warning";
    case BoxIcon::Question: return "question";
    case BoxIcon::None: break;
  }
  return nullptr;
}

const char* answerName(BoxAnswer a) {
  switch (a) {
    case BoxAnswer::Ok: return "OK";
    case BoxAnswer::Yes: return "Yes";
    case BoxAnswer::No: return "No";
    case BoxAnswer::Cancel: break;
  }
  return "Cancel";
}

void logBox(std::u16string_view caption, std::u16string_view text, const char* what) {
  std::u16string entry = u"Message box [" + std::u16string(caption) + u"]";
  if (what) entry += u" (" + plat::toUtf16(what) + u")";
  entry += u": " + std::u16string(text);
  AddLogEntry(11, entry.c_str());
}

}  // namespace

ConsoleNotifier::ConsoleNotifier() : ConsoleNotifier(stdin, stderr, ::isatty(STDIN_FILENO) == 1) {}

ConsoleNotifier::ConsoleNotifier(std::FILE* in, std::FILE* out, bool interactive)
    : in_(in), out_(out), interactive_(interactive) {}

void ConsoleNotifier::print(std::u16string_view caption, std::u16string_view text, BoxIcon icon) {
  std::string head = plat::toUtf8(caption);
  if (const char* label = iconLabel(icon)) head += std::string(" (") + label + ")";
  std::fprintf(out_, "%s\n%s\n", head.c_str(), plat::toUtf8(text).c_str());
  std::fflush(out_);
}

void ConsoleNotifier::show(std::u16string_view caption, std::u16string_view text, BoxIcon icon) {
  print(caption, text, icon);
  logBox(caption, text, iconLabel(icon));
}

BoxAnswer ConsoleNotifier::ask(std::u16string_view caption, std::u16string_view text) {
  print(caption, text, BoxIcon::Question);
  logBox(caption, text, "question");
  BoxAnswer answer = BoxAnswer::Cancel;
  // Without a terminal nothing is read from the input, so piped data is not taken for an answer.
  if (!interactive_) {
    std::fputs("Answer: Cancel (standard input is not a terminal)\n", out_);
  } else {
    std::fputs("[Y]es, [N]o or [C]ancel? (default No) ", out_);
    std::fflush(out_);
    char line[64];
    // End of input or a read error leaves the answer at Cancel, unlike an empty line, which gives
    // the default No.
    if (std::fgets(line, sizeof line, in_)) {
      char c = 0;
      for (char* p = line; *p; ++p) {
        // The first character that is not blank decides, in either case: "  Yes" gives Yes, "c"
        // gives Cancel, "quit" gives No. The casts matter because isspace and tolower are
        // undefined for negative char values.
        if (!std::isspace(static_cast<unsigned char>(*p))) {
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
          break;
        }
      }
      answer = c == 'y' ? BoxAnswer::Yes : c == 'c' ? BoxAnswer::Cancel : BoxAnswer::No;
    }
    std::fprintf(out_, "Answer: %s\n", answerName(answer));
  }
  std::fflush(out_);
  std::u16string entry = u"Answer: " + plat::toUtf16(answerName(answer));
  AddLogEntry(11, entry.c_str());
  return answer;
}

}  // namespace profiles_tool
