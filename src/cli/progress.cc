// The progress line: a drawing thread that waits a second, then redraws a
// few times a second until the work is done.
#include "cli/progress.h"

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

}  // namespace

Progress::Progress(std::string label, uint64_t total)
    : label_(std::move(label)), total_(total) {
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
  uint64_t done = done_.load(std::memory_order_relaxed);
  if (total_ == 0) {
    std::fprintf(stderr, "\r%s  %.0f s\033[K", label_.c_str(), seconds);
  } else {
    uint64_t shown = done < total_ ? done : total_;
    int filled = static_cast<int>(shown * kBarWidth / total_);
    std::string bar(filled, '#');
    bar.append(kBarWidth - filled, '.');
    std::fprintf(stderr, "\r%s  [%s] %3d%%  %.1f/%.1f MiB\033[K", label_.c_str(), bar.c_str(),
                 static_cast<int>(shown * 100 / total_), Mebibytes(shown), Mebibytes(total_));
  }
  std::fflush(stderr);
  drawn_ = true;
}

}  // namespace quorvel::cli
