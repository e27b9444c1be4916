// The updater's window ("Portlyn 更新小程序"), in the client's dark or light look:
// the current text, a progress bar, and a close button once the job has ended. The
// job runs on a thread of its own; its reports reach the widgets through queued
// calls on the UI thread.
#pragma once

#include <filesystem>

#include "updater/update_job.h"

namespace portlyn::updater {

// Runs the Qt event loop until the window is closed; the process's exit code.
int RunUpdateWindow(int argc, char** argv, const UpdateJobOptions& options, bool dark,
                    const std::filesystem::path& log_file);

}  // namespace portlyn::updater
