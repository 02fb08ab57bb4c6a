// Separate compilation of Boost.Asio and Boost.Beast: their out-of-line code is compiled here once.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
