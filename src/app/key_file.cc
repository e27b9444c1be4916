/*
 * Reads a key file whole, with a size limit and a check for a PEM start marker. Failures go
 * through one lambda that empties the text and fills in the reason, so a result never carries
 * both.
 */
#include "app/key_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace portlyn::app {

KeyFileText ReadKeyFile(const std::filesystem::path& path, std::string_view what) {
  KeyFileText out;
  const auto fail = [&](std::string_view reason) {
    out.text.clear();
    out.error = std::string(what) + "文件 " + path.string() + " 无法使用：" + std::string(reason);
    return out;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return fail(std::strerror(error));
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
    // Tested after each chunk, so a huge file is given up at most one buffer past the limit.
    if (out.text.size() > kMaxKeyFileBytes) {
      ::close(fd);
      return fail("文件大于 " + std::to_string(kMaxKeyFileBytes / 1024) + " KiB，不是公钥文件");
    }
  }
  ::close(fd);
  if (out.text.find("-----BEGIN") == std::string::npos) return fail("文件里没有 PEM 格式的公钥");
  return out;
}

}  // namespace portlyn::app
