#pragma once
// Values fixed by the build (CMake cache variables compiled into BuildInfo.cpp only).
namespace app {
extern const char* const Version;        // release version printed by -v
extern const char* const Environment;    // "prod" in the delivered build; "dev" adds a line to -v
extern const char* const DaemonLogPath;  // the system log file read for the daemon's lines
}  // namespace app
