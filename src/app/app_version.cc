// The client's version text, the only definition of kAppVersion. PORTLYN_APP_VERSION
// set at compile time makes a build that reports another version.
#include "app/client.h"

#ifndef PORTLYN_APP_VERSION
#define PORTLYN_APP_VERSION "1.2.3"
#endif

namespace portlyn::app {

constexpr std::string_view kAppVersion = PORTLYN_APP_VERSION;

}  // namespace portlyn::app
