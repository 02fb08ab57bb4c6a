// Daemon log answer against grep, side by side on one generated file.
//
//   daemon_log_bench generate FILE MEGABYTES   writes a syslog-format file, 10 % of its lines the daemon's
//   daemon_log_bench measure FILE [RUNS]       times the log reply (written while scanning), and
//                                              grep -n ' tolmad\[' FILE, alternately
//
// Peak memory of the answer is the rise of the peak resident set over the resident set before the
// first run (the peak is reset first).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "customTypes/Json.hpp"
#include "main/collectDaemonLog.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n + 1));
  return -1;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int Generate(const char* path, long megabytes) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* const programs[] = {"systemd[1]",        "kernel",           "NetworkManager[812]",
                                         "dbus-daemon[640]",  "sshd[2211]",       "CRON[3310]",
                                         "gnome-shell[1502]", "pulseaudio[1433]", "udisksd[901]"};
  static const char* const words[] = {"started", "service", "connection", "from",       "device",  "state",
                                      "changed", "to",      "activated",  "request",    "queue",   "timer",
                                      "session", "opened",  "for",        "user",       "0x1f",    "done",
                                      "ok",      "link",    "<up>",       "\"quoted\"", "value=42"};
  std::mt19937 rng(12345);
  std::string out;
  out.reserve(1 << 20);
  FILE* f = std::fopen(path, "wb");
  if (!f) return std::perror(path), 1;
  const long target = megabytes * 1000 * 1000;
  long written = 0, lines = 0, daemon = 0;
  char head[64];
  while (written < target) {
    std::snprintf(head, sizeof head, "%s %2ld %02ld:%02ld:%02ld localhost ", months[(lines / 200000) % 12],
                  1 + (lines / 50000) % 28, (lines / 3600) % 24, (lines / 60) % 60, lines % 60);
    out += head;
    if (lines % 10 == 3) {  // one line in ten is the daemon's
      out += "tolmad[";
      out += std::to_string(1000 + rng() % 9000);
      out += "]: ";
      ++daemon;
    } else {
      out += programs[rng() % std::size(programs)];
      out += ": ";
    }
    for (unsigned w = 3 + rng() % 18; w > 0; --w) {
      out += words[rng() % std::size(words)];
      out += w > 1 ? " " : "\n";
    }
    ++lines;
    if (out.size() >= (1 << 20) - 512 || written + static_cast<long>(out.size()) >= target) {
      std::fwrite(out.data(), 1, out.size(), f);
      written += static_cast<long>(out.size());
      out.clear();
    }
  }
  std::fclose(f);
  std::printf("generated %s: %ld bytes, %ld lines, %ld of the daemon\n", path, written, lines, daemon);
  return 0;
}

// Runs grep -n ' tolmad\[' FILE and returns its wall time. GNU grep stops at the first match when
// its output is /dev/null, so the full scan is measured with the output drained through a pipe.
double RunGrep(const char* path, bool toDevNull) {
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (toDevNull) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    if (pipe2(fds, O_CLOEXEC) != 0) return std::perror("pipe"), std::exit(1), 0;
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  }
  std::string file = path;
  char* argv[] = {const_cast<char*>("grep"), const_cast<char*>("-n"), const_cast<char*>(" tolmad\\["), file.data(),
                  nullptr};
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "grep", &actions, nullptr, argv, environ) != 0) {
    std::perror("grep");
    std::exit(1);
  }
  if (!toDevNull) {
    close(fds[1]);
    static char sink[1 << 16];
    while (read(fds[0], sink, sizeof sink) > 0) {
    }
    close(fds[0]);
  }
  int status;
  waitpid(pid, &status, 0);
  auto t1 = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double>(t1 - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Measure(const char* path, int runs) {
  std::vector<double> ours, grep, grepNull;
  double first = 0;
  long peakKb = 0;
  std::size_t replyBytes = 0;
  for (int i = 0; i < runs; ++i) {
    grep.push_back(RunGrep(path, false));
    grepNull.push_back(RunGrep(path, true));

    long before = 0;
    if (i == 0) {  // peak memory from the first run, in a process that has not run one yet
      ResetPeak();
      before = StatusKb("VmRSS:");
    }
    // The answer as the gateway makes it: the reply written while the file is scanned.
    auto t0 = Clock::now();
    std::string reply = app::collectDaemonLogReply("GET_VQ_LOG", path).value_or("");
    auto t2 = Clock::now();
    if (i == 0) {
      peakKb = StatusKb("VmHWM:") - before;
      first = std::chrono::duration<double>(t2 - t0).count();
    }
    replyBytes = reply.size();
    ours.push_back(std::chrono::duration<double>(t2 - t0).count());
  }
  double oursS = Median(ours), grepS = Median(grep);
  double replyKb = replyBytes / 1024.0;
  std::printf("reply %.1f MiB; times are medians of %d runs\n", replyKb / 1024, runs);
  std::printf("reply written while scanning      %7.1f ms (first run %.1f ms)\n", oursS * 1e3, first * 1e3);
  std::printf("grep -n ' tolmad\\[' FILE | drain   %7.1f ms\n", grepS * 1e3);
  std::printf("grep -n ' tolmad\\[' FILE >/dev/null %5.1f ms (stops at the first match)\n", Median(grepNull) * 1e3);
  std::printf("peak memory of the answer         +%.1f MiB (first run)\n", peakKb / 1024.0);
  bool timeOk = oursS <= 2 * grepS, memOk = peakKb <= 2 * replyKb;
  std::printf("time %.2fx grep's full scan (target <= 2x): %s\n", oursS / grepS, timeOk ? "ok" : "MISSED");
  std::printf("peak memory %.2fx the reply (target <= 2x): %s\n", peakKb / replyKb, memOk ? "ok" : "MISSED");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "generate") == 0) return Generate(argv[2], std::atol(argv[3]));
  if (argc >= 3 && std::strcmp(argv[1], "measure") == 0) return Measure(argv[2], argc >= 4 ? std::atoi(argv[3]) : 5);
  std::fprintf(stderr, "usage: %s generate FILE MEGABYTES | measure FILE [RUNS]\n", argv[0]);
  return 2;
}
