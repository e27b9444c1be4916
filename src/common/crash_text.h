// Names of the fatal signals and their codes, for crash texts. Plain tables of
// literals, so the signal handler may use them. Any thread.
#pragma once

#include <signal.h>

namespace portlyn::common {

// "SIGSEGV" and so on; "signal" for one the capture does not take.
inline const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

inline const char* SignalDescription(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "Segmentation fault";
    case SIGBUS:
      return "Bus error";
    case SIGFPE:
      return "Floating point exception";
    case SIGILL:
      return "Illegal instruction";
    case SIGABRT:
      return "Aborted";
    default:
      return "Fatal signal";
  }
}

// The name of si_code for the signal ("SEGV_MAPERR", "SI_TKILL"), or null.
inline const char* SignalCodeName(int sig, int code) {
  switch (code) {
    case SI_USER:
      return "SI_USER";
    case SI_TKILL:
      return "SI_TKILL";
    case SI_QUEUE:
      return "SI_QUEUE";
    default:
      break;
  }
  if (code <= 0) return nullptr;
  switch (sig) {
    case SIGSEGV:
      return code == SEGV_MAPERR ? "SEGV_MAPERR" : code == SEGV_ACCERR ? "SEGV_ACCERR" : nullptr;
    case SIGBUS:
      return code == BUS_ADRALN   ? "BUS_ADRALN"
             : code == BUS_ADRERR ? "BUS_ADRERR"
             : code == BUS_OBJERR ? "BUS_OBJERR"
                                  : nullptr;
    case SIGFPE:
      return code == FPE_INTDIV   ? "FPE_INTDIV"
             : code == FPE_INTOVF ? "FPE_INTOVF"
             : code == FPE_FLTDIV ? "FPE_FLTDIV"
             : code == FPE_FLTINV ? "FPE_FLTINV"
                                  : nullptr;
    case SIGILL:
      return code == ILL_ILLOPC ? "ILL_ILLOPC" : code == ILL_PRVOPC ? "ILL_PRVOPC" : nullptr;
    default:
      return nullptr;
  }
}

// True when the signal came from the hardware (si_addr names the fault).
inline bool SignalHasAddress(int sig, int code) {
  return code > 0 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL);
}

}  // namespace portlyn::common
