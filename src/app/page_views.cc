/*
 * Maps an editor field to its fixed answer name or help text.
 */
#include "app/page_views.h"

namespace portlyn::app {

std::string_view FieldName(EditorField field) {
  switch (field) {
    case EditorField::kLine:
      return "LINE";
    case EditorField::kRemotePort:
      return "REMOTE";
    case EditorField::kDomain:
      return "DOMAIN";
    case EditorField::kName:
      return "NAME";
    case EditorField::kLocalIp:
      return "LOCAL_IP";
    case EditorField::kLocalPort:
      return "LOCAL_PORT";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // when a new field lacks a case.
  return "";
}

std::string_view HelpText(EditorField field) {
  switch (field) {
    case EditorField::kLine:
      return kHelpLine;
    case EditorField::kRemotePort:
      return kHelpRemotePort;
    case EditorField::kName:
      return kHelpName;
    case EditorField::kLocalIp:
      return kHelpLocalAddress;
    case EditorField::kLocalPort:
      return kHelpLocalPort;
    case EditorField::kDomain:
      // Leaves the switch for the empty text below.
      break;
  }
  return "";
}

}  // namespace portlyn::app
