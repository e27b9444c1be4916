// The rule for a mapping's name that the client's editor states and the service
// enforces: 2 to 32 characters, each a Chinese character (U+4E00 to U+9FA5), an
// ASCII letter, a digit or "_". Pure; any thread.
#pragma once

#include <string_view>

namespace portlyn::common {

bool IsMappingName(std::string_view utf8);

}  // namespace portlyn::common
