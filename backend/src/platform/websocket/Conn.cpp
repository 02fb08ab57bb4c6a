#include "platform/websocket/Conn.hpp"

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
  const asio::ip::tcp protocol = socket.local_endpoint(ec).protocol();
  if (ec) {
    socket.close(ignored);
    return std::nullopt;
  }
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
  return out;
}

}  // namespace platform::websocket
