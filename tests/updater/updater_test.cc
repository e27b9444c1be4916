// portlyn-updater as the client starts it: an install folder of the test with the
// updater beside a running stand-in client, the new build served over loopback
// HTTP with its detached signature, and every way it may fail.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "app/test_support.h"
#include "app/update_hand_off.h"
#include "common/crypto.h"
#include "common/release_signature.h"
#include "server/data_dir.h"
#include "server/service.h"
#include "server/storage.h"
#include "server/update_files.h"
#include "updater/update_job.h"

namespace portlyn::updater {
namespace {

using app::testing::ReadFile;
using app::testing::TempDir;
using app::testing::WaitFor;
using app::testing::WriteFile;

const std::filesystem::path kBinary = PORTLYN_BINARY_DIR;

// One file per path over HTTP/1.0; "truncate" announces more than it sends.
class FileServer {
 public:
  // With truncate set, Content-Length still gives the full size while half the body goes out: a
  // 10-byte body is announced as 10 and sent as 5.
  struct File {
    std::string body;
    bool truncate = false;
  };
  // The zeroed port lets the kernel pick a free one, which getsockname reads back for port(). The
  // thread starts last because Serve() needs the listening socket.
  FileServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: stop_ is set first so that the loop ends once shutdown wakes the blocked
  // accept4. The descriptor is closed after the join, so Serve() cannot call accept4 on a number
  // that has been reused.
  ~FileServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // May be called while the thread serves. A second Put for the same path replaces the first,
  // which the bad signature case relies on.
  void Put(const std::string& path, File file) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(file);
  }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  // Handles one connection at a time and closes it after the reply, as HTTP/1.0 allows. An unknown
  // path gets a 404, which is how a missing signature looks to the updater.
  void Serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (!stop_) ++requests_;
      std::string request;
      char buf[1024];
      // The request head may arrive in pieces, so it is collected up to the blank line or until
      // the peer closes.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // The path lies between the first two spaces: "GET /p/portlyn-client HTTP/1.0" gives
      // "/p/portlyn-client".
      const std::size_t a = request.find(' ');
      const std::size_t b = request.find(' ', a + 1);
      const std::string path = a == std::string::npos ? "" : request.substr(a + 1, b - a - 1);
      File file;
      bool found = false;
      {
        // The file is copied out under the lock, so halving the body below leaves the stored one
        // whole and a slow send does not block Put().
        std::lock_guard lock(mutex_);
        if (auto it = files_.find(path); it != files_.end()) {
          file = it->second;
          found = true;
        }
      }
      std::string reply;
      if (!found) {
        reply = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      } else {
        // Taken before the resize, or the shortened body would be announced with its true length.
        const std::size_t announced = file.body.size();
        if (file.truncate) file.body.resize(file.body.size() / 2);
        reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n" +
                file.body;
      }
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the test thread and the serving thread both use these two without the mutex,
  // which guards files_.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::map<std::string, File> files_;
  std::thread thread_;
};

// Starts args[0] with the given arguments and returns its pid, which the caller has to collect
// with waitpid. A file_limit caps the size of files the child may write, and output receives its
// stderr. If execve fails, the child exits with 127.
pid_t Spawn(const std::vector<std::string>& args, rlim_t file_limit = RLIM_INFINITY,
            const std::filesystem::path& output = {}, std::vector<std::string> more_env = {}) {
  std::vector<char*> argv;
  // These pointers borrow from args, which outlives the execve call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Made before fork: the test has threads.
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (std::string& e : more_env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Set in the child, so the test process keeps its own limit. Resource limits carry over execve
    // into the started program.
    if (file_limit != RLIM_INFINITY) {
      rlimit limit{file_limit, file_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (!output.empty()) {
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// The exit code, or -1 when it did not end in time.
int WaitExit(pid_t pid) {
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child still runs, so this polls until the pid itself
  // comes back.
  const bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // The child has been killed and collected by now, so no zombie stays behind. No real result
    // can be -1.
    return -1;
  }
  // A child ended by a signal gives 128 plus its number, as in a shell: SIGKILL, 9, becomes 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Signal 0 delivers nothing; the call just tests whether the pid exists and may be signalled.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Each test begins with version 1.2.3 installed and running, the bytes of 1.2.4 in memory, and the
// public half of a fresh release key in the run folder. The old client is a child of the test
// process, so the test has to collect it.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = dir_.path() / "bin";
    run_ = dir_.path() / "run";
    std::filesystem::create_directories(install_);
    std::filesystem::create_directories(run_);
    std::filesystem::copy_file(kBinary / "src/updater/portlyn-updater",
                               install_ / "portlyn-updater");
    old_bytes_ = ReadFile(kBinary / "tests/fake_client_1.2.3");
    new_bytes_ = ReadFile(kBinary / "tests/fake_client_1.2.4");
    ASSERT_FALSE(old_bytes_.empty());
    ASSERT_FALSE(new_bytes_.empty());
    std::filesystem::copy_file(kBinary / "tests/fake_client_1.2.3", install_ / "portlyn-client");
    keys_ = *common::MakeReleaseKeyPair();
    WriteFile(run_ / "release_public.pem", keys_.public_pem);
    old_pid_ = Spawn({(install_ / "portlyn-client").string(), run_.string()});
    // The client reports its start by writing its pid to this file. Removing it afterwards means
    // that a later ran-1.2.3 proves a restart, which the rollback test waits for.
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(run_ / "ran-1.2.3"); }));
    std::filesystem::remove(run_ / "ran-1.2.3");
  }
  // A client started by the updater is not a child of the test, so its pid comes from the file it
  // wrote. The one from SetUp is killed if still there and then collected.
  void TearDown() override {
    for (const char* v : {"1.2.3", "1.2.4"}) {
      const std::string pid = ReadFile(run_ / (std::string("ran-") + v));
      if (!pid.empty()) ::kill(std::atoi(pid.c_str()), SIGKILL);
    }
    if (Alive(old_pid_)) ::kill(old_pid_, SIGKILL);
    ::waitpid(old_pid_, nullptr, 0);
  }
  // The signature covers the full body even when the reply is truncated. With sign false, a
  // signature put earlier stays in place, so the no signature case uses a path of its own.
  void Serve(const std::string& body, bool sign = true, bool truncate = false) {
    server_.Put("/p/portlyn-client", {body, truncate});
    if (sign) server_.Put("/p/portlyn-client.sig", {common::SignRelease(keys_.private_pem, body)});
  }
  // An empty version leaves that field blank; the test without self-update fills it because the
  // printed message names it.
  void Instruct(const std::string& address, const std::string& md5,
                const std::string& version = "") {
    ASSERT_TRUE(app::WriteUpdateInstructions(
        run_, {address, "portlyn-client", md5, std::to_string(old_pid_), version}));
  }
  std::string Address() const {
    return "127.0.0.1:" + std::to_string(server_.port()) + "/p/portlyn-client";
  }
  // Runs the updater to its end; its exit code.
  int RunUpdater(rlim_t file_limit = RLIM_INFINITY, std::vector<std::string> more_env = {}) {
    return WaitExit(Spawn({(install_ / "portlyn-updater").string(), "--run-dir", run_.string(),
                           "--no-window", "--start-wait", "20"},
                          file_limit, dir_.path() / "updater.out", std::move(more_env)));
  }
  // Spawn() empties the file at every run, so in a loop this holds the text of the latest run
  // alone.
  std::string Output() { return ReadFile(dir_.path() / "updater.out"); }

  TempDir dir_;
  std::filesystem::path install_;
  std::filesystem::path run_;
  std::string old_bytes_;
  std::string new_bytes_;
  common::ReleaseKeyPair keys_;
  FileServer server_;
  pid_t old_pid_ = 0;
};

TEST_F(UpdaterTest, ReplacesTheClientAndStartsTheNewOne) {
  Serve(new_bytes_);
  Instruct(Address(), common::Md5Hex(new_bytes_));
  EXPECT_EQ(RunUpdater(), 0) << Output();
  EXPECT_NE(Output().find("更新成功，正在启动软件"), std::string::npos);
  EXPECT_NE(Output().find("更新文件签名校验通过"), std::string::npos);
  EXPECT_EQ(ReadFile(install_ / "portlyn-client"), new_bytes_);
  // The replaced client is kept beside the new one, byte for byte.
  EXPECT_EQ(ReadFile(install_ / "portlyn-client.old"), old_bytes_);
  EXPECT_EQ(WaitExit(old_pid_), 0);  // asked to quit, and it did
  // The new one runs with the old one's arguments.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(run_ / "ran-1.2.4"); }));
  EXPECT_TRUE(Alive(std::atoi(ReadFile(run_ / "ran-1.2.4").c_str())));
  EXPECT_NE(ReadFile(run_ / "logs/updater.log").find("更新成功"), std::string::npos);
}

// Without the public key file there is nothing to check a signature against. No signature is
// served either, so success here rests on the MD5, and both the output and the log must say so.
TEST_F(UpdaterTest, WithoutAReleaseKeyTheMd5AloneIsCheckedAndSaidSo) {
  std::filesystem::remove(run_ / "release_public.pem");
  Serve(new_bytes_, false);
  Instruct(Address(), common::Md5Hex(new_bytes_));
  EXPECT_EQ(RunUpdater(), 0) << Output();
  EXPECT_NE(Output().find("没有发布公钥，更新文件未经签名校验"), std::string::npos);
  EXPECT_NE(ReadFile(run_ / "logs/updater.log").find("未经签名校验"), std::string::npos);
  EXPECT_EQ(ReadFile(install_ / "portlyn-client"), new_bytes_);
}

// The cases share one fixture and one running client, so each must leave the install folder as it
// found it for the next. Each prepare step writes fresh instructions, and Serve() restores a good
// build and signature where a case needs them.
TEST_F(UpdaterTest, EveryFailureLeavesTheOldClientRunning) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    rlim_t file_limit;
    const char* text;
  };
  const std::string md5 = common::Md5Hex(new_bytes_);
  // Nothing is expected to listen on loopback port 1, so the connection is refused at once.
  const std::string closed = "127.0.0.1:1/p/portlyn-client";
  Case cases[] = {
      {"wrong md5",
       [&] {
         Serve(new_bytes_);
         // The build and its signature match; just the MD5 in the instructions is of other data.
         Instruct(Address(), common::Md5Hex("x"));
       },
       RLIM_INFINITY, "文件 MD5 有问题，请尝试重新下载"},
      {"bad signature",
       [&] {
         Serve(new_bytes_);
         // Made with the right key but over other data, while the MD5 is correct, so the signature
         // check has to be what stops the update.
         server_.Put("/p/portlyn-client.sig", {common::SignRelease(keys_.private_pem, "other")});
         Instruct(Address(), md5);
       },
       RLIM_INFINITY, "更新文件签名校验失败，已取消更新"},
      {"no signature",
       [&] {
         server_.Put("/unsigned/portlyn-client", {new_bytes_, false});  // no .sig beside it
         Instruct("127.0.0.1:" + std::to_string(server_.port()) + "/unsigned/portlyn-client", md5);
       },
       RLIM_INFINITY, "更新文件没有签名，已取消更新"},
      {"truncated",
       [&] {
         Serve(new_bytes_, true, true);
         Instruct(Address(), md5);
       },
       RLIM_INFINITY, "下载失败，获取文件大小错误"},
      {"refused", [&] { Instruct(closed, md5); }, RLIM_INFINITY, "下载失败，请检查网络后重试"},
      {"full disk",
       [&] {
         // The limit of 4096 bytes below makes the write fail part way, standing in for a full
         // disk. The build must be larger than that for the case to work.
         Serve(new_bytes_);
         Instruct(Address(), md5);
       },
       4096, "下载失败，无法写入更新文件（磁盘空间不足？）"},
      {"no address", [&] { Instruct("", md5); }, RLIM_INFINITY, "下载地址有误，无法进行更新"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    EXPECT_EQ(RunUpdater(c.file_limit), 1) << Output();
    EXPECT_NE(Output().find(c.text), std::string::npos) << Output();
    EXPECT_EQ(ReadFile(install_ / "portlyn-client"), old_bytes_);
    EXPECT_TRUE(Alive(old_pid_));
    // A failed download must not leave its partial file in the install folder.
    EXPECT_FALSE(std::filesystem::exists(install_ / ".portlyn-client.download"));
  }
}

