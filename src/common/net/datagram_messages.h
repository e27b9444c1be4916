// DatagramMessages: the messages of one sendmmsg over a run of datagrams. Datagrams
// of equal size in a row, to the same place, share one message that the kernel
// cuts back into the datagrams (UDP_SEGMENT): the stack then walks one buffer
// instead of one per datagram, and the peer still reads each datagram on its own.
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace portlyn::net {

// One segmented message carries at most this many datagrams, and bytes in all.
inline constexpr std::size_t kMaxSegments = 64;
inline constexpr std::size_t kMaxSegmentedBytes = 60000;

// An error of a segmented send that says the path cannot cut datagrams (an old
// kernel, no checksum offload, or datagrams larger than the path's MTU): the
// sender goes on with one datagram per message.
inline bool SegmentingRefused(int err) {
  return err == EINVAL || err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

template <std::size_t N>
struct DatagramMessages {
  mmsghdr msgs[N];
  std::size_t runs[N];  // datagrams each message carries
  unsigned count = 0;   // messages

  // Fills the messages from up to `available` datagrams (at most N). data(i) is the
  // i-th datagram; same_place(i, j) whether two go to the same place; name(i, h)
  // sets where a message goes (nothing to do on a connected socket). With segment
  // false every datagram is a message of its own.
  template <typename Data, typename SamePlace, typename Name>
  void Fill(std::size_t available, bool segment, Data data, SamePlace same_place, Name name) {
    count = 0;
    std::size_t used = 0;  // datagrams, one iovec each
    while (used < available && used < N) {
      const std::string_view first = data(used);
      std::size_t run = 1;
      while (segment && run < kMaxSegments && used + run < N && used + run < available &&
             (run + 1) * first.size() <= kMaxSegmentedBytes &&
             data(used + run).size() == first.size() && same_place(used, used + run)) {
        ++run;
      }
      msghdr& h = msgs[count].msg_hdr;
      h = msghdr{};
      h.msg_iov = &iov_[used];
      h.msg_iovlen = run;
      for (std::size_t i = 0; i < run; ++i) {
        const std::string_view d = data(used + i);
        iov_[used + i] = {const_cast<char*>(d.data()), d.size()};
      }
      name(used, h);
      if (run > 1) {
        h.msg_control = control_[count];
        h.msg_controllen = sizeof control_[count];
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(first.size());
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      msgs[count].msg_len = 0;
      runs[count] = run;
      used += run;
      ++count;
    }
  }

  // The datagrams the first `sent` messages carried.
  std::size_t Datagrams(unsigned sent) const {
    std::size_t n = 0;
    for (unsigned i = 0; i < sent && i < count; ++i) n += runs[i];
    return n;
  }

 private:
  iovec iov_[N];
  alignas(cmsghdr) char control_[N][CMSG_SPACE(sizeof(std::uint16_t))];
};

}  // namespace portlyn::net
