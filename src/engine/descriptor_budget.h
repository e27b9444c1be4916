// Descriptor budget of the engine: the process's descriptor limit (raised to the
// hard limit once at start), the share kept back for the control channel, node
// links, log files and the other mappings, and the default cap of visitors per
// engine instance derived from it. Plain functions; any thread.
#pragma once

#include <cstddef>

namespace portlyn::engine {

// What one visitor holds: a TCP or HTTP visitor its VisitorLink and its LocalLink; a
// UDP visitor its VisitorLink and a UDP client, which is a socket and the two
// descriptors of its own event loop.
inline constexpr std::size_t kDescriptorsPerVisitor = 2;
inline constexpr std::size_t kDescriptorsPerUdpVisitor = 4;

// Raises the soft descriptor limit to the hard one; the soft limit in effect after.
std::size_t RaiseDescriptorLimit();
// The soft descriptor limit in effect.
std::size_t DescriptorLimit();
// Descriptors no visitor may take: 256 and an eighth of the limit.
std::size_t ReservedDescriptors(std::size_t limit);
// Descriptors all visitors together may hold: the limit less the reserve.
std::size_t VisitorDescriptors(std::size_t limit);
// Visitors one instance may hold by default: a quarter of what visitors may hold
// together (so that one mapping leaves room for others), at least 16, at most 4096.
std::size_t DefaultVisitorCap(std::size_t limit);

}  // namespace portlyn::engine
