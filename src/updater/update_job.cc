/*
 * Carries out one update from the instructions in the run folder: it downloads the new program
 * beside the target, checks it, stops the running client, swaps the files and starts the new one.
 * Each step before the client is stopped can fail with the installed program untouched. After the
 * swap, the new client has to report its version within a time limit; otherwise the backup is
 * renamed back and the old client is started again with the same arguments and folder. Both
 * processes are followed by polling, the old one through /proc because it need not be a child of
 * this process, the new one through waitpid. Failures leave through Fail, which tells the view and
 * fills the outcome.
 */
#include "updater/update_job.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/update_hand_off.h"
#include "common/crypto.h"
#include "common/release_signature.h"
#include "updater/download.h"

extern char** environ;

namespace portlyn::updater {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMaxSignatureBytes = 4096;
constexpr auto kPollStep = std::chrono::milliseconds(20);

// A file that cannot be opened gives an empty text, and ok is the way to tell it from an empty
// file. The wait for the start report relies on this: no file yet simply reads as no version.
std::string ReadAll(const std::filesystem::path& path, bool* ok = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (ok != nullptr) *ok = static_cast<bool>(in);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lower-case hexadecimal digits.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The process has ended (gone, or a zombie nobody reaped yet).
bool Ended(pid_t pid) {
  // Signal 0 only tests for existence. Other errors, such as a missing permission, mean the
  // process is still there.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain ")", so the last one counts. In
  // "4242 (client) Z 1" it is at index 12 and the state letter at 14.
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// Looks at the process before the clock, so one that has already ended gives true even with a
// limit of zero.
bool WaitEnded(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!Ended(pid)) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

// Arguments are separated by NUL bytes, and empty ones are kept so that the restart passes the
// same list: "app", NUL, NUL, "-x", NUL gives "app", "" and "-x".
std::vector<std::string> CommandLineOf(pid_t pid) {
  const std::string raw = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Starts program with args in dir, in a session of its own, with one more variable.
pid_t StartProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::filesystem::path& dir, const std::string& extra_env) {
  std::vector<std::string> env;
  const std::string prefix = std::string(app::kStartedReportVariable) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    // A report variable inherited from this process is dropped, so the new program sees only the
    // one in extra_env, or none when that is empty.
    if (std::string_view(*e).starts_with(prefix)) continue;
    env.emplace_back(*e);
  }
  if (!extra_env.empty()) env.push_back(extra_env);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The pointers go into the strings of env, so env must not grow after this. Everything is built
  // before fork, which leaves the child nothing but plain system calls up to execve.
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string cwd = dir.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      (void)!::chdir("/");
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Asks without blocking; a true answer also collects the exit status, so the child does not remain
// a zombie.
bool Exited(pid_t child) {
  int status = 0;
  return ::waitpid(child, &status, WNOHANG) == child;
}

// A rename is certain to survive a power failure only once its directory is synced too.
bool SyncDirectory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Trims the ends, puts http in front when no scheme is given, and returns an empty text for what
// cannot be used: inner white space, another scheme, or nothing after "://". The scheme is
// compared in lower case but returned as it was written.
std::string NormaliseAddress(std::string_view address) {
  std::string a(address);
  while (!a.empty() && (a.back() == ' ' || a.back() == '\r' || a.back() == '\n')) a.pop_back();
  while (!a.empty() && a.front() == ' ') a.erase(0, 1);
  if (a.empty() || a.find_first_of(" \t\r\n") != std::string::npos) return {};
  const std::size_t scheme = a.find("://");
  if (scheme == std::string::npos) return "http://" + a;
  std::string name = a.substr(0, scheme);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name != "http" && name != "https") return {};
  if (scheme + 3 >= a.size()) return {};
  return a;
}

// dpkg-query exits with 0 when a package lists the path. Where the tool cannot be started, the
// file counts as not owned.
bool OwnedByPackage(const std::filesystem::path& executable) {
  const std::string path = executable.string();
  std::vector<char*> argv = {const_cast<char*>("dpkg-query"), const_cast<char*>("-S"),
                             const_cast<char*>(path.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "dpkg-query", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

UpdateJob::UpdateJob(UpdateJobOptions options, UpdateView& view)
    : options_(std::move(options)), view_(view) {}

// Takes a copy of the outcome and changes only ok and text, so flags set earlier, such as
// replaced, still reach the caller.
UpdateOutcome UpdateJob::Fail(UpdateOutcome outcome, std::string_view text) {
  outcome.ok = false;
  outcome.text = std::string(text);
  view_.Status(text);
  view_.Finished(false, text);
  return outcome;
}

UpdateOutcome UpdateJob::Run() {
  UpdateOutcome out;
  const app::UpdateInstructions u = app::ReadUpdateInstructions(options_.run_dir);
  const std::string url = NormaliseAddress(u.address);
  if (url.empty()) return Fail(out, kAddressWrong);
  // The target is a file of the install folder, never a path the instructions choose.
  const std::filesystem::path name(u.target);
  // Refuses names like "a/b" or "/b", so the joined path stays directly in the install folder.
  if (u.target.empty() || name.has_parent_path() || u.target == "." || u.target == "..") {
    return Fail(out, kTargetMissing);
  }
  const std::filesystem::path target = options_.install_dir / name;
  struct stat target_stat {};
  if (::stat(target.c_str(), &target_stat) != 0 || !S_ISREG(target_stat.st_mode)) {
    return Fail(out, kTargetMissing);
  }
  // Here the job ends with ok true but replaced false: the user is only told the address of the
  // new version.
  if (!options_.self_update || OwnedByPackage(target)) {
    out.ok = true;
    out.text = std::string(kManaged) + (u.version.empty() ? "" : "新版本 " + u.version + " 的") +
               std::string(kManagedAddress) + url;
    view_.Status(out.text);
    view_.Finished(true, out.text);
    return out;
  }

  // The download, beside the target so that the rename stays on one file system.
  const std::filesystem::path part = options_.install_dir / ("." + u.target + ".download");
  const std::filesystem::path sig_part = options_.install_dir / ("." + u.target + ".sig");
  // Removes both temporary files on every return from here on. After the swap the part file no
  // longer has this name, and removing a missing file is no error.
  struct Cleanup {
    std::vector<std::filesystem::path> paths;
    ~Cleanup() {
      std::error_code ec;
      for (const auto& p : paths) std::filesystem::remove(p, ec);
    }
  } cleanup{{part, sig_part}};
  DownloadLimits limits{options_.max_bytes, options_.connect_timeout, options_.stall_timeout,
                        options_.total_timeout};
  view_.Status(kDownloading);
  DownloadResult got;
  // At least one attempt is made even if attempts is 0 or less, so got holds a real result
  // afterwards. Download truncates the file, so each attempt starts from zero.
  for (int attempt = 0; attempt < std::max(1, options_.attempts); ++attempt) {
    got = Download(url, part, limits,
                   [&](std::uint64_t done, std::uint64_t total) { view_.Progress(done, total); });
    if (got.status == DownloadStatus::kOk) break;
    // Only a dropped or stalled transfer is worth another try from the start.
    if (got.status != DownloadStatus::kTruncated && got.status != DownloadStatus::kTimedOut) break;
  }
  switch (got.status) {
    case DownloadStatus::kOk:
      break;
    case DownloadStatus::kTruncated:
      return Fail(out, kSizeWrong);
    case DownloadStatus::kOverCap:
      return Fail(out, kTooLarge);
    case DownloadStatus::kWriteFailed:
      return Fail(out, kDiskFull);
    case DownloadStatus::kRefused:
    case DownloadStatus::kTimedOut:
      return Fail(out, kDownloadFailed);
  }

  view_.Status(kChecking);
  bool readable = false;
  const std::string data = ReadAll(part, &readable);
  if (!readable) return Fail(out, kFileGone);
  if (data.size() != got.bytes) return Fail(out, kSizeWrong);
  // An empty MD5 does not fail here. With a release key the signature decides; without one, a
  // matching MD5 is required below.
  const bool md5_matches = !u.md5.empty() && Lower(u.md5) == common::Md5Hex(data);
  if (!u.md5.empty() && !md5_matches) return Fail(out, kMd5Wrong);

  std::string key;
  bool key_present = false;
  if (!options_.release_key.empty() && std::filesystem::exists(options_.release_key)) {
    key = ReadAll(options_.release_key);
    key_present = true;
  }
  if (key_present) {
    DownloadLimits sig_limits = limits;
    sig_limits.max_bytes = kMaxSignatureBytes;
    // The signature is fetched with the same time-outs but its own small cap, and without
    // progress, so the bar shows only the program itself.
    const DownloadResult sig = Download(url + ".sig", sig_part, sig_limits, nullptr);
    if (sig.status != DownloadStatus::kOk) return Fail(out, kNoSignature);
    if (!common::VerifyRelease(key, data, ReadAll(sig_part))) return Fail(out, kBadSignature);
    out.signature_checked = true;
    view_.Status(kSignatureOk);
  } else {
    if (!md5_matches) return Fail(out, kMd5Wrong);  // nothing at all would vouch for it
    view_.Status(kUnsigned);
  }

  // The running client: its command line for the restart, then it is asked to quit.
  view_.Status(kInstalling);
  std::vector<std::string> args;
  std::filesystem::path cwd = options_.install_dir;
  // Text that is no number gives 0. The test for more than 1 matters because kill treats 0 and
  // negative numbers as groups of processes.
  const pid_t old_pid = static_cast<pid_t>(std::atoi(u.pid.c_str()));
  if (old_pid > 1) {
    std::error_code ec;
    const std::filesystem::path exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(old_pid) + "/exe", ec);
    // A process id that now belongs to another program is left alone.
    if (!ec && std::filesystem::equivalent(exe, target, ec) && !Ended(old_pid)) {
      // Read before the signal, because these /proc entries are of no use once the process has
      // ended.
      args = CommandLineOf(old_pid);
      std::filesystem::path dir =
          std::filesystem::read_symlink("/proc/" + std::to_string(old_pid) + "/cwd", ec);
      if (!ec) cwd = dir;
      ::kill(old_pid, SIGTERM);  // the client quits in order on SIGTERM
      if (!WaitEnded(old_pid, options_.quit_wait)) {
        ::kill(old_pid, SIGKILL);
        if (!WaitEnded(old_pid, std::chrono::seconds(5))) return Fail(out, kClientBusy);
      }
    }
  }
  // No client was running: the new program is started all the same, with its path as the only
  // argument and in the install folder.
  if (args.empty()) args.push_back(target.string());

  // Beside the target: mode, data on disk, then the rename over it. The old file
  // stays as the backup (a second name for it), so the target never goes missing.
  const std::filesystem::path backup = options_.install_dir / (u.target + ".old");
  std::error_code ec;
  // link fails if the name already exists, so the backup of an earlier update has to go first.
  std::filesystem::remove(backup, ec);
  // The part file was created 0600 and takes over the target's permissions; the mask drops the
  // file type, so 0100755 becomes 0755.
  if (::chmod(part.c_str(), target_stat.st_mode & 07777) != 0) return Fail(out, kReplaceFailed);
  {
    const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    // Synced again after chmod and before the rename, so that a crash does not leave the target's
    // name on a file whose contents never reached the disk.
    if (fd < 0 || ::fsync(fd) != 0) {
      if (fd >= 0) ::close(fd);
      return Fail(out, kReplaceFailed);
    }
    ::close(fd);
  }
  // Where the file system has no hard links, a copy serves as the backup.
  if (::link(target.c_str(), backup.c_str()) != 0) {
    std::filesystem::copy_file(target, backup, ec);
    if (ec) return Fail(out, kReplaceFailed);
  }
  if (::rename(part.c_str(), target.c_str()) != 0) return Fail(out, kReplaceFailed);
  SyncDirectory(options_.install_dir);
  out.replaced = true;

  // The new client says it has started by writing its version into the report.
  const std::filesystem::path report = options_.run_dir / ".update-started";
  // A report left by an earlier run would otherwise be read as the new client's answer.
  std::filesystem::remove(report, ec);
  const pid_t child = StartProgram(
      target, args, cwd, std::string(app::kStartedReportVariable) + "=" + report.string());
  bool started = false;
  if (child > 0) {
    const auto end = Clock::now() + options_.start_wait;
    // Ends at the first non-empty report, at the child's exit or at the time limit; only the first
    // counts as started.
    while (Clock::now() < end) {
      const std::string version = ReadAll(report);
      if (!version.empty()) {
        out.started_version = version;
        started = true;
        break;
      }
      if (Exited(child)) break;
      std::this_thread::sleep_for(kPollStep);
    }
  }
  if (started) {
    std::filesystem::remove(report, ec);
    view_.Status(std::string(kStartedVersion) + out.started_version);
    out.ok = true;
    out.text = std::string(kDone);
    view_.Status(kDone);
    view_.Finished(true, kDone);
    return out;
  }
  // Back to the old client, which is started again as it ran.
  if (child > 0 && !Exited(child)) {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  // The backup is the old file itself or its copy, so one rename restores it and uses up the
  // backup name. After a successful start the backup stays until the next update.
  if (::rename(backup.c_str(), target.c_str()) == 0) {
    SyncDirectory(options_.install_dir);
    // replaced stays true as well, so a caller has to look at both flags to know which program is
    // installed.
    out.rolled_back = true;
    // Started without the report variable, and its start is not waited for.
    StartProgram(target, args, cwd, {});
  }
  return Fail(out, kRolledBack);
}

}  // namespace portlyn::updater
