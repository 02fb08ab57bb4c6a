/*
 * Maps the cleaned request path onto a file below the root and passes its open descriptor to the
 * response writer, or answers not found when the open fails.
 */
#pragma once
// Stand-in until the file handler lands.
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/http/Handler.hpp"
#include "platform/http/Router.hpp"

namespace platform::http {
inline Handler FileServer(std::string root) {
  return [root](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    std::string p = CleanRequestPath(r.path);
    // With root "web", the cleaned path "/docs/" opens "web/docs/index.html".
    if (p.back() == '/') p += "index.html";
    std::string name = (root.empty() ? "." : root) + p;
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) { NotFound(w); co_return; }
    auto f = std::make_shared<File>(fd);
    struct stat st{};
    ::fstat(fd, &st);
    w.WriteFile(f, 0, st.st_size);
    co_return;
  };
}
}  // namespace platform::http
