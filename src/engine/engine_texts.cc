/*
 * Turns byte counts, durations and times into display text and reads date-time text back into a
 * time. The byte formatter rounds each unit first and then picks the largest one that reaches 1.
 * The parser looks only at runs of digits, so separators carry no meaning, and OnlineSeconds
 * builds on it.
 */
#include "engine/engine_texts.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace portlyn::engine {
namespace {

// The shortest decimal form of a value with at most 2 decimals: 1.5, 12, 1.25.
std::string ShortDecimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s(buf);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

double Round2(double v) { return std::round(v * 100.0) / 100.0; }

std::string Two(std::int64_t v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

}  // namespace

std::string ByteText(std::int64_t v) {
  constexpr double kTolerance = 0.0000001;
  // The magnitude of INT64_MIN does not fit; its neighbour formats the same.
  std::uint64_t mag =
      v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  std::string sign = v < 0 ? "-" : "";
  // Rounding comes before the unit is chosen, so a value just under a unit moves up: 1019 bytes is
  // 0.995 KB, rounds to 1 and reads "1 KB", while 1018 rounds to 0.99 and stays "1018 B".
  double k = Round2(static_cast<double>(mag) / 1024.0);
  double m = Round2(static_cast<double>(mag) / 1024.0 / 1024.0);
  double g = Round2(static_cast<double>(mag) / 1024.0 / 1024.0 / 1024.0);
  double t = Round2(static_cast<double>(mag) / 1024.0 / 1024.0 / 1024.0 / 1024.0);
  if (t >= 1.0 - kTolerance) return sign + ShortDecimal(t) + " TB";
  if (g >= 1.0 - kTolerance) return sign + ShortDecimal(g) + " GB";
  if (m >= 1.0 - kTolerance) return sign + ShortDecimal(m) + " MB";
  if (k >= 1.0 - kTolerance) return sign + ShortDecimal(k) + " KB";
  return sign + std::to_string(mag) + " B";
}

std::string ShortDuration(std::int64_t s) {
  if (s < 0) s = 0;
  return std::to_string(s / 86400) + "d " + std::to_string((s / 3600) % 24) + "h " +
         std::to_string((s / 60) % 60) + "m " + std::to_string(s % 60) + "s";
}

std::string ClockDuration(std::int64_t s) {
  // 90061 seconds gives "01:01:01:01"; days have no upper limit and simply grow past two digits.
  if (s < 0) s = 0;
  return Two(s / 86400) + ":" + Two((s / 3600) % 24) + ":" + Two((s / 60) % 60) + ":" + Two(s % 60);
}

std::string LocalDateTimeText(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::time_t ParseDateTimeText(std::string_view text) {
  std::vector<std::string_view> groups;
  std::size_t i = 0;
  while (i < text.size() && groups.size() < 7) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    groups.push_back(text.substr(start, i - start));
  }
  auto number = [](std::string_view d) {
    std::int64_t v = 0;
    // Eighteen digits always fit a signed 64-bit value, so longer runs are cut rather than
    // overflow.
    for (char c : d.substr(0, 18)) v = v * 10 + (c - '0');
    return v;
  };
  // A lone run of another length, such as "20241116", falls through to the three-group check and
  // gives -1.
  if (groups.size() == 1 && (groups[0].size() == 10 || groups[0].size() == 13)) {
    std::int64_t v = number(groups[0]);
    return static_cast<std::time_t>(groups[0].size() == 13 ? v / 1000 : v);
  }
  if (groups.size() < 3) return -1;
  std::int64_t f[6] = {0, 0, 0, 0, 0, 0};
  // Absent time parts stay 0, so a bare date means local midnight; a seventh group is never read.
  for (std::size_t k = 0; k < 6 && k < groups.size(); ++k) f[k] = number(groups[k]);
  // Checked while still 64-bit, before the casts to int below could lose digits.
  if (f[0] < 1970 || f[0] > 9999 || f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31 || f[3] > 23 ||
      f[4] > 59 || f[5] > 60) {
    return -1;
  }
  std::tm tm{};
  tm.tm_year = static_cast<int>(f[0] - 1900);
  tm.tm_mon = static_cast<int>(f[1] - 1);
  tm.tm_mday = static_cast<int>(f[2]);
  tm.tm_hour = static_cast<int>(f[3]);
  tm.tm_min = static_cast<int>(f[4]);
  tm.tm_sec = static_cast<int>(f[5]);
  // A negative value makes mktime work out itself whether daylight saving time applies.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::int64_t OnlineSeconds(std::string_view date_time, std::time_t now) {
  std::time_t at = ParseDateTimeText(date_time);
  if (at < 0) return 1;
  std::int64_t s = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(at);
  return s < 1 ? 1 : s;
}

}  // namespace portlyn::engine
