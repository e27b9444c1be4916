// JsonOut: builds one JSON text of objects, arrays, strings and whole numbers,
// strings escaped (control characters as \u00XX; UTF-8 passes as it is). The
// caller opens and closes in order; commas are placed here. One thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace portlyn::server {

class JsonOut {
 public:
  JsonOut& BeginObject(std::string_view key = {});
  JsonOut& EndObject();
  JsonOut& BeginArray(std::string_view key = {});
  JsonOut& EndArray();
  JsonOut& Text(std::string_view key, std::string_view value);
  JsonOut& Int(std::string_view key, std::int64_t value);
  JsonOut& Bool(std::string_view key, bool value);
  std::string Take() { return std::move(text_); }

 private:
  void Key(std::string_view key);
  void Quoted(std::string_view text);

  std::string text_;
  bool first_ = true;  // nothing written yet in the open object or array
};

}  // namespace portlyn::server
