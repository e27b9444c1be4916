/*
 * Turns a text into a square grid of dark and light modules through libqrencode, then packs that
 * grid for a terminal. Encode copies the modules out and frees the library's symbol, so the result
 * owns all it needs.
 */
#include "app/qr_code.h"

#include <qrencode.h>

namespace portlyn::app {

std::optional<QrCode> QrCode::Encode(std::string_view text) {
  if (text.empty() || text.size() > 2000) return std::nullopt;
  QRcode* code =
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M);
  if (code == nullptr) return std::nullopt;
  QrCode out;
  out.size_ = code->width;
  out.dark_.resize(static_cast<std::size_t>(code->width) * code->width);
  for (std::size_t i = 0; i < out.dark_.size(); ++i) out.dark_[i] = (code->data[i] & 1) != 0;
  QRcode_free(code);
  return out;
}

std::vector<std::string> QrCode::TerminalLines() const {
  constexpr int kQuiet = 2;
  const int side = size_ + 2 * kQuiet;
  auto dark = [&](int x, int y) {
    x -= kQuiet;
    y -= kQuiet;
    return x >= 0 && y >= 0 && x < size_ && y < size_ && Dark(x, y);
  };
  std::vector<std::string> lines;
  for (int y = 0; y < side; y += 2) {
    std::string line;
    for (int x = 0; x < side; ++x) {
      const bool top = dark(x, y);
      // A symbol of 21 modules gives 25 rows and so 13 lines; the last line has no lower row,
      // which counts as light.
      const bool bottom = y + 1 < side && dark(x, y + 1);
      line += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace portlyn::app
