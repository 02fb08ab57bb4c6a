#pragma once

namespace app {
// The program's entry operation: options, build information, settings, routes, browser, serving.
int Entry(int argc, char** argv);
}  // namespace app
