#pragma once
// A few threads for work that may block or run long (reading a large directory or a whole file), so
// that it never holds a loop thread and the loop's other connections.
#include <boost/asio/thread_pool.hpp>

namespace platform {

boost::asio::thread_pool& BlockingPool();

}  // namespace platform
