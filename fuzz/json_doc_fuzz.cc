// The JSON document on arbitrary input: parsing (plain and from the wire), paths,
// and the round trip of whatever it accepts. Seeds: tests/data/json-parsing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_doc.h"
#include "common/text_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace portlyn::common;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  JsonDoc doc;
  if (doc.Parse(bytes)) {
    const std::string once = doc.Serialise();
    JsonDoc again;
    if (!again.Parse(once) || again.Serialise() != once) std::abort();
    doc.GetText("type");
    doc.GetText("a.b[0]");
  }
  doc.ParseWire(bytes);
  doc.SerialiseWire();
  doc.SetText(bytes, "x");
  doc.GetText(bytes);
  doc.Has(bytes);
  GbkToUtf8(Utf8ToGbk(bytes));
  return 0;
}
