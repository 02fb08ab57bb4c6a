#include "platform/websocket/Conn.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include "platform/websocket/ConnImpl.hpp"

namespace platform::websocket {

template class BasicConn<LoopSocket>;

std::optional<LoopSocket> ToLoopSocket(boost::asio::ip::tcp::socket socket, boost::system::error_code& ec) {
  namespace asio = boost::asio;
  boost::system::error_code ignored;
  const auto* loop = socket.get_executor().target<asio::io_context::executor_type>();
  if (loop == nullptr) {
    socket.close(ignored);
    ec = asio::error::operation_not_supported;
    return std::nullopt;
  }
  // The family the socket was opened with (a socket handed over as TCP may also be another
  // stream socket, as in the fuzz target).
  int domain = AF_INET;
  socklen_t len = sizeof domain;
  ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_DOMAIN, &domain, &len);
  const asio::ip::tcp protocol = domain == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  const auto native = socket.release(ec);
  if (ec) {
    socket.close(ignored);
    return std::nullopt;
  }
  LoopSocket out(*loop);
  out.assign(protocol, native, ec);
  if (ec) {
    ::close(native);
    return std::nullopt;
  }
  out.AskForInputLeft();
  return out;
}

}  // namespace platform::websocket
