// Separate compilation of Boost.Asio: its out-of-line code is compiled here once.
#include <boost/asio/impl/src.hpp>
