/*
 * Gathers crash options from the client and the part's own fields, installs crash capture after
 * start-up, and writes a log line when only the raw form could be installed.
 */
#include "app/crash_capture_part.h"

#include "common/crash_capture.h"

namespace portlyn::app {

void CrashCapturePart::AfterStartUp() {
  common::CrashCaptureOptions options;
  options.run_dir = client_.run_dir();
  options.program = program_;
  options.message_box = message_box_;
  if (client_.log().persist()) {
    options.log_kind = "client";
    options.log_dir = client_.log().log_dir();
  }
  if (common::InstallCrashCapture(options) == common::CrashCaptureResult::kRawOnly) {
    client_.log().WriteLogLine(
        "SYSTEM", kClientLogSource,
        std::string(common::kCrashHandlerProgram) + " 未能启动：崩溃时只写入简要的 crash.txt");
  }
  // Comes after the installation, so that a test fault meets the installed capture.
  common::RunCrashTestSwitch();
}

}  // namespace portlyn::app
