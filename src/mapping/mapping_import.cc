/*
 * Adds the entries of a mapping file to the user's mappings and reports on each. ImportMappings
 * parses the text and hands one entry at a time to AddEntry, which sends it through the editor
 * page and blocks until the answer count moves on. A port answered as taken sends the entry round
 * again with a drawn port, for which Catalogue supplies the node data.
 */
#include "mapping/mapping_import.h"

#include <string>

#include "control/control_channel.h"
#include "mapping/mapping_file.h"

namespace portlyn::mapping {
namespace {

// The kept node catalogue, asked for when there is none yet; empty when none came
// (or the wait was stopped).
std::string Catalogue(MappingList& list, std::chrono::milliseconds wait,
                      const std::stop_token& stop) {
  std::string text = list.catalogue();
  if (!text.empty()) return text;
  // The count is read before the request goes out, so a reply that comes before the wait begins
  // still counts as newer.
  const std::uint64_t seen = list.catalogue_count();
  if (!list.nodes().FetchNodeCatalogue() || !list.WaitForCatalogue(seen, wait, stop)) return {};
  return list.catalogue();
}

app::ImportLine AddEntry(MappingList& list, std::size_t number, const MappingFileEntry& entry,
                         const ImportOptions& options, const std::stop_token& stop, bool* stopped) {
  app::ImportLine line;
  line.entry = number;
  line.name = entry.name;
  if (!entry.fields) {
    line.text = entry.error;
    return line;
  }
  EditorPage& page = list.editor_page();
  app::EditorFields f = *entry.fields;
  const bool http = f.protocol == app::Protocol::kHttp;
  bool random = !http && f.remote_port == kRandomPort;
  // Left empty when the file asks for a random port, so that no replaced port is reported for that
  // entry.
  const std::string file_port = random ? std::string() : f.remote_port;
  for (int tries = 0;; ++tries) {
    if (random) {
      const std::string catalogue = Catalogue(list, options.answer_wait, stop);
      if (stop.stop_requested()) {
        *stopped = true;
        line.text = std::string(kStoppedBeforeAdd);
        return line;
      }
      const app::Status drawn =
          catalogue.empty()
              ? app::Status::Refused(app::Refusal::kNotDone, std::string(kLineMissingForRandom))
              : RandomPortOf(catalogue, f.protocol, f.line, &f.remote_port);
      if (!drawn) {
        line.text = drawn.text();
        return line;
      }
    }
    // Read before SendAdd for the same reason as in Catalogue: a fast answer must not be missed.
    const std::uint64_t seen = page.LastAddAnswer().count;
    if (std::string refused = page.SendAdd(f); !refused.empty()) {
      line.text = std::move(refused);
      return line;
    }
    if (!page.WaitForAddAnswer(seen, options.answer_wait, stop)) {
      *stopped = stop.stop_requested();
      line.text = std::string(*stopped ? kStoppedAwaitingAnswer : kNoAddAnswer);
      return line;
    }
    line.text = page.LastAddAnswer().msg;
    if (line.text == control::kAddSucceeded) {
      line.added = true;
      line.remote = http ? f.domain : f.remote_port;
      if (!file_port.empty() && file_port != f.remote_port) line.taken_port = file_port;
      return line;
    }
    // Only a taken port is tried again, and never for HTTP. With port_tries 5, tries runs from 0
    // to 5: the file's port goes out once, then up to five drawn ones.
    if (http || line.text != kPortTaken || tries >= options.port_tries) return line;
    random = true;
  }
}

}  // namespace

app::ImportReport ImportMappings(MappingList& list, std::string_view file_text,
                                 std::stop_token stop, ImportOptions options) {
  app::ImportReport report;
  const MappingFile file = ReadMappingFile(file_text);
  if (!file.error.empty()) {
    report.error = file.error;
    return report;
  }
  for (std::size_t i = 0; i < file.entries.size() && !report.stopped; ++i) {
    report.stopped = stop.stop_requested();
    if (!report.stopped) {
      report.lines.push_back(
          AddEntry(list, i + 1, file.entries[i], options, stop, &report.stopped));
    }
  }
  return report;
}

}  // namespace portlyn::mapping
