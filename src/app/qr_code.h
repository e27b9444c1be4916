// QrCode: the modules of a QR symbol drawn from a text (a payment or face-check
// address), and its drawing for a terminal with half-block characters, two rows of
// modules a line. A value; encoding is short and any thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portlyn::app {

class QrCode {
 public:
  // The symbol of the text's bytes (8-bit mode, medium error correction);
  // nullopt for an empty text or one too long for a symbol.
  static std::optional<QrCode> Encode(std::string_view text);

  int size() const { return size_; }
  bool Dark(int x, int y) const { return dark_[static_cast<std::size_t>(y * size_ + x)]; }
  // Lines of "█", "▀", "▄" and blanks with a quiet zone of two modules round the
  // symbol, dark modules as blocks (for a light-on-dark terminal invert the
  // terminal's colours).
  std::vector<std::string> TerminalLines() const;

 private:
  int size_ = 0;
  std::vector<bool> dark_;
};

}  // namespace portlyn::app
