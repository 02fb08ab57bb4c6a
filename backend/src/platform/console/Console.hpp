#pragma once
// Standard output line printer and standard error logger. Every line goes out whole through the
// process's console writer (Writer.hpp), so lines of concurrent connections interleave only line by
// line, and a console that is not read never holds a loop thread.
//
// The forms of each:
//  - PrintlnAsync / LogAsync, for coroutines on a loop thread: the task goes on once its line is
//    written, so that what it sends next (the answer the line is about, a close) comes after the
//    line; the loop thread goes on with other tasks meanwhile. The lines the tasks of one loop print
//    in one turn go to the writer together and their tasks are resumed together.
//  - LogThen, for code that cannot wait (completion handlers): the line is queued and
//    the completion comes once it is written; what has to follow the line goes in the completion.
//  - PrintlnQueued / LogQueued: the line is queued at once, past the writer's budget if need be,
//    for code that has nothing to send after it (failures of a task that has ended).
//  - Println / Log: the calling thread blocks until the line is written. Only before the loops run or
//    after they stop (start-up, shutdown), or on a thread that may block.
#include <boost/asio/awaitable.hpp>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/console/Writer.hpp"

namespace platform::console {

// Line form helper: operands joined by one blank.
std::string Join(std::initializer_list<std::string_view> operands);

// Standard output: operands joined by exactly one blank, then a newline.
void Println(std::initializer_list<std::string_view> operands);
// The async forms build their line at the call (the operands need not outlive it). The operands are
// arguments rather than a braced list: a braced list in an awaited expression is a temporary array,
// which the compiler cannot keep in a coroutine frame.
boost::asio::awaitable<void> PrintlnLineAsync(std::string line);  // the line in the Join form, no newline
template <typename... Operands>
boost::asio::awaitable<void> PrintlnAsync(const Operands&... operands) {
  return PrintlnLineAsync(Join({std::string_view(operands)...}));
}
void PrintlnQueued(std::initializer_list<std::string_view> operands);

// Standard error: the local "YYYY/MM/DD HH:MM:SS " prefix, the message, and a newline when the
// message lacks one. Callers build the message in the line form (operands joined by one blank) or the
// plain form (label directly followed by the error text) as each line requires.
void Log(std::string_view message);
boost::asio::awaitable<void> LogAsync(std::string_view message);
void LogQueued(std::string_view message);
// The logger's whole line for a message: prefix, message, newline.
std::string LogLine(std::string_view message);
template <typename Token>
auto LogThen(std::string_view message, Token&& token) {
  return ProcessWriter().async_write(Stream::Err, LogLine(message), std::forward<Token>(token));
}

// Stops taking lines (later ones are dropped) and waits until every line queued has been written:
// before the process ends other than by returning from main (which finishes by itself), so that
// nothing queued is lost and no line is left torn.
boost::asio::awaitable<void> FinishAsync();
// The same, blocking the calling thread: never on a loop thread.
void Drain();


// The logger's prefix for a given moment, in local time: "2026/12/15 09:16:00 ".
std::string LogPrefix(std::time_t when);

// Writes the whole text to the file descriptor, retrying short writes and EINTR.
void WriteAll(int fd, std::string_view text);

}  // namespace platform::console
