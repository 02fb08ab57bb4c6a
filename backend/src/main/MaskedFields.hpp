#pragma once
#include <string_view>
#include <vector>

namespace app {

// The request header fields whose values the console lines of "/" and "/ws" print as ***:
// credentials never reach the console.
inline const std::vector<std::string_view> MaskedFields = {"Authorization", "Proxy-Authorization", "Cookie"};

}  // namespace app
