#include "platform/websocket/Conn.hpp"

#include "platform/websocket/ConnImpl.hpp"

namespace platform::websocket {

template class BasicConn<boost::asio::ip::tcp::socket>;

}  // namespace platform::websocket
