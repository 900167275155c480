// The pairing QR code: the web client link of the token rendered as a QR symbol
// (level M, smallest version, automatic modes, best mask) in one-line SVG markup.
// Called by the key commands; pure apart from the encoder, logs nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::remote::qr {

struct PairingQr {
  std::string url;
  std::optional<std::string> svg;  // none when the link does not fit a QR symbol
};

PairingQr render_svg(std::string_view endpoint, std::string_view token);

/// The SVG of a w×w module matrix (row by row, true for dark) with a 4-module quiet zone.
std::string matrix_svg(const std::vector<bool>& modules, int width);

}  // namespace larkspan::remote::qr
