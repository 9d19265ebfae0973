#include "progress/progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/platform.h"

namespace progress {

namespace {

using steady = std::chrono::steady_clock;

/// A run shorter than this shows nothing; a longer one is redrawn this
/// often, which a terminal shows without flicker. Chosen, not measured.
constexpr auto quiet_start = std::chrono::seconds(1);
constexpr auto redraw_every = std::chrono::milliseconds(250);
/// An activity younger than this has no rate yet worth showing. Chosen, not
/// measured.
constexpr double least_seconds_for_a_rate = 0.25;

/// What each activity is called, in the order of activity.
constexpr const char* doings[] = {"", "reading the signature file", "sorting the index",
                                  "sorting the records", "writing the topic"};
static_assert(std::size(doings) == static_cast<std::size_t>(activity::writing_topic) + 1);

/// bytes in three figures and a binary unit ("512 B", "1.50 MiB", "12.3 GiB",
/// "410 MiB"), written into shown.
const char* in_figures(double bytes, char (&shown)[16]) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::size_t unit = 0;
  // 1000 and more of a unit are shown in the next, as 0.98 and more, so
  // that there are never four figures.
  while (bytes >= 1000 && unit + 1 < std::size(units)) {
    bytes /= 1024;
    ++unit;
  }
  const int decimals = unit == 0 || bytes >= 100 ? 0 : bytes >= 10 ? 1 : 2;
  std::snprintf(shown, sizeof shown, "%.*f %s", decimals, bytes, units[unit]);
  return shown;
}

}  // namespace

void begin(activity now, std::uint64_t total) {
  counted.now.store(activity::none, std::memory_order_relaxed);
  counted.done.store(0, std::memory_order_relaxed);
  counted.total.store(total, std::memory_order_relaxed);
  counted.began.store(steady::now(), std::memory_order_relaxed);
  counted.now.store(now, std::memory_order_release);
}

std::string_view line_text(activity now, std::uint64_t done, std::uint64_t total, double rate,
                           char* text, std::size_t size) {
  if (now == activity::none || size == 0) return {};
  const char* doing = doings[static_cast<std::size_t>(now)];
  char figures[3][16];  // done, total and rate
  const int wrote =
      done == 0 && total == 0
          ? std::snprintf(text, size, "topic_builder: %s", doing)
          : std::snprintf(text, size, "topic_builder: %s: %s%s%s%s%s%s", doing,
                          in_figures(static_cast<double>(done), figures[0]),
                          total > 0 ? " of " : "",
                          total > 0 ? in_figures(static_cast<double>(total), figures[1]) : "",
                          rate >= 0 ? ", " : "", rate >= 0 ? in_figures(rate, figures[2]) : "",
                          rate >= 0 ? "/s" : "");
  return {text, wrote > 0 ? std::min(size - 1, static_cast<std::size_t>(wrote)) : 0};
}

bool line_wanted(const platform::file& topic, const platform::file& signatures,
                 const platform::file* index) {
  return platform::standard_error_is_terminal() && !platform::is_terminal(topic) &&
         !platform::is_terminal(signatures) && !(index != nullptr && platform::is_terminal(*index));
}

void line::show() {
  if (drawer_.started()) return;
  static_cast<void>(drawer_.start([this] { draw_until_ended(); }));
}

void line::end() {
  if (!drawer_.started()) return;
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  woken_.notify_one();
  drawer_.join();
  platform::show_progress_line({});
}

void line::draw_until_ended() {
  std::unique_lock lock(mutex_);
  auto next = steady::now() + quiet_start;
  while (!woken_.wait_until(lock, next, [&] { return ending_; })) {
    next = steady::now() + redraw_every;
    const activity now = counted.now.load(std::memory_order_acquire);
    if (now == activity::none) continue;
    const std::uint64_t done = counted.done.load(std::memory_order_relaxed);
    const double seconds =
        std::chrono::duration<double>(steady::now() - counted.began.load(std::memory_order_relaxed))
            .count();
    const double rate =
        seconds >= least_seconds_for_a_rate ? static_cast<double>(done) / seconds : -1;
    char text[160];
    platform::show_progress_line(line_text(now, done, counted.total.load(std::memory_order_relaxed),
                                           rate, text, sizeof text));
  }
}

}  // namespace progress
