// JsonDoc: the document every message is built with and read from. Keeps raw
// strings and number texts as received, members in first-insertion order, and
// writes compact output with the slash escaped. Text in and out is UTF-8; the
// *Wire variants convert from/to GBK at the wire boundary. Not thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace portlyn::common {

class JsonDoc {
 public:
  JsonDoc();
  ~JsonDoc();
  JsonDoc(const JsonDoc&) = delete;
  JsonDoc& operator=(const JsonDoc&) = delete;
  JsonDoc(JsonDoc&&) noexcept;
  JsonDoc& operator=(JsonDoc&&) noexcept;

  void Reset();
  // Replaces the tree with the parsed text (UTF-8). On failure the document is
  // empty and error_position() tells where parsing stopped.
  bool Parse(std::string_view text);
  bool ParseWire(std::string_view gbk);  // GBK bytes
  // Paths: "a.b[2].c"; a backslash makes ".", "[", "]" or "\" part of a name.
  bool SetText(std::string_view path, std::string_view text);
  std::string GetText(std::string_view path) const;
  bool Has(std::string_view path) const;
  std::string Serialise(std::string_view path = {}) const;  // UTF-8
  std::string SerialiseWire() const;                        // GBK
  std::size_t error_position() const { return error_position_; }

  struct Value;

 private:
  std::unique_ptr<Value> root_;
  std::size_t error_position_ = 0;
};

}  // namespace portlyn::common
