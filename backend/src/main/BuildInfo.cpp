/*
 * Turns the build's preprocessor definitions into constants that other sources link against.
 */
#include "main/BuildInfo.hpp"

namespace app {
const char* const Version = WEBSERVER_VERSION;
const char* const Environment = WEBSERVER_ENVIRONMENT;
const char* const DaemonLogPath = WEBSERVER_DAEMON_LOG_PATH;
}  // namespace app
