#include "progress/progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "messages/progress_messages.h"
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
/// A read of the index waiting this long is told as waiting. Chosen, not
/// measured.
constexpr auto least_wait_shown = std::chrono::milliseconds(500);

/// Held by the drawer from its look at the activity until that line is
/// drawn, and by end_step(): a step ended is never drawn after what follows.
std::mutex drawing;

static_assert(std::size(progress_words::doings) ==
              static_cast<std::size_t>(activity::writing_topic) + 1);

/// bytes in three figures and a binary unit ("512 B", "1.50 MiB", "12.3 GiB",
/// "410 MiB"), written into shown.
const char* in_figures(double bytes, char (&shown)[16]) {
  using progress_words::units;
  std::size_t unit = 0;
  // 1000 and more of a unit are shown in the next, as 0.98 and more, so
  // that there are never four figures.
  while (bytes >= 1000 && unit + 1 < progress_words::unit_count) {
    bytes /= 1024;
    ++unit;
  }
  const int decimals = unit == 0 || bytes >= 100 ? 0 : bytes >= 10 ? 1 : 2;
  std::snprintf(shown, sizeof shown, "%.*f %s", decimals, bytes, units[unit]);
  return shown;
}

/// What counted says of now.
line_state state_now(activity now) {
  line_state state;
  state.now = now;
  state.done = counted.done.load(std::memory_order_relaxed);
  state.total = counted.total.load(std::memory_order_relaxed);
  const steady::time_point at = steady::now();
  const double seconds =
      std::chrono::duration<double>(at - counted.began.load(std::memory_order_relaxed)).count();
  if (seconds >= least_seconds_for_a_rate) state.rate = static_cast<double>(state.done) / seconds;
  if (const std::uint64_t size = counted.index_size.load(std::memory_order_relaxed); size > 0)
    state.index_share = static_cast<int>(std::min(
        100.0, 100.0 * static_cast<double>(counted.index_taken.load(std::memory_order_relaxed)) /
                   static_cast<double>(size)));
  const steady::time_point waited = counted.index_waited.load(std::memory_order_relaxed);
  state.waiting = waited != steady::time_point() && at - waited >= least_wait_shown;
  return state;
}

}  // namespace

void begin(activity now, std::uint64_t total) {
  counted.now.store(activity::none, std::memory_order_relaxed);
  counted.index_size.store(0, std::memory_order_relaxed);
  counted.done.store(0, std::memory_order_relaxed);
  counted.total.store(total, std::memory_order_relaxed);
  counted.began.store(steady::now(), std::memory_order_relaxed);
  counted.now.store(now, std::memory_order_release);
}

namespace {

/// How much of the line is words, from all of them to none.
enum class wording { all, no_name, short_figures, figures_only, no_amount, rate_only };

/// Text put together in a buffer of its own, cut where it is full: the
/// progress line is drawn without allocating.
class line_buffer {
 public:
  void append(std::string_view piece) {
    const std::size_t kept = std::min(piece.size(), sizeof text_ - size_);
    std::copy_n(piece.data(), kept, text_ + size_);
    size_ += kept;
    wanted_ += piece.size();
  }
  /// A figure, after ", " where one came before, or after ": ".
  void add_figure(std::string_view figure) {
    if (figure.empty()) return;
    append(wanted_ == 0 ? "" : figures_ ? ", " : ": ");
    figures_ = true;
    append(figure);
  }
  /// The size of the whole text, of which the buffer may hold less.
  std::size_t wanted() const { return wanted_; }
  std::string_view text() const { return {text_, size_}; }

 private:
  char text_[160];
  std::size_t size_ = 0;
  std::size_t wanted_ = 0;
  bool figures_ = false;
};

/// The line for state, worded so.
line_buffer worded_line(const line_state& state, wording words) {
  char figures[3][40];  // the amount, the share and the rate
  const bool long_words = words < wording::short_figures;
  char* amount = figures[0];
  amount[0] = '\0';
  if ((state.done > 0 || state.total > 0) && words < wording::no_amount) {
    char done[16];
    char total[16];
    std::snprintf(amount, sizeof figures[0], "%s%s%s",
                  in_figures(static_cast<double>(state.done), done),
                  state.total > 0 ? progress_words::of_total : "",
                  state.total > 0 ? in_figures(static_cast<double>(state.total), total) : "");
  }
  char* share = figures[1];
  share[0] = '\0';
  if (state.index_share >= 0)
    std::snprintf(share, sizeof figures[1], "%d%%%s", state.index_share,
                  long_words ? progress_words::of_the_index : "");
  char* tail = figures[2];
  tail[0] = '\0';
  if (state.waiting) {
    std::snprintf(tail, sizeof figures[2], "%s",
                  long_words ? progress_words::waiting_for_the_index : progress_words::waiting);
  } else if (state.rate >= 0) {
    char rate[16];
    std::snprintf(tail, sizeof figures[2], "%s/s", in_figures(state.rate, rate));
  }
  line_buffer line;
  if (words < wording::no_name) line.append(progress_words::tool_name);
  if (words < wording::figures_only)
    line.append(progress_words::doings[static_cast<std::size_t>(state.now)]);
  // Without an amount or a share, a rate says nothing.
  if (amount[0] == '\0' && state.index_share < 0 && !state.waiting) return line;
  line.add_figure(amount);
  if (words < wording::rate_only || tail[0] == '\0') line.add_figure(share);
  line.add_figure(tail);
  return line;
}

}  // namespace

std::string_view line_text(const line_state& state, std::size_t columns, char* text,
                           std::size_t size) {
  if (state.now == activity::none || size == 0) return {};
  const std::size_t room = std::min(columns, size - 1);
  line_buffer line;
  for (int words = 0; words <= static_cast<int>(wording::rate_only); ++words) {
    line = worded_line(state, static_cast<wording>(words));
    if (line.wanted() <= room) break;
  }
  const std::size_t shown = std::min(room, line.text().size());
  std::copy_n(line.text().data(), shown, text);
  return {text, shown};
}

void show_index_share(std::uint64_t size) {
  counted.index_taken.store(0, std::memory_order_relaxed);
  counted.index_size.store(size, std::memory_order_relaxed);
}

void end_step() {
  const std::lock_guard drawn(drawing);
  counted.now.store(activity::none, std::memory_order_release);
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
    const std::lock_guard drawn(drawing);
    const activity now = counted.now.load(std::memory_order_acquire);
    if (now == activity::none) continue;
    char text[160];
    platform::show_progress_line(
        line_text(state_now(now), platform::progress_line_columns(), text, sizeof text));
  }
}

}  // namespace progress
