/*
 * Turns a caught exception into text by rethrowing it and matching its type; a TracedError stores
 * its call stack on construction, before unwinding discards those frames.
 */
#include "platform/text/Exception.hpp"

#include <execinfo.h>

#include <cstdlib>

namespace platform::text {

namespace {
constexpr int kTraceFrames = 64;
constexpr std::size_t kTraceBytes = 64 * 1024;

std::string CurrentTrace() {
  void* frames[kTraceFrames];
  const int n = ::backtrace(frames, kTraceFrames);
  if (n <= 0) return {};
  char** names = ::backtrace_symbols(frames, n);
  std::string trace;
  for (int i = 0; i < n; ++i) {
    std::string line = names ? std::string(names[i]) : std::string("?");
    // The newline counts too; a line that would pass the limit is dropped whole, with all frames
    // after it.
    if (trace.size() + line.size() + 1 > kTraceBytes) break;
    trace.append(line).push_back('\n');
  }
  // The array and its strings share one allocation, so one free releases both.
  std::free(names);
  return trace;
}
}  // namespace

std::string ExceptionText(std::exception_ptr e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const TracedError& ex) {
    // Must be matched before std::exception, its base, which would otherwise catch it.
    return ex.text();
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

TracedError::TracedError(const std::string& what) : std::runtime_error(what), text_(what), trace_(CurrentTrace()) {}

std::string ExceptionTrace(std::exception_ptr e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const TracedError& ex) {
    return ex.trace();
  } catch (...) {
    return {};
  }
}

}  // namespace platform::text
