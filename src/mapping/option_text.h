// The option text of a mapping ("setting"): markers for the access-list mode,
// the payload transforms and the automatic start, followed by the user's advanced
// parameters; how the editor builds it, reads it back and fingerprints a mapping.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "app/page_views.h"
#include "control/mapping_record.h"

namespace portlyn::mapping {

using app::MappingOptions;

// "black_", "white_", "compress_", "encrypt_", "autoStart_" in this order where
// they apply, then the advanced parameters without trailing blanks.
std::string BuildOptionText(const MappingOptions& options);
// Each toggle is on when its word occurs anywhere; the advanced parameters are
// what is left once the words and then every "_" are removed. With neither list
// mode in the text, black is on (the editor shows exactly one of the two).
MappingOptions ReadOptionText(std::string_view text);

std::string TrimTrailingBlanks(std::string_view text);
// The bandwidth mode chosen by the user: every "-fm=1" leaves the advanced
// parameters; the unlimited mode then appends one.
std::string ApplyBandwidthMode(std::string_view advanced, bool unlimited);

// The two fingerprints of an edit: of the name, and of the fields whose change
// needs the running mapping restarted.
struct ChangeFingerprints {
  std::string name;
  std::string fields;
  bool operator==(const ChangeFingerprints&) const = default;
};
ChangeFingerprints Fingerprint(const control::MappingRecord& record);

}  // namespace portlyn::mapping
