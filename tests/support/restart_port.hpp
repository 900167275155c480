// A listen port for a test whose next start binds the port the first one recorded.
#pragma once

#include <cstdint>

namespace larkspan::testing {

/// A loopback port below the kernel's ephemeral range, held for the test while it lives. A port
/// the kernel hands out (a bind to port 0, a client's source port) can be taken by any other
/// process between a stop and the next start on it. This one is only taken by a listener that
/// asks for it, and the socket held here keeps every other test away: it is bound with
/// SO_REUSEADDR and never listens, so the program's own listener (SO_REUSEADDR too) binds it
/// beside, while another test's probe, without the option, finds it in use.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  std::uint16_t number() const { return number_; }

 private:
  int held_ = -1;
  std::uint16_t number_ = 0;
};

}  // namespace larkspan::testing
