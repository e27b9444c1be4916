// UpdateWindow: the updater's window ("Portlyn 更新小程序") in the client's dark or
// light look: the current text, a progress bar, and a close button once the job has
// ended. Its view() takes the job's reports from any thread and shows them through
// queued calls on the UI thread (and writes them to the log). RunUpdateWindow runs
// the job on a thread of its own under the window. Widgets: UI thread only.
#pragma once

#include <QWidget>
#include <atomic>
#include <filesystem>
#include <memory>

#include "updater/update_job.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace portlyn::updater {

class UpdateWindow : public QWidget {
 public:
  UpdateWindow(bool dark, const std::filesystem::path& log_file);
  ~UpdateWindow() override;
  UpdateView& view();
  // The job ended well.
  bool ok() const;

 private:
  class View;
  QLabel* label_;
  QProgressBar* bar_;
  QPushButton* close_;
  std::unique_ptr<View> view_;
};

// Runs the Qt event loop until the window is closed; the process's exit code.
int RunUpdateWindow(int argc, char** argv, const UpdateJobOptions& options, bool dark,
                    const std::filesystem::path& log_file);

}  // namespace portlyn::updater
