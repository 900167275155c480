// Asio's and Beast's own compiled code (the scheduler, the reactor, socket operations, TLS
// streams, the HTTP parser and field table, WebSocket framing, Beast's deflate), built once
// here for the whole program and every test: every other unit sees only their declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
