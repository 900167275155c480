#include "remote/qr.hpp"

#include <gtest/gtest.h>

namespace larkspan::remote::qr {
namespace {

TEST(RemoteQr, RendersTheSymbolWithAQuietZone) {
  // A 57-character token after a short origin fits version 3 or 4 at level M; check the geometry it reports.
  const auto rendered =
      render_svg("https://relay.example", "lks1.ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(rendered.url, "https://relay.example/#lks1.ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST");
  ASSERT_TRUE(rendered.svg);
  const std::string& svg = *rendered.svg;
  const auto view = svg.find("viewBox=\"0 0 ");
  ASSERT_NE(view, std::string::npos);
  const int n = std::stoi(svg.substr(view + 13));
  EXPECT_EQ((n - 8 - 17) % 4, 0);
  EXPECT_TRUE(
      svg.starts_with(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 )" + std::to_string(n) + " " +
                      std::to_string(n) + R"(" shape-rendering="crispEdges"><rect width=")" +
                      std::to_string(n) + R"(" height=")" + std::to_string(n) +
                      R"(" fill="#ffffff"/><rect x="4" y="4" width="1" height="1" fill="#111111"/>)"));
  EXPECT_TRUE(svg.ends_with("</svg>"));
  EXPECT_EQ(svg.find('\n'), std::string::npos);
}

TEST(RemoteQr, VersionThreeLayoutAndOversizedLinks) {
  // Version 3: 29 modules, a 37-unit square; only dark modules are drawn.
  std::vector<bool> modules(29 * 29, false);
  modules[0] = true;
  modules[29 * 28 + 28] = true;
  const std::string svg = matrix_svg(modules, 29);
  EXPECT_EQ(svg,
            R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 37 37" shape-rendering="crispEdges">)"
            R"(<rect width="37" height="37" fill="#ffffff"/>)"
            R"(<rect x="4" y="4" width="1" height="1" fill="#111111"/>)"
            R"(<rect x="32" y="32" width="1" height="1" fill="#111111"/></svg>)");
  // 40 characters of payload at level M is version 3 for byte mode.
  const auto v3 = render_svg("https://r.io", "abcdefghijklmnopqrstuvwxyz");
  ASSERT_TRUE(v3.svg);
  EXPECT_NE(v3.svg->find(R"(viewBox="0 0 37 37")"), std::string::npos) << v3.svg->substr(0, 120);
  const auto huge = render_svg("https://relay.example", std::string(3000, 'a'));
  EXPECT_FALSE(huge.svg);
}

}  // namespace
}  // namespace larkspan::remote::qr
