// The progress line: a drawing thread that waits a second, then redraws a
// few times a second until the work is done. The line holds the share done,
// the bytes, the rate so far and the time left at that rate, and is cut to
// the terminal's width (from the label's start), so that it never wraps and
// each redraw lands on it.
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>

namespace quorvel::cli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kQuietTime = std::chrono::seconds(1);
constexpr auto kRedraw = std::chrono::milliseconds(200);
constexpr int kBarWidth = 30;

double Mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// "12.5 MiB/s": bytes a second in the largest unit under 1024 of it.
std::string RateText(double bytesPerSecond) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB"};
  size_t unit = 0;
  while (bytesPerSecond >= 1024.0 && unit + 1 < std::size(kUnits)) {
    bytesPerSecond /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s/s", bytesPerSecond, kUnits[unit]);
  return text;
}

// "1:05" or "2:03:04"; "--:--" while no rate tells.
std::string DurationText(double seconds) {
  if (!(seconds >= 0) || seconds > 360000) return "--:--";
  const uint64_t whole = static_cast<uint64_t>(seconds + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, whole / 3600,
                  whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64, whole / 60, whole % 60);
  }
  return text;
}

// The columns of stderr's terminal, 80 when it does not say.
size_t TerminalWidth() {
  struct winsize size {};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

}  // namespace

Progress::Progress(std::string label, uint64_t total) : label_(std::move(label)), total_(total) {
  if (isatty(STDERR_FILENO) == 1) {
    drawer_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
}

Progress::~Progress() {
  if (!drawer_.joinable()) return;
  drawer_.request_stop();
  drawer_.join();
  if (drawn_) std::fputs("\r\033[K", stderr);
}

void Progress::Run(std::stop_token stop) {
  Clock::time_point start = Clock::now();
  std::unique_lock<std::mutex> hold(lock_);
  // Returns at the timeout, or early when the work is done.
  wake_.wait_for(hold, stop, kQuietTime, [] { return false; });
  while (!stop.stop_requested()) {
    Draw(std::chrono::duration<double>(Clock::now() - start).count());
    wake_.wait_for(hold, stop, kRedraw, [] { return false; });
  }
}

void Progress::Draw(double seconds) {
  const uint64_t done = done_.load(std::memory_order_relaxed);
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  char figures[160];
  if (total_ == 0 && done == 0) {
    std::snprintf(figures, sizeof figures, "  %.0f s", seconds);
  } else if (total_ == 0) {
    std::snprintf(figures, sizeof figures, "  %.1f MiB  %s", Mebibytes(done),
                  RateText(rate).c_str());
  } else {
    const uint64_t shown = done < total_ ? done : total_;
    const int filled = static_cast<int>(shown * kBarWidth / total_);
    std::string bar(filled, '#');
    bar.append(kBarWidth - filled, '.');
    const double left = rate > 0 ? static_cast<double>(total_ - shown) / rate : -1;
    std::snprintf(figures, sizeof figures, "  [%s] %3d%%  %.1f/%.1f MiB  %s  %s left", bar.c_str(),
                  static_cast<int>(shown * 100 / total_), Mebibytes(shown), Mebibytes(total_),
                  RateText(rate).c_str(), DurationText(left).c_str());
  }
  // The last column stays free: a terminal that wraps there would move the
  // cursor to the next line.
  const std::string tail = figures;
  const size_t room = TerminalWidth() - 1;
  std::string line = label_ + tail;
  if (line.size() > room) {
    line = room > tail.size() + 3
               ? "..." + label_.substr(label_.size() - (room - tail.size() - 3)) + tail
               : tail.substr(0, room);
  }
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

}  // namespace quorvel::cli
