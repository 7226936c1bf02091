/*
 * Converts UTF-16 string table entries to QString, passing a failed lookup on as nullopt, and
 * fills placeholders in such texts.
 */
#include "ui/widgets/ui_strings.h"

#include "platform/power/string_resources.h"

namespace ui {

std::optional<QString> loadUiString(std::uint32_t id) {
  const auto text = plat::res::loadString(kUiStringTable, id);
  if (!text) return std::nullopt;
  return QString::fromStdU16String(*text);
}

QString fillFormat(const QString& format, const QString& argument) {
  const qsizetype at = format.indexOf(QStringLiteral("%s"));
  if (at < 0) return format;
  QString out = format;
  // Replacing by position, 2 being the length of "%s", leaves later placeholders and any inside
  // the argument untouched.
  out.replace(at, 2, argument);
  return out;
}

}  // namespace ui
