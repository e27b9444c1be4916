// The updater's face without a display: each text on its own line, and on a
// terminal a progress bar redrawn in place. It also appends every text to the
// updater's log file. Called from the job's thread only.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "updater/update_job.h"

namespace portlyn::updater {

class TerminalView : public UpdateView {
 public:
  TerminalView(std::FILE* out, std::filesystem::path log_file);
  void Status(std::string_view text) override;
  void Progress(std::uint64_t done, std::uint64_t total) override;
  void Finished(bool ok, std::string_view text) override;

 private:
  void EndBar();

  std::FILE* out_;
  const bool terminal_;
  const std::filesystem::path log_file_;
  bool bar_shown_ = false;
  int last_percent_ = -1;
};

}  // namespace portlyn::updater
