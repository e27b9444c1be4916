// Conversions between the core's UTF-8 texts and Qt's strings. Any thread.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace portlyn::gui {

inline QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::string U(const QString& text) { return text.toStdString(); }

}  // namespace portlyn::gui