// The broken build has a correct MD5 and signature, so the update gets past the checks and as far
// as starting it.
TEST_F(UpdaterTest, ANewClientThatEndsAtOnceIsRolledBack) {
  const std::string broken = ReadFile(kBinary / "tests/fake_client_broken");
  Serve(broken);
  Instruct(Address(), common::Md5Hex(broken));
  EXPECT_EQ(RunUpdater(), 1) << Output();
  EXPECT_NE(Output().find("新版本启动失败，已恢复原版本"), std::string::npos);
  EXPECT_EQ(ReadFile(install_ / "portlyn-client"), old_bytes_);
  // The first client has quit by now, so the ran-1.2.3 awaited below comes from a new process.
  EXPECT_EQ(WaitExit(old_pid_), 0);
  // The old version runs again, as it was started.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(run_ / "ran-1.2.3"); }));
}

// The service keeps, signs and serves the build itself: the whole update on loopback.
TEST_F(UpdaterTest, TheServiceServesTheSignedBuild) {
  const std::string data = (dir_.path() / "service").string();
  std::string error;
  ASSERT_TRUE(server::InitDataDir(data, 2048, &error)) << error;
  server::ServiceOptions options;
  options.data_dir = data;
  // Lets the system choose the ports; the update port is read from the result of Start() and goes
  // into the published address.
  options.ephemeral_ports = true;
  options.log_sink = [](std::string_view) {};
  server::Service service(options);
  auto ports = service.Start(&error);
  ASSERT_TRUE(ports) << error;
  ASSERT_NE(ports->update, 0);
  const std::filesystem::path build = dir_.path() / "portlyn-client";
  std::filesystem::copy_file(kBinary / "tests/fake_client_1.2.4", build);
  ASSERT_TRUE(server::PublishUpdateFile(data, "1.2.4", build.string(),
                                        "http://127.0.0.1:" + std::to_string(ports->update),
                                        "新版本", &error))
      << error;
  const server::VersionInfo info = service.storage()->GetVersionInfo();
  EXPECT_EQ(info.md5, common::Md5Hex(new_bytes_));
  // The operator hands out the release key beside the two others.
  std::filesystem::copy_file(server::DataPath(data, server::kReleasePublicKeyFile),
                             run_ / "release_public.pem",
                             std::filesystem::copy_options::overwrite_existing);
  // The fixture's public key was overwritten above because the service signs with its own key; the
  // old one would not match this signature.
  Instruct(info.url, info.md5);
  EXPECT_EQ(RunUpdater(), 0) << Output();
  EXPECT_NE(Output().find("更新文件签名校验通过"), std::string::npos);
  EXPECT_EQ(ReadFile(install_ / "portlyn-client"), new_bytes_);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(run_ / "ran-1.2.4"); }));
  service.Stop();
}

