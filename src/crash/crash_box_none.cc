// The crash handler built without the window toolkit: no box.
#include "crash/crash_box.h"

namespace portlyn::crash {

bool DisplayAvailable() { return false; }

bool ShowCrashBox(int, char**, const std::string&, const std::string&) { return false; }

}  // namespace portlyn::crash
