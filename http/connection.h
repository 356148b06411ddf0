#ifndef HTTP_CONNECTION_H_
#define HTTP_CONNECTION_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/event_loop.h"
#include "http/handler_pool.h"
#include "http/route_table.h"

namespace http {

// Serves one accepted connection on loop until it ends: reads into the
// connection's own buffer, runs its requests one after another, writes the
// replies, and closes, lingering while the client may still be sending.
// Handlers that have run long lately run on pool instead of the loop.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             const RouteTable& routes, EventLoop& loop,
                                             HandlerPool& pool);

}  // namespace http

#endif  // HTTP_CONNECTION_H_
