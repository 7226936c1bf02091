#pragma once
// Texts of the GUI's string table by number.
#include <QString>
#include <cstdint>
#include <optional>

namespace ui {

// Name of the GUI's string table (resources/strings/<name>/<language>.txt).
inline constexpr const char* kUiStringTable = "TamrelUI";

// The text of `id` in the user's preferred languages; nullopt when no table
// holds it.
std::optional<QString> loadUiString(std::uint32_t id);

// `format` with its first "%s" replaced by `argument` (the format as it is
// when it holds none).
QString fillFormat(const QString& format, const QString& argument);

}  // namespace ui
