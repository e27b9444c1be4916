// The service's public keys (PEM) as the client reads them from files at start-up
// and before each connection: the text, or a plain reason naming the path and
// what the system said. Plain functions, any thread (a small local file is read).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace portlyn::app {

// A key file is a few kilobytes; a larger one is not a key.
inline constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

struct KeyFileText {
  std::string text;   // the whole file; empty when it could not be used
  std::string error;  // empty when text holds the key
};

// what names the key for the user ("控制公钥", "节点公钥").
KeyFileText ReadKeyFile(const std::filesystem::path& path, std::string_view what);

}  // namespace portlyn::app
