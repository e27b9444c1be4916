/*
 * Appends JSON to one growing string. Each value passes through Key, which places the comma and
 * the name; first_ alone tells whether a comma is due, so no stack of open levels is kept.
 */
#include "server/json_out.h"

#include <cstdio>

namespace portlyn::server {

void JsonOut::Quoted(std::string_view text) {
  text_ += '"';
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      text_ += '\\';
      text_ += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      text_ += buf;
    } else {
      text_ += c;
    }
  }
  text_ += '"';
}

void JsonOut::Key(std::string_view key) {
  if (!first_) text_ += ',';
  first_ = false;
  // Array elements have no name.
  if (!key.empty()) {
    Quoted(key);
    text_ += ':';
  }
}

JsonOut& JsonOut::BeginObject(std::string_view key) {
  Key(key);
  text_ += '{';
  first_ = true;
  return *this;
}

JsonOut& JsonOut::EndObject() {
  text_ += '}';
  // The closed object was itself an element of its parent, so the next one needs a comma.
  first_ = false;
  return *this;
}

JsonOut& JsonOut::BeginArray(std::string_view key) {
  Key(key);
  text_ += '[';
  first_ = true;
  return *this;
}

JsonOut& JsonOut::EndArray() {
  text_ += ']';
  first_ = false;
  return *this;
}

JsonOut& JsonOut::Text(std::string_view key, std::string_view value) {
  Key(key);
  Quoted(value);
  return *this;
}

JsonOut& JsonOut::Int(std::string_view key, std::int64_t value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

JsonOut& JsonOut::Bool(std::string_view key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
  return *this;
}

}  // namespace portlyn::server
