// Texts the engine shows: byte counts ("1.5 KB"), durations ("0d 0h 0m 1s",
// "00:00:00:01"), local date-time texts and online seconds. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace portlyn::engine {

// |v| divided by 1024 up to four times, each quotient rounded to 2 decimals; the
// largest unit whose quotient is at least 1 wins, else the integer and " B". A
// negative v gets a leading "-".
std::string ByteText(std::int64_t v);

// days + "d " + hours + "h " + minutes + "m " + seconds + "s".
std::string ShortDuration(std::int64_t seconds);
// days:hours:minutes:seconds, single-digit parts padded with "0".
std::string ClockDuration(std::int64_t seconds);

// Local date and time as "yyyy-MM-dd hh:mm:ss" (24-hour).
std::string LocalDateTimeText(std::time_t t);
// Reads a date-time text: the numbers year, month, day, hour, minute, second in
// that order with any separators ("2024-11-16 13:05:09", "2024/11/16 13:05:09",
// "2024年11月16日13时05分09秒"), as local time; or Unix seconds (10 digits) or
// milliseconds (13 digits). -1 when it cannot be read.
std::time_t ParseDateTimeText(std::string_view text);
// Whole seconds from the text to now, at least 1 (also for an unreadable text).
std::int64_t OnlineSeconds(std::string_view date_time, std::time_t now);

}  // namespace portlyn::engine
