#include "progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform.h"

namespace progress {

namespace {

using steady = std::chrono::steady_clock;

/// A run shorter than this shows nothing; a longer one is redrawn this
/// often, which a terminal shows without flicker. Chosen, not measured.
constexpr auto quiet_start = std::chrono::seconds(1);
constexpr auto redraw_every = std::chrono::milliseconds(250);
/// A step younger than this has no rate yet worth showing. Chosen, not
/// measured.
constexpr double least_seconds_for_a_rate = 0.25;

std::int64_t nanoseconds_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch())
      .count();
}

const char* doing(step now) {
  switch (now) {
    case step::reading_signatures:
      return "reading the signature file";
    case step::sorting_index:
      return "sorting the index";
    case step::sorting_records:
      return "sorting the records";
    case step::writing_topic:
      return "writing the topic";
    case step::none:
      break;
  }
  return "";
}

/// Appends bytes to text at used, in three figures and a binary unit
/// ("512 B", "1.50 MiB", "12.3 GiB", "410 MiB"), as far as size allows.
void put_bytes(double bytes, char* text, std::size_t size, std::size_t& used) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::size_t unit = 0;
  // 1000 and more of a unit are shown in the next, as 0.98 and more, so
  // that there are never four figures.
  while (bytes >= 1000 && unit + 1 < std::size(units)) {
    bytes /= 1024;
    ++unit;
  }
  const int decimals = unit == 0 || bytes >= 100 ? 0 : bytes >= 10 ? 1 : 2;
  const int wrote =
      std::snprintf(text + used, size - used, "%.*f %s", decimals, bytes, units[unit]);
  if (wrote > 0) used = std::min(size - 1, used + static_cast<std::size_t>(wrote));
}

void put_text(const char* words, char* text, std::size_t size, std::size_t& used) {
  const int wrote = std::snprintf(text + used, size - used, "%s", words);
  if (wrote > 0) used = std::min(size - 1, used + static_cast<std::size_t>(wrote));
}

}  // namespace

void begin(step now, std::uint64_t total) {
  counted.now.store(step::none, std::memory_order_relaxed);
  counted.done.store(0, std::memory_order_relaxed);
  counted.total.store(total, std::memory_order_relaxed);
  counted.began.store(nanoseconds_now(), std::memory_order_relaxed);
  counted.now.store(now, std::memory_order_release);
}

std::string_view describe(step now, std::uint64_t done, std::uint64_t total, double rate,
                          char* text, std::size_t size) {
  if (now == step::none || size == 0) return {};
  std::size_t used = 0;
  text[0] = '\0';
  put_text("topic_builder: ", text, size, used);
  put_text(doing(now), text, size, used);
  if (done == 0 && total == 0) return {text, used};
  put_text(": ", text, size, used);
  put_bytes(static_cast<double>(done), text, size, used);
  if (total > 0) {
    put_text(" of ", text, size, used);
    put_bytes(static_cast<double>(total), text, size, used);
  }
  if (rate >= 0) {
    put_text(", ", text, size, used);
    put_bytes(rate, text, size, used);
    put_text("/s", text, size, used);
  }
  return {text, used};
}

void status_line::show() {
  if (drawer_.joinable()) return;
  try {
    drawer_ = std::thread([this] { draw_until_ended(); });
  } catch (...) {  // std::system_error, or std::bad_alloc for its state
  }
}

void status_line::end() {
  if (!drawer_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  woken_.notify_one();
  drawer_.join();
  platform::show_status_line({});
}

void status_line::draw_until_ended() {
  std::unique_lock lock(mutex_);
  auto next = steady::now() + quiet_start;
  while (!woken_.wait_until(lock, next, [&] { return ending_; })) {
    next = steady::now() + redraw_every;
    const step now = counted.now.load(std::memory_order_acquire);
    if (now == step::none) continue;
    const std::uint64_t done = counted.done.load(std::memory_order_relaxed);
    const double seconds =
        static_cast<double>(nanoseconds_now() - counted.began.load(std::memory_order_relaxed)) /
        1e9;
    const double rate =
        seconds >= least_seconds_for_a_rate ? static_cast<double>(done) / seconds : -1;
    char text[160];
    platform::show_status_line(describe(now, done, counted.total.load(std::memory_order_relaxed),
                                        rate, text, sizeof text));
  }
}

}  // namespace progress
