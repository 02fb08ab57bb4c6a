#include "main/Entry.hpp"

namespace app {
int Entry(int, char**) { return 0; }
}  // namespace app
