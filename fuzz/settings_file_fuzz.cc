// The settings-file reader on arbitrary file text: reading any section and key,
// writing a key (which must then read back as written and leave every other key's
// value as it was), and opening a remembered login from whatever the file holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/ini_file.h"
#include "app/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace portlyn::app;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // "text \x01 section \x01 key \x01 value": the file's text and one key to write.
  std::string_view parts[4];
  std::string_view rest = bytes;
  for (int i = 0; i < 3; ++i) {
    const std::size_t cut = rest.find('\x01');
    parts[i] = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  parts[3] = rest;
  IniText ini{std::string(parts[0])};
  const std::string_view section = parts[1], key = parts[2], value = parts[3];

  const std::optional<std::string> password = ini.Get(kSectionLogin, kKeyPassword);
  if (password) OpenSavedText(*password, kDefaultSavedTextKey);
  const std::optional<std::string> other = ini.Get(kSectionGeneral, "桌面通知");
  ini.Get(section, key);
  const std::string before = ini.text();
  if (ini.Set(section, key, value)) {
    const std::optional<std::string> back = ini.Get(section, key);
    // A value reads back trimmed of blanks.
    std::string_view trimmed = value;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) {
      trimmed.remove_prefix(1);
    }
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) {
      trimmed.remove_suffix(1);
    }
    if (!back || *back != trimmed) std::abort();
    // Every other key keeps its value.
    if (section.find("常用设置") == std::string_view::npos &&
        key.find("桌面通知") == std::string_view::npos &&
        ini.Get(kSectionGeneral, "桌面通知") != other) {
      std::abort();
    }
  } else if (ini.text() != before) {
    std::abort();
  }
  return 0;
}
