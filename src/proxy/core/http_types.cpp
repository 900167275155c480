/*
 * Builds complete, unstreamed replies from a status and a body, setting the content type that
 * matches; no content-length is set here, and the status is taken unchecked.
 */
#include "proxy/core/http_types.hpp"

#include "base/support/json_text.hpp"

namespace larkspan::proxy::core {

Reply json_reply(std::uint16_t status, const boost::json::value& body) {
  Reply reply;
  reply.status = status;
  reply.headers.append("content-type", "application/json");
  reply.body = json_text::compact(body);
  return reply;
}

Reply text_reply(std::uint16_t status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers.append("content-type", "text/plain; charset=utf-8");
  reply.body = std::move(body);
  return reply;
}

}  // namespace larkspan::proxy::core
