#include "proxy/server/peer_end.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "base/support/unique_fd.hpp"

namespace larkspan::proxy::server {

namespace {

bool is_loopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

/// Port and address of one end, in the table's (network) order.
void fill_end(const sockaddr_storage& address, __be16& port, __be32 (&words)[4]) {
  std::memset(words, 0, sizeof words);
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    port = v4.sin_port;
    std::memcpy(words, &v4.sin_addr, sizeof v4.sin_addr);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = v6.sin6_port;
    std::memcpy(words, &v6.sin6_addr, sizeof v6.sin6_addr);
  }
}

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

}  // namespace

PeerEnd loopback_peer_end(int fd) {
  sockaddr_storage ours{};
  sockaddr_storage theirs{};
  socklen_t ours_size = sizeof ours;
  socklen_t theirs_size = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_size) != 0 ||
      ours.ss_family != theirs.ss_family || !is_loopback(theirs)) {
    return PeerEnd::Unknown;
  }
  const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) return PeerEnd::Unknown;

  // One exact lookup of the client's socket: its own end is the source, ours the destination.
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<__u8>(theirs.ss_family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  fill_end(theirs, request.body.id.idiag_sport, request.body.id.idiag_src);
  fill_end(ours, request.body.id.idiag_dport, request.body.id.idiag_dst);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return PeerEnd::Unknown;
  }
  // The kernel answers an exact lookup while it takes the request: the answer is there already.
  alignas(nlmsghdr) std::array<char, 1024> answer{};
  const ssize_t got = ::recv(diag.get(), answer.data(), answer.size(), MSG_DONTWAIT);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return PeerEnd::Unknown;
  const auto* reply = reinterpret_cast<const nlmsghdr*>(answer.data());
  if (!NLMSG_OK(reply, static_cast<unsigned>(got)) || reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    // An error answer, "not found" included: the table says nothing sure about the client.
    return PeerEnd::Unknown;
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
  // A socket no process holds (closed, its last bytes still on their way) has no inode.
  if (found->idiag_inode == 0 || found->idiag_state == TCP_TIME_WAIT || found->idiag_state == TCP_CLOSE)
    return PeerEnd::Closed;
  if (found->idiag_state == TCP_FIN_WAIT1 || found->idiag_state == TCP_FIN_WAIT2 ||
      found->idiag_state == TCP_CLOSING)
    return PeerEnd::HalfClosed;
  return PeerEnd::Unknown;
}

}  // namespace larkspan::proxy::server