// A client the build or the package manager keeps: the updater replaces and
// downloads nothing and says the new version and where it is.
TEST_F(UpdaterTest, WithoutSelfUpdateNothingIsReplaced) {
  // Build, signature and MD5 are all good, so the environment variable passed below is what holds
  // the update back.
  Serve(new_bytes_);
  Instruct(Address(), common::Md5Hex(new_bytes_), "1.2.4");
  EXPECT_EQ(RunUpdater(RLIM_INFINITY, {"PORTLYN_NO_SELF_UPDATE=1"}), 0) << Output();
  EXPECT_NE(
      Output().find("软件由系统软件包管理，请用软件包管理器更新。新版本 1.2.4 的下载地址：http://" +
                    Address()),
      std::string::npos)
      << Output();
  // Zero connections shows that neither the build nor its signature was fetched.
  EXPECT_EQ(server_.requests(), 0);
  EXPECT_EQ(ReadFile(install_ / "portlyn-client"), old_bytes_);
  EXPECT_FALSE(std::filesystem::exists(install_ / "portlyn-client.old"));
  EXPECT_TRUE(Alive(old_pid_));
}

// dpkg is asked whether a package owns the executable.
TEST(OwnedByPackageTest, DpkgKnowsItsOwnFilesOnly) {
  if (::access("/usr/bin/dpkg-query", X_OK) != 0) GTEST_SKIP() << "no dpkg on this system";
  // On a system with dpkg, the query tool itself is a file that a package owns.
  EXPECT_TRUE(OwnedByPackage("/usr/bin/dpkg-query"));
  TempDir dir;
  WriteFile(dir.path() / "portlyn", "x");
  EXPECT_FALSE(OwnedByPackage(dir.path() / "portlyn"));
}

TEST(UpdateAddressTest, SchemesAndBareAddresses) {
  EXPECT_EQ(NormaliseAddress("dl.example.com/p/portlyn"), "http://dl.example.com/p/portlyn");
  EXPECT_EQ(NormaliseAddress("https://dl.example.com/p"), "https://dl.example.com/p");
  EXPECT_EQ(NormaliseAddress("HTTP://a/b"), "HTTP://a/b");
  EXPECT_EQ(NormaliseAddress("file:///etc/passwd"), "");
  EXPECT_EQ(NormaliseAddress("ftp://a/b"), "");
  EXPECT_EQ(NormaliseAddress(""), "");
  EXPECT_EQ(NormaliseAddress("a b"), "");
}

}  // namespace
}  // namespace portlyn::updater
