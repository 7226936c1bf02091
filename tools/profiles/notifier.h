#pragma once
// The tool's message boxes. On this system a box is printed to standard
// error (caption, then text) and logged; a question is answered from
// standard input when it is a terminal, else with Cancel, the answer that
// changes nothing. Tests put a notifier of their own in its place.
#include <cstdio>
#include <string>
#include <string_view>

namespace profiles_tool {

enum class BoxIcon { None, Error, Warning, Question };
enum class BoxAnswer { Ok, Yes, No, Cancel };

class Notifier {
 public:
  virtual ~Notifier() = default;
  // A box with an OK button.
  virtual void show(std::u16string_view caption, std::u16string_view text, BoxIcon icon) = 0;
  // Yes, No and Cancel, No the default button.
  virtual BoxAnswer ask(std::u16string_view caption, std::u16string_view text) = 0;
};

class ConsoleNotifier : public Notifier {
 public:
  // Standard streams unless given; `interactive` tells whether `in` is a
  // terminal that a user answers on.
  ConsoleNotifier();
  ConsoleNotifier(std::FILE* in, std::FILE* out, bool interactive);

  void show(std::u16string_view caption, std::u16string_view text, BoxIcon icon) override;
  BoxAnswer ask(std::u16string_view caption, std::u16string_view text) override;

 private:
  void print(std::u16string_view caption, std::u16string_view text, BoxIcon icon);

  std::FILE* in_;
  std::FILE* out_;
  bool interactive_;
};

}  // namespace profiles_tool
