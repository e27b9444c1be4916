/*
 * Raises and reads the process's limit on open descriptors and splits it by plain arithmetic into
 * a reserve, a share for visitors and a default cap per instance.
 */
#include "engine/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>

namespace portlyn::engine {
namespace {

constexpr std::size_t kFixedReserve = 256;
constexpr std::size_t kMinVisitorCap = 16;
constexpr std::size_t kMaxVisitorCap = 4096;
// What a limit reads when the system calls it unlimited.
constexpr std::size_t kUnlimited = 1u << 20;

std::size_t Limit(rlim_t value) {
  return value == RLIM_INFINITY ? kUnlimited : static_cast<std::size_t>(value);
}

}  // namespace

std::size_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return Limit(lim.rlim_cur);
}

std::size_t DescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  return Limit(lim.rlim_cur);
}

std::size_t ReservedDescriptors(std::size_t limit) { return kFixedReserve + limit / 8; }

std::size_t VisitorDescriptors(std::size_t limit) {
  const std::size_t reserve = ReservedDescriptors(limit);
  return limit > reserve ? limit - reserve : 0;
}

std::size_t DefaultVisitorCap(std::size_t limit) {
  // Limit 1024: reserve 256 + 128 = 384, visitors 640, share 640 / 2 / 4 = 80. Limit 256: the
  // reserve of 288 exceeds it, so the share is 0 and the clamp lifts it to 16.
  const std::size_t share = VisitorDescriptors(limit) / kDescriptorsPerVisitor / 4;
  return std::clamp(share, kMinVisitorCap, kMaxVisitorCap);
}

}  // namespace portlyn::engine
