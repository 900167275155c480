#include "remote/qr.hpp"

#include <fmt/format.h>
#include <qrencode.h>

#include <memory>

#include "remote/config.hpp"

namespace larkspan::remote::qr {
namespace {

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::string matrix_svg(const std::vector<bool>& modules, int width) {
  const int n = width + 8;
  std::string out;
  out.reserve(static_cast<std::size_t>(n) * n * 12 + 160);
  out += fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {} {}" shape-rendering="crispEdges">)", n, n);
  out += fmt::format(R"(<rect width="{}" height="{}" fill="#ffffff"/>)", n, n);
  for (int row = 0; row < width; ++row) {
    for (int column = 0; column < width; ++column) {
      if (!modules[static_cast<std::size_t>(row) * width + column]) continue;
      out += fmt::format(R"(<rect x="{}" y="{}" width="1" height="1" fill="#111111"/>)", column + 4, row + 4);
    }
  }
  out += "</svg>";
  return out;
}

PairingQr render_svg(std::string_view endpoint, std::string_view token) {
  PairingQr result;
  result.url = config::web_client_url(endpoint, token);
  std::unique_ptr<QRcode, QrFree> code(
      QRcode_encodeString(result.url.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) return result;
  std::vector<bool> modules(static_cast<std::size_t>(code->width) * code->width);
  for (std::size_t i = 0; i < modules.size(); ++i) modules[i] = (code->data[i] & 1) != 0;
  result.svg = matrix_svg(modules, code->width);
  return result;
}

}  // namespace larkspan::remote::qr
