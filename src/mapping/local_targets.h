// LocalTargets: whether a mapping may relay visitors to its local address. An
// address of this machine (loopback, or one of its interfaces) always may; any
// other (a host of the user's network) only once the mapping was entered on this
// machine or the user said yes when asked before its first start. The answers are
// kept per mapping, together with the address they were given for, in
// local_targets.ini of the run directory, so a changed address is asked about
// again. Any thread; Ask blocks on the front end's answer.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "app/ini_file.h"
#include "control/mapping_record.h"

namespace portlyn::mapping {

inline constexpr std::string_view kLocalTargetsFileName = "local_targets.ini";

class LocalTargets {
 public:
  enum class Verdict {
    kLocal,    // an address of this machine
    kAllowed,  // entered here, or the user said yes
    kRefused,  // the user said no
    kUnasked,  // never asked
  };

  explicit LocalTargets(const std::filesystem::path& run_dir);

  // An address of this machine: 127.0.0.0/8, ::1, "localhost", the unspecified
  // address, or one of the interfaces' addresses. Host names are not looked up.
  static bool OnThisMachine(std::string_view host);

  Verdict Check(const control::MappingRecord& record) const;
  // The mapping was entered or changed on this machine with this address.
  void Entered(const control::MappingRecord& record);
  // The user's answer for the mapping's present address.
  void Answer(const control::MappingRecord& record, bool yes);
  // The question the front end is asked before the first start.
  static std::string Question(const control::MappingRecord& record);

 private:
  static std::string AddressOf(const control::MappingRecord& record);
  void Store(const control::MappingRecord& record, std::string_view answer);

  mutable app::IniFile file_;
};

}  // namespace portlyn::mapping
