#include "main/GatewaySession.hpp"

namespace app {

platform::websocket::Message& LoopMessage() {
  thread_local platform::websocket::Message message;
  return message;
}

template class BasicGatewaySession<platform::LoopSocket>;

}  // namespace app
