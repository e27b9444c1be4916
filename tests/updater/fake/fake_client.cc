// A stand-in client for the updater's tests: it reports its version as the client
// does once it has started, notes that it ran, and runs until SIGTERM. Built once
// per version text; the version "broken" ends at once without reporting.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef FAKE_VERSION
#define FAKE_VERSION "0"
#endif

int main(int argc, char** argv) {
  if (std::strcmp(FAKE_VERSION, "broken") == 0) return 1;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  // The test names a folder as the first argument: "ran-VERSION" there holds the pid.
  if (argc > 1) {
    const std::string note = std::string(argv[1]) + "/ran-" FAKE_VERSION;
    if (FILE* f = std::fopen((note + ".part").c_str(), "w")) {
      std::fprintf(f, "%d", static_cast<int>(getpid()));
      std::fclose(f);
      std::rename((note + ".part").c_str(), note.c_str());
    }
  }
  if (const char* report = std::getenv("PORTLYN_UPDATE_STARTED_REPORT")) {
    if (FILE* f = std::fopen(report, "w")) {
      std::fputs(FAKE_VERSION, f);
      std::fclose(f);
    }
  }
  int received = 0;
  sigwait(&set, &received);
  return 0;
}
