// The "程序异常：" message box of the crash handler: a small window of its own, since
// the faulted process must not draw. With snapshot set, the box is drawn into that
// PNG file and closed at once instead of waiting for the user. Without the window
// toolkit built in, false (the text went to standard error already). Main thread.
#pragma once

#include <string>

namespace portlyn::crash {

// True when a display (or an offscreen platform) is there for the box.
bool DisplayAvailable();
bool ShowCrashBox(int argc, char** argv, const std::string& text, const std::string& snapshot);

}  // namespace portlyn::crash
