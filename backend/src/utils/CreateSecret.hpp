#pragma once
#include <string>

namespace utils {
// n ASCII letters ("a".."z" then "A".."Z"), each drawn uniformly and independently from a
// cryptographically secure source. Safe to call from several threads at once.
std::string CreateSecret(int n);
}  // namespace utils
