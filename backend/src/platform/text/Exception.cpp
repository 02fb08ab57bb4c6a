/*
 * Rethrows the stored exception to learn its type; a null pointer returns first, since rethrowing
 * one is undefined.
 */
#include "platform/text/Exception.hpp"

namespace platform::text {

std::string ExceptionText(std::exception_ptr e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace platform::text
