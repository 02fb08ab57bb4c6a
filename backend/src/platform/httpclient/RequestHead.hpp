#pragma once
// The request head of the loop's own plain-http path, written as libcurl writes it.
#include <string>
#include <string_view>

#include "platform/httpclient/Transfer.hpp"

namespace platform::httpclient {

// The request head libcurl writes for a request of this client (its header lines, their order and
// case), so that a backend sees the same bytes whichever way the request went. `h` is cleared
// first and keeps its room.
void WriteRequestHead(std::string& h, const Transfer& t, std::string_view userAgent);

}  // namespace platform::httpclient
