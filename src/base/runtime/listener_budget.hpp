// The program's local listeners and the descriptors they may hold: each listener's cap on open
// connections from its share of the open-file limit, the count of one listener's open
// connections, and the refusal of a connection that cannot be accepted for want of a
// descriptor. Used by every accept loop (proxy, voice API, sharing host, egress shim, command
// bridge, skills capture); it never throws and never blocks.
#pragma once

#include <atomic>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace larkspan::runtime {

/// Descriptors kept for everything but listeners' connections (database, logs, children's
/// pipes, outbound requests, the runtime's own).
inline constexpr std::uint64_t kDescriptorsKeptBack = 256;

enum class Listener { Proxy, EgressShim, VoiceApi, SharingHost, CommandBridge, SkillsCapture };

/// The most connections `listener` keeps open at once under `open_file_limit`: its share of
/// the descriptors above `kDescriptorsKeptBack`, divided by what one connection holds (the
/// shares add up to all of them), within the listener's own least and most.
std::size_t connection_cap_for(Listener listener, std::uint64_t open_file_limit);
/// The same under the process's limit in force.
std::size_t connection_cap(Listener listener);

/// Marks a descriptor of the program's own close-on-exec (Asio opens its sockets without it);
/// children are handed none of them anyway, this keeps them from any exec of this process.
void close_on_exec(int fd);

/// True when an accept or a new socket failed for want of a descriptor or of kernel memory.
bool out_of_descriptors(const boost::system::error_code& ec);

/// Takes the one descriptor the accept loops keep in reserve (start-up calls it while
/// descriptors are plentiful; later calls keep the first, or take it back when it was lost).
/// An accept loop calls it before it accepts again after a pause, so a descriptor freed
/// meanwhile becomes the reserve before it becomes a connection.
void keep_descriptor_reserve();

/// What became of a connection waiting on a listener that is out of descriptors.
enum class Refusal {
  Refused,       // the one waiting longest was accepted and closed at once
  NoneWaiting,   // nobody waits (the accept failed for want of a descriptor all the same)
  NoDescriptor,  // one waits, but not even the reserve was there to take it with
};

/// After an accept on `listener_fd` failed for want of a descriptor: the reserve is let go, the
/// connection waiting longest is accepted and closed at once (its client sees a refused
/// connection instead of waiting), and the reserve is taken back. Another thread may take the
/// descriptor the reserve let go; then the reserve is missing until a descriptor is free again
/// (`keep_descriptor_reserve` takes it back first), and a listener with connections of its own
/// ends one that sends nothing to free one. Logs a warning naming the listener (at most one
/// line every few seconds per listener).
Refusal refuse_waiting_connection(int listener_fd, std::string_view listener_name);

/// The open connections of one listener against its cap.
class ConnectionCount {
 public:
  /// One counted connection: dropping it frees the place.
  class Place {
   public:
    explicit Place(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)) {}
    Place(Place&&) noexcept = default;
    Place& operator=(Place&&) noexcept = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      if (open_) open_->fetch_sub(1);
    }

   private:
    std::shared_ptr<std::atomic<std::size_t>> open_;
  };

  explicit ConnectionCount(std::size_t cap) : cap_(cap) {}
  /// A place when fewer than the cap are open; nothing otherwise (the caller closes the socket).
  std::optional<Place> try_take();
  std::size_t open() const { return open_->load(); }
  std::size_t cap() const { return cap_; }

 private:
  std::size_t cap_;
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace larkspan::runtime
