#pragma once
#include <boost/asio/awaitable.hpp>
#include <functional>

#include "platform/http/Request.hpp"
#include "platform/http/ResponseWriter.hpp"

namespace platform::http {

// A request handler runs on the connection's own coroutine. It may change the request it is given
// (a handler in front of another passes on a changed path). An exception escaping it ends only
// its connection, without an answer.
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

}  // namespace platform::http
