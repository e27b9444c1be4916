// Text codec: UTF-8 inside the program, GBK (code page 936) on the wire.
// Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace portlyn::common {

// A character GBK cannot hold becomes "?".
std::string Utf8ToGbk(std::string_view utf8);
// A byte sequence that is not GBK becomes "?".
std::string GbkToUtf8(std::string_view gbk);
// Length of a UTF-8 text once converted to GBK.
std::size_t GbkLength(std::string_view utf8);

}  // namespace portlyn::common
