#include "main/Entry.hpp"

#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "main/BuildInfo.hpp"
#include "main/MemoryTrim.hpp"
#include "main/Openbrowser.hpp"
#include "main/rootHandler.hpp"
#include "main/wsHandler.hpp"
#include "platform/console/Console.hpp"
#include "platform/flags/Flags.hpp"
#include "platform/http/FileServer.hpp"
#include "platform/http/Router.hpp"
#include "platform/http/Server.hpp"
#include "utils/SetServerPort.hpp"
#include "utils/SetVQFacePort.hpp"
#include "utils/SetVQFaceUrl.hpp"
#include "utils/SetVQWebRoot.hpp"

namespace app {

namespace {

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void PrintBuildInfo() {
  platform::console::Println({"velmar: Информация о сборке"});
  platform::console::Println({"Версия: ", Version});
  if (std::string(Environment) == "dev") platform::console::Println({"Окружение: ", Environment});
}

}  // namespace

int Entry(int argc, char** argv) {
  // Options come first: -v and -h answer without reading any setting, and a bad option ends the
  // process before anything is started.
  std::string program = argc > 0 ? argv[0] : "webserver";
  std::vector<platform::flags::BoolFlag> flags = {{"v", "release information", false}};
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = platform::flags::Parse(flags, args);
  if (parsed.outcome != platform::flags::Outcome::Ok) {
    std::string text;
    if (parsed.outcome == platform::flags::Outcome::Error) text = parsed.message + "\n";
    text += platform::flags::Usage(program, flags);
    platform::console::WriteAll(2, text);
    return parsed.outcome == platform::flags::Outcome::Help ? 0 : 2;
  }

  if (flags[0].value) {
    PrintBuildInfo();
    return 0;
  }

  // Each setting is read once, here; the order is the order of their lines on the console.
  const std::string port = utils::SetServerPort();
  const std::string faceUrl = utils::SetVQFaceUrl();
  const std::string facePort = utils::SetVQFacePort();
  auto [webRoot, homeErr] = utils::SetVQWebRoot();
  if (homeErr) {
    platform::console::Log("can't find home directory: " + *homeErr + "; set VQ_WEB_ROOT to the web folder");
    return 1;
  }

  // The routes are fixed before anything is served. Files under /static/ come from the web root's
  // static folder; every other path goes to the page handler, which falls back to the entry page.
  platform::http::Handler fs = platform::http::FileServer(webRoot);
  platform::http::Handler staticFs = platform::http::FileServer(webRoot + "/static");
  platform::http::Router router;
  router.Handle("/static/", platform::http::StripPrefix("/static/", staticFs));
  router.Handle("/", rootHandler(webRoot, fs));
  router.Handle("/ws", wsHandler(faceUrl, facePort));

  // The browser is started before the socket listens and never waited for, so a second start while
  // a server already runs still brings the page up (from that server) before this process ends on
  // the taken port.
  Openbrowser(BrowserAddress(port));
  platform::console::Println({"Server is listening... ", port});

  // Every connection takes a descriptor: allow as many as the system lets this process have. (After
  // the browser start, so the opener keeps the limits it was given.)
  RaiseOpenFileLimit();

  // A port that cannot be taken ends the process with status 1, so a service manager can tell it
  // from a stop asked for by the page (status 0).
  platform::http::Server server(router.AsHandler());
  if (auto err = server.Listen(port)) {
    platform::console::Log("listen failed: " + *err);
    return 1;
  }
  StartMemoryTrim();
  server.Serve();
  return 0;
}

}  // namespace app
