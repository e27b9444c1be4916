#include "cli/output.h"

namespace portlyn::cli {

std::string Escape(std::string_view text, bool last_field) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case ' ':
        out += last_field ? " " : "\\s";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

std::string ReadableJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '\\' && i + 1 < json.size()) {
      if (json[i + 1] != '/') out += '\\';
      out += json[++i];
    } else {
      out += json[i];
    }
  }
  return out;
}

std::string Output::Format(std::string_view kind, const std::vector<std::string>& fields) {
  std::string line(kind);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    line += ' ';
    line += Escape(fields[i], i + 1 == fields.size());
  }
  return line;
}

void Output::Line(std::string_view kind, const std::vector<std::string>& fields) {
  Raw(Format(kind, fields));
}

void Output::Raw(std::string_view line) {
  common::MutexLock lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void Output::RawLines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  common::MutexLock lock(mutex_);
  for (const std::string& line : lines) {
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
  }
  std::fflush(out_);
}

}  // namespace portlyn::cli
