/*
 * Passes an update to a separate updater program: the details travel through an ini file in the
 * run directory, and StartUpdater launches the program detached, giving it that directory as an
 * argument. In the other direction, ReportStartedToUpdater writes a version into the file that an
 * environment variable names.
 */
#include "app/update_hand_off.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "app/ini_file.h"

namespace portlyn::app {

bool WriteUpdateInstructions(const std::filesystem::path& run_dir, const UpdateInstructions& u) {
  IniFile file(run_dir / kUpdateFileName, 0600);
  bool ok = file.Write(kUpdateSection, kUpdateKeyAddress, u.address);
  // Write stands left of && so that an earlier failure does not skip the remaining keys.
  ok = file.Write(kUpdateSection, kUpdateKeyTarget, u.target) && ok;
  ok = file.Write(kUpdateSection, kUpdateKeyMd5, u.md5) && ok;
  ok = file.Write(kUpdateSection, kUpdateKeyPid, u.pid) && ok;
  ok = file.Write(kUpdateSection, kUpdateKeyVersion, u.version) && ok;
  return ok;
}

UpdateInstructions ReadUpdateInstructions(const std::filesystem::path& run_dir) {
  IniText ini = IniFile(run_dir / kUpdateFileName).Load();
  auto get = [&](std::string_view key) { return ini.Get(kUpdateSection, key).value_or(""); };
  // The values are positional and must follow the field order of UpdateInstructions; a missing key
  // becomes an empty string.
  return {get(kUpdateKeyAddress), get(kUpdateKeyTarget), get(kUpdateKeyMd5), get(kUpdateKeyPid),
          get(kUpdateKeyVersion)};
}

std::filesystem::path UpdaterBeside(const std::filesystem::path& executable) {
  return executable.parent_path() / kUpdaterName;
}

bool StartUpdater(const std::filesystem::path& updater, const std::filesystem::path& run_dir) {
  if (::access(updater.c_str(), X_OK) != 0) return false;
  // Everything the children use is made before fork: after it only async-signal-safe
  // calls are allowed in a process with threads.
  const std::string program = updater.string();
  const std::string dir = run_dir.string();
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--run-dir"),
                             const_cast<char*>(dir.c_str()), nullptr};
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  // Forking twice lets the middle process exit at once: the wait below stays short, and the
  // updater, no longer our child, leaves us no zombie to reap.
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return false;
  }
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::execv(argv[0], argv.data());
      const char failed = 1;  // the exec failed: the parent hears it on the pipe
      (void)!::write(pipe_fds[1], &failed, 1);
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on the exec (close-on-exec) or carries a byte when it failed.
  char failed = 0;
  ssize_t n;
  // End of file arrives only once every write end is closed, which is why the parent closed its
  // own copy before reading.
  while ((n = ::read(pipe_fds[0], &failed, 1)) < 0 && errno == EINTR) {
  }
  ::close(pipe_fds[0]);
  // Both tests are needed: if the second fork fails, the pipe also ends without a byte (n == 0)
  // and only exit status 1 tells; if the exec fails, the status is 0 but n is 1.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

void ReportStartedToUpdater(std::string_view version) {
  const char* path = std::getenv(std::string(kStartedReportVariable).c_str());
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, version.data(), version.size());
  ::close(fd);
}

}  // namespace portlyn::app
