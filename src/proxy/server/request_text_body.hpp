// The body type the server reads a request's body into: the bytes in one std::string with room
// after them for the request-facts reader. Used by the server's request parser only; it never
// zero-fills what the next piece overwrites (Beast's string body resizes for each piece).
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <cstdint>
#include <cstring>
#include <string>

#include "proxy/core/request_facts.hpp"

namespace larkspan::proxy::server {

struct RequestTextBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool IsRequest, class Fields>
    reader(boost::beast::http::header<IsRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.max_size() - kRequestTextPadding) {
        ec = boost::beast::http::error::buffer_overflow;
        return;
      }
      // The declared length at once, with the facts reader's room after it.
      body_.reserve(static_cast<std::size_t>(*length) + kRequestTextPadding);
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      const std::size_t extra = boost::asio::buffer_size(buffers);
      const std::size_t size = body_.size();
      if (extra > body_.max_size() - kRequestTextPadding - size) {
        ec = boost::beast::http::error::buffer_overflow;
        return 0;
      }
      ec = {};
      // A body of unknown length (chunks) grows by doubling, not by each piece.
      if (const std::size_t wanted = size + extra + kRequestTextPadding; wanted > body_.capacity())
        body_.reserve(std::max(wanted, body_.capacity() * 2));
      body_.resize_and_overwrite(size + extra, [&](char* data, std::size_t) {
        char* dest = data + size;
        for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
          if (piece.size() == 0) continue;
          std::memcpy(dest, piece.data(), piece.size());
          dest += piece.size();
        }
        return size + extra;
      });
      return extra;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace larkspan::proxy::server
