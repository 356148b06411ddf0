#ifndef HTTP_SERVING_CONNECTION_H_
#define HTTP_SERVING_CONNECTION_H_

#include <boost/asio/ip/tcp.hpp>

#include "http/serving/event_loop.h"
#include "http/serving/handler_pool.h"
#include "http/serving/loop_socket.h"
#include "http/route/route_table.h"
#include "memory/budget.h"

namespace http {

// Serves one accepted connection from peer on loop until it ends: reads into
// the connection's own buffer, runs its requests one after another, writes
// the replies, and closes, lingering while the client may still be sending.
// The handlers of routes that run long run on pool instead of the loop. Input
// beyond a connection's own allowance is paid from head_budget. Serves at
// once what needs no wait (most often the first request, which came with
// the connection), queues the rest on loop, and returns. Takes fd, the
// connection's socket as accept gave it, over: it is closed whatever
// happens, an exception thrown from here included.
void ServeConnection(int fd, const boost::asio::ip::tcp::endpoint& peer, const RouteTable& routes, EventLoop& loop,
                     HandlerPool& pool, memory::Budget& head_budget);

}  // namespace http

#endif  // HTTP_SERVING_CONNECTION_H_
