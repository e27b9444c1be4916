// The settings file format: an INI text read and written one key at a time, keeping
// every other line (comments, blank lines, unknown keys, line endings) as it stands.
// IniText works on a text in memory; IniFile adds the file, written by atomic
// replacement. IniText is not thread-safe; IniFile serialises its own writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/thread_annotations.h"

namespace portlyn::app {

// Section and key names compare without regard to ASCII case; the first section of a
// name is the one read and written, and within it the first line of a key. Lines
// starting with ";" or "#" are comments. Names and values are trimmed of blanks.
class IniText {
 public:
  IniText() = default;
  explicit IniText(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  // The value of key in section; nullopt when the section or the key is absent.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  // Replaces the key's line, adds the key at the end of its section, or adds the
  // section at the end of the text. False (text unchanged) for a name or value that
  // cannot be written without changing the meaning of other lines.
  bool Set(std::string_view section, std::string_view key, std::string_view value);

  static bool ValidSection(std::string_view section);
  static bool ValidKey(std::string_view key);
  static bool ValidValue(std::string_view value);

 private:
  std::string text_;
};

// One INI file on disk. A file that does not exist reads as empty and is created on
// the first write with the given mode; an existing file keeps its mode. Any thread.
class IniFile {
 public:
  explicit IniFile(std::filesystem::path path, unsigned new_file_mode = 0600);

  const std::filesystem::path& path() const { return path_; }
  // The whole file as it is now (empty when missing or unreadable).
  IniText Load() const;
  std::optional<std::string> Read(std::string_view section, std::string_view key) const;
  // Writes one key; a value already stored as it stands is not written again.
  bool Write(std::string_view section, std::string_view key, std::string_view value);

 private:
  std::filesystem::path path_;
  unsigned new_file_mode_;
  // Held for each read-modify-write of the file, so two writes of two keys cannot
  // lose one; it guards the file, not a member.
  common::Mutex write_mutex_;
};

}  // namespace portlyn::app
