#include "main/GatewaySession.hpp"

namespace app {

template class BasicGatewaySession<platform::LoopSocket>;

}  // namespace app
