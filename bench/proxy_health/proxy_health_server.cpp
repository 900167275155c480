// Starts the local proxy on an ephemeral loopback port, prints
// "<port> <token>" on one line and serves until standard input closes.
#include <spdlog/spdlog.h>

#include <iostream>
#include <string>

#include "base/runtime/runtime.hpp"
#include "proxy/server/proxy_server.hpp"

int main() {
  using namespace larkspan::proxy::server;
  spdlog::set_level(spdlog::level::warn);
  const std::string token = "lkdev_rtk_" + std::string(64, 'b');
  ProxyServerConfig config;
  config.listen_address = "127.0.0.1";
  config.listen_port = 0;
  auto server = ProxyServer::create(config, nullptr, token);
  auto started = server->start();
  if (!started) {
    std::cerr << started.error().display() << "\n";
    return 1;
  }
  std::cout << started->port << " " << token << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (void)server->shutdown();
  larkspan::runtime::shutdown();
  return 0;
}
