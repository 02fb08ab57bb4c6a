#pragma once
// Chooses the reply to one gateway request by its controller, and produces it: the one way every
// request of the gateway is answered.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "customTypes/IncomeMessage.hpp"
#include "main/GatewayReplies.hpp"
#include "main/ReplyText.hpp"
#include "main/collectDaemonLog.hpp"
#include "platform/console/Console.hpp"
#include "utils/BackEndRequest.hpp"

namespace app {

// What the gateway's requests are answered from, fixed for the life of the process: the backend
// service (its base URL and port) and the system log file the daemon's lines are read from.
struct Gateway {
  std::string faceUrl;
  std::string facePort;
  std::string daemonLogPath;
};

// What a request's dispatch gives its handler.
struct Dispatched {
  std::optional<Reply> reply;  // none: the request has no reply
  // The reply came after a wait (the loop ran other handlers meanwhile), not inside the call.
  bool waited = false;
  // The request's work failed: the connection ends as one whose handler failed.
  std::optional<std::exception_ptr> failure;
};

// In this order, the first that holds deciding (controllers compared byte for byte):
//   1. empty controller or method: an empty reply, given inside the call;
//   2. "GET_VQ_LOG": the daemon's log entries, or no reply when the log gave no lines;
//   3. "browser_close": every line queued so far goes out, then the process ends with status 0
//      (the handler is held and never called);
//   4. the backend request fails: the error is logged, then the error record is the reply;
//   5. otherwise the backend's object with "controller" set to the request's controller.
// `handler(Dispatched&&)` is called once; rows 2 to 5 call it on the handler's executor (a loop's),
// which the relay and the log run on. The request's strings may be taken.
template <class Handler>
[[gnu::always_inline]] inline void dispatchRequest(customTypes::IncomeMessage& request, const Gateway& gateway,
                                                   Handler&& handler) {
  namespace asio = boost::asio;
  if (request.Controller.empty() || request.Method.empty()) {
    Dispatched d;  // the reply is made in place: nothing to move
    d.reply.emplace().label = "write failed:";
    std::forward<Handler>(handler)(std::move(d));
    return;
  }
  // The rows that wait, out of the way of the first.
  [&]() __attribute__((noinline)) {
    const auto executor = asio::get_associated_executor(handler);
    if (request.Controller == std::string_view("GET_VQ_LOG")) {
      asio::co_spawn(executor, collectDaemonLogReplyAsync(std::move(request.Controller), gateway.daemonLogPath),
                     [h = std::forward<Handler>(handler)](std::exception_ptr e, SharedLogReply reply) mutable {
                       Dispatched d{std::nullopt, true, std::nullopt};
                       if (e) d.failure = e;
                       if (!e && reply) d.reply = Reply{std::move(reply), "answer Log failed:"};
                       std::move(h)(std::move(d));
                     });
      return;
    }
    if (request.Controller == std::string_view("browser_close")) {
      // Nothing more is read from this connection: its handler is held until the process ends.
      asio::co_spawn(executor, platform::console::FinishAsync(),
                     [h = std::forward<Handler>(handler)](std::exception_ptr) mutable {
                       static_cast<void>(h);
                       std::_Exit(0);
                     });
      return;
    }
    // A failed relay is logged before its error record goes out.
    struct Relayed {
      std::string controller;
      std::decay_t<Handler> handler;
      void operator()(utils::BackEndReply&& reply, platform::Error&& err) {
        Dispatched d = Reply(reply, err);
        if (!err) return std::move(handler)(std::move(d));
        const auto ex = asio::get_associated_executor(handler);
        platform::console::LogThen("BackEndRequest failed: " + *err,
                                   asio::bind_executor(ex, [h = std::move(handler), d = std::move(d)]() mutable {
                                     std::move(h)(std::move(d));
                                   }));
      }
      // The merged reply; or, with `err` set, the error record of the failed relay; or the failure.
      Dispatched Reply(utils::BackEndReply& reply, platform::Error& err) const try {
        if (!err) {
          if (std::optional<app::Reply> merged = MergedReply(reply, controller))
            return Dispatched{std::move(merged), true, std::nullopt};
          err = std::string(kCannotHold);  // answered as a reply past its bound is
        }
        return Dispatched{app::Reply{BackendErrorReply(controller), "error write failed:"}, true, std::nullopt};
      } catch (...) {
        err.reset();
        return Dispatched{std::nullopt, true, std::current_exception()};
      }
    };
    utils::BackEndRequest(gateway.faceUrl, gateway.facePort, request.Controller, request.Method,
                          std::move(request.Data),
                          asio::bind_executor(executor, Relayed{request.Controller, std::forward<Handler>(handler)}));
  }
  ();
}

}  // namespace app
