#include "platform/BlockingPool.hpp"

namespace platform {

boost::asio::thread_pool& BlockingPool() {
  // Never destroyed: a task still running at exit must not meet a joined pool.
  static auto* pool = new boost::asio::thread_pool(2);
  return *pool;
}

}  // namespace platform
