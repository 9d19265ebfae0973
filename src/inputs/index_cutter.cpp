#include "inputs/index_cutter.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "inputs/index_parser.h"
#include "inputs/input_end.h"
#include "messages/file_messages.h"
#include "progress/progress.h"
#include "scan/byte_scan.h"

namespace {

/// Appends character, a code point or an unpaired surrogate, in UTF-8;
/// a surrogate as Windows names are read, in the three bytes a code point
/// there would take.
void append_utf8(unsigned character, std::vector<char>& out) {
  const auto byte = [&](unsigned value) { out.push_back(static_cast<char>(value)); };
  if (character < 0x80) return byte(character);
  if (character < 0x800) {
    byte(0xc0 | character >> 6);
  } else if (character < 0x10000) {
    byte(0xe0 | character >> 12);
    byte(0x80 | (character >> 6 & 0x3f));
  } else {
    byte(0xf0 | character >> 18);
    byte(0x80 | (character >> 12 & 0x3f));
    byte(0x80 | (character >> 6 & 0x3f));
  }
  byte(0x80 | (character & 0x3f));
}

/// Whether reads of file end: a regular file's do, a pipe's may wait for ever.
bool is_regular(const platform::file& file) {
  platform::file_status status;
  return platform::status_of(file, status) == 0 && status.kind == platform::file_kind::regular;
}

}  // namespace

/// The blocks the index is read into, each used again once the cutter and
/// the pieces let go of it, so that reads go to memory already in use. No
/// more are held than were in use at once.
struct index_cutter::block_pool : std::enable_shared_from_this<block_pool> {
  std::size_t size;      // of a block: the carry room and a read
  std::mutex mutex;      // guards free
  char* free = nullptr;  // each free block starts with the next one

  explicit block_pool(std::size_t read_size) : size(index_carry_room + read_size) {}
  block_pool(const block_pool&) = delete;
  block_pool& operator=(const block_pool&) = delete;
  ~block_pool() {
    while (free != nullptr) delete[] std::exchange(free, next_of(free));
  }

  static char* next_of(char* block) {
    char* next = nullptr;
    std::memcpy(&next, block, sizeof next);
    return next;
  }

  /// A block of bytes bytes at least; none where memory ran out.
  std::shared_ptr<char> take(std::size_t bytes) {
    if (bytes > size) {
      char* own = new (std::nothrow) char[bytes];
      if (own == nullptr) return nullptr;
      try {
        return std::shared_ptr<char>(own, std::default_delete<char[]>());
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
    }
    char* block = nullptr;
    {
      const std::lock_guard lock(mutex);
      if (free != nullptr) block = std::exchange(free, next_of(free));
    }
    if (block == nullptr) block = new (std::nothrow) char[size];
    if (block == nullptr) return nullptr;
    try {
      // Where this throws, it hands the block back.
      return std::shared_ptr<char>(block, [pool = shared_from_this()](char* used) {
        const std::lock_guard lock(pool->mutex);
        std::memcpy(used, &pool->free, sizeof pool->free);
        pool->free = used;
      });
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
};

/// Bytes handed over: size bytes from begin in block, after its carry
/// room; the free_before bytes before them hold nothing anyone refers to.
struct index_cutter::arrival {
  std::shared_ptr<char> block;
  std::size_t begin = index_carry_room;
  std::size_t size = 0;
  std::size_t free_before = 0;
};

/// What the reading thread hands over, shared with it: a thread left to end
/// with the process still holds it.
struct index_cutter::feed {
  platform::file index;
  std::size_t read_size;
  std::shared_ptr<block_pool> blocks;
  std::mutex mutex;  // guards what follows, to the reader's own
  std::condition_variable arrived;
  std::condition_variable taken;
  std::vector<arrival> queue;  // what was read ahead, oldest first
  std::size_t queued = 0;      // bytes in queue
  bool ended = false;          // nothing more arrives
  platform::error_code error = 0;
  bool stopped = false;
  bool reader_done = false;
  // The reader's own, whichever thread reads. How the bytes are read: found
  // in the first ones, by their mark.
  enum class encoding { unknown, bytes, utf16_little, utf16_big } text = encoding::unknown;
  std::string start;        // the first bytes, until the mark is known
  int odd_byte = -1;        // of UTF-16, the first of a pair
  int high_surrogate = -1;  // of UTF-16, the first unit of a pair
  bool text_ended = false;  // at the input's end, short of the file's
  // The block reads go into, and its bytes in use: the carry room, and
  // those read. Reads that return less than asked, as a pipe's do, go on
  // filling it, so that they come to the cutter as one.
  std::shared_ptr<char> filling;
  std::size_t filled = 0;
  // Until the mark is known, and of UTF-16, the characters read, then
  // copied after them; and what the reader hands over next.
  std::vector<char> decoded;
  std::vector<arrival> ready;

  feed(platform::file opened, std::size_t size)
      : index(std::move(opened)), read_size(size), blocks(std::make_shared<block_pool>(size)) {
    // The blocks of the reads ahead, one more at each end, and those of one
    // read decoded.
    queue.reserve(index_reads_ahead + 5);
    ready.reserve(3);
  }

  /// Adds arrived to list, as part of the last where it follows it.
  static void add(std::vector<arrival>& list, arrival arrived) {
    if (!list.empty() && list.back().block == arrived.block &&
        list.back().begin + list.back().size == arrived.begin) {
      list.back().size += arrived.size;
      return;
    }
    list.push_back(std::move(arrived));
  }

  /// Adds bytes that were read to decoded, as characters of one byte.
  void decode(const char* bytes, std::size_t size, bool last) {
    if (text == encoding::unknown) return find_encoding(bytes, size, last);
    if (text == encoding::bytes) return add_bytes(bytes, size);
    add_utf16(bytes, size, last);
  }

  struct mark {
    std::string_view bytes;
    encoding text;
  };

  /// The mark the first bytes of the index start with, the empty one of
  /// the plain encoding where none; of encoding unknown while they may
  /// still become one. No mark starts another, so one look at each decides.
  static mark mark_of(std::string_view first, bool last) {
    static constexpr mark marks[] = {{"\xEF\xBB\xBF", encoding::bytes},
                                     {"\xFF\xFE", encoding::utf16_little},
                                     {"\xFE\xFF", encoding::utf16_big}};
    for (const mark& m : marks) {
      if (first.size() < m.bytes.size() && m.bytes.starts_with(first) && !last)
        return {{}, encoding::unknown};
      if (first.starts_with(m.bytes)) return m;
    }
    return {{}, encoding::bytes};
  }

  /// Holds the first bytes in start until they show the mark of the
  /// encoding, or that there is none; then decodes them.
  void find_encoding(const char* bytes, std::size_t size, bool last) {
    start.append(bytes, size);
    const mark found = mark_of(start, last);
    if (found.text == encoding::unknown) return;
    text = found.text;
    const std::size_t skipped = found.bytes.size();
    std::string first = std::exchange(start, std::string());
    first.erase(0, skipped);
    decode(first.data(), first.size(), last);
  }

  void add_bytes(const char* bytes, std::size_t size) {
    const std::size_t kept = bytes_before_end(bytes, size);
    text_ended = kept < size;
    decoded.insert(decoded.end(), bytes, bytes + kept);
  }

  /// The characters in UTF-8, none of which outside ASCII is part of a
  /// number. An odd last byte, which is none, is written as a message
  /// escapes a byte: "\xHH".
  void add_utf16(const char* bytes, std::size_t size, bool last) {
    for (std::size_t at = 0; at < size; ++at) {
      const auto byte = static_cast<unsigned char>(bytes[at]);
      if (odd_byte < 0) {
        odd_byte = byte;
        continue;
      }
      const unsigned unit = text == encoding::utf16_little
                                ? static_cast<unsigned>(odd_byte) | byte << 8
                                : static_cast<unsigned>(odd_byte) << 8 | byte;
      odd_byte = -1;
      if (add_unit(unit)) return;
    }
    if (!last) return;
    if (high_surrogate >= 0)
      append_utf8(static_cast<unsigned>(std::exchange(high_surrogate, -1)), decoded);
    if (odd_byte >= 0) {
      static constexpr char hex_digits[] = "0123456789abcdef";
      const char escaped[] = {'\\', 'x', hex_digits[odd_byte >> 4], hex_digits[odd_byte & 0xf]};
      decoded.insert(decoded.end(), std::begin(escaped), std::end(escaped));
    }
  }

  /// Adds a UTF-16 unit, pairing surrogates; true where it ends the input.
  bool add_unit(unsigned unit) {
    if (high_surrogate >= 0 && unit >= 0xdc00 && unit < 0xe000) {
      const auto high = static_cast<unsigned>(std::exchange(high_surrogate, -1));
      append_utf8(0x10000 + ((high - 0xd800) << 10) + (unit - 0xdc00), decoded);
      return false;
    }
    if (high_surrogate >= 0)
      append_utf8(static_cast<unsigned>(std::exchange(high_surrogate, -1)), decoded);
    text_ended = ends_input(unit);
    if (text_ended) return true;
    if (unit >= 0xd800 && unit < 0xdc00) {
      high_surrogate = static_cast<int>(unit);
    } else {
      append_utf8(unit, decoded);
    }
    return false;
  }

  /// Where the first bytes of the index, read at once into a block, show
  /// that they are read as they are: the encoding is known, and the bytes
  /// of the mark are those returned.
  std::size_t plain_mark(const char* bytes, std::size_t size, bool last) {
    if (text != encoding::unknown || !start.empty()) return 0;
    const mark found = mark_of(std::string_view(bytes, size), last);
    if (found.text != encoding::bytes) return 0;
    text = found.text;
    return found.bytes.size();
  }

  /// Room for a read at filled: in the block being filled, or a new one
  /// where less than a quarter of a read is left. false where memory ran
  /// out.
  bool make_room() {
    if (filling && blocks->size - filled >= std::max<std::size_t>(read_size / 4, 1)) return true;
    filling = blocks->take(blocks->size);
    filled = index_carry_room;
    return filling != nullptr;
  }

  /// The next size bytes at filled, to hand over; first where they start
  /// the block.
  void ready_next(std::size_t skipped, std::size_t size) {
    const std::size_t begin = filled + skipped;
    if (size > 0) add(ready, arrival{filling, begin, size, filled == index_carry_room ? begin : 0});
    filled += skipped + size;
  }

  /// Makes the got bytes of a read at filled ready to hand over: in the
  /// plain encoding, where they lie; else decoded, in their place and on
  /// in new blocks. Without the mutex. false, or std::bad_alloc, where
  /// memory ran out.
  bool make_ready(std::int64_t got) {
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>(got, 0));
    char* bytes = filling.get() + filled;
    const std::size_t skipped = plain_mark(bytes, size, got <= 0);
    if (text == encoding::bytes) {
      const std::size_t kept = bytes_before_end(bytes + skipped, size - skipped);
      text_ended = kept < size - skipped;
      ready_next(skipped, kept);
      return true;
    }
    if (decoded.capacity() == 0) decoded.reserve(read_size / 2 * 3 + 16);
    decoded.clear();
    decode(bytes, size, got <= 0);
    for (std::size_t at = 0; at < decoded.size();) {
      if (!make_room()) return false;
      const std::size_t part = std::min(blocks->size - filled, decoded.size() - at);
      std::memcpy(filling.get() + filled, decoded.data() + at, part);
      ready_next(0, part);
      at += part;
    }
    return true;
  }

  /// One read, what it brings handed over; false once reading has ended.
  /// With mutex held; it is let go of during the read.
  bool read_once(std::unique_lock<std::mutex>& lock) {
    if (stopped || ended) return false;
    lock.unlock();
    ready.clear();
    bool held = make_room();
    std::int64_t got = 0;
    if (held)
      got = platform::read_some(index, filling.get() + filled,
                                std::min(read_size, blocks->size - filled));
    const platform::error_code read_error = got < 0 ? platform::last_error() : 0;
    try {
      held = held && make_ready(got);
      lock.lock();
      if (stopped) return false;
      for (arrival& part : ready) {
        queued += part.size;
        add(queue, std::move(part));
      }
    } catch (const std::bad_alloc&) {
      if (!lock.owns_lock()) lock.lock();
      if (stopped) return false;
      held = false;
    }
    if (!held) {
      error = platform::out_of_memory_error();
      ended = true;
    } else if (got <= 0) {
      error = read_error;
    }
    ended = ended || got <= 0 || text_ended;
    arrived.notify_all();
    return !ended;
  }

  /// The reading thread: reads ahead while the cutter takes.
  void read_all() {
    std::unique_lock lock(mutex);
    while (read_once(lock))
      taken.wait(lock, [&] { return stopped || queued < index_reads_ahead * read_size; });
    reader_done = true;
  }
};

index_cutter::index_cutter(platform::file index, std::string path, std::size_t piece_size,
                           std::size_t read_size)
    : path_(std::move(path)),
      piece_size_(piece_size),
      feed_(std::make_shared<feed>(std::move(index), read_size)),
      regular_(is_regular(feed_->index)) {
  // Without a thread of its own, take() reads in its place.
  static_cast<void>(reader_.start([shared = feed_] { shared->read_all(); }));
}

index_cutter::~index_cutter() {
  stop();
  if (!reader_.started()) return;
  std::unique_lock lock(feed_->mutex);
  const bool done = feed_->reader_done;
  lock.unlock();
  if (done || regular_) {
    reader_.join();
  } else {
    reader_.leave();
  }
}

void index_cutter::stop() {
  std::lock_guard lock(feed_->mutex);
  feed_->stopped = true;
  feed_->arrived.notify_all();
  feed_->taken.notify_all();
}

bool index_cutter::receive() {
  arrival arrived;
  std::unique_lock lock(feed_->mutex);
  if (reader_.started()) {
    progress::wait_for_index(true);
    feed_->arrived.wait(lock,
                        [&] { return feed_->stopped || feed_->ended || !feed_->queue.empty(); });
    progress::wait_for_index(false);
  } else if (feed_->queue.empty()) {
    static_cast<void>(feed_->read_once(lock));
  }
  if (feed_->stopped) {
    received_all_ = true;
    return false;
  }
  if (!feed_->queue.empty()) {
    arrived = std::move(feed_->queue.front());
    feed_->queue.erase(feed_->queue.begin());
    feed_->queued -= arrived.size;
  }
  if (feed_->ended && feed_->queue.empty()) {
    received_all_ = true;
    if (feed_->error == platform::out_of_memory_error()) {
      read_failed_ = out_of_memory(index_file, path_);
    } else if (feed_->error != 0) {
      read_failed_ = cannot_read(index_file, path_, feed_->error);
    }
  }
  feed_->taken.notify_all();
  lock.unlock();
  if (arrived.block) join(arrived);
  check_open_item();
  return true;
}

void index_cutter::join(arrival& arrived) {
  // Only the open item is left. It lies just before bytes that follow it
  // in its block, perhaps shortened; else it goes into the free bytes before
  // those that arrived, or where it does not fit, both into a block of
  // their own.
  const std::size_t carried = held_end_ - held_start_;
  char* bytes = arrived.block.get() + arrived.begin;
  if (arrived.block == block_ && bytes == received_end_) {
    std::memmove(bytes - carried, held_ + held_start_, carried);
    held_ = bytes - carried;
  } else if (carried <= arrived.free_before) {
    if (carried > 0) std::memcpy(bytes - carried, held_ + held_start_, carried);
    block_ = std::move(arrived.block);
    held_ = bytes - carried;
  } else {
    std::shared_ptr<char> both = feed_->blocks->take(carried + arrived.size);
    if (!both) throw std::bad_alloc();
    std::memcpy(both.get(), held_ + held_start_, carried);
    std::memcpy(both.get() + carried, bytes, arrived.size);
    block_ = std::move(both);
    held_ = block_.get();
  }
  open_start_ -= held_start_;
  held_start_ = 0;
  held_end_ = carried + arrived.size;
  received_end_ = held_ + held_end_;
}

void index_cutter::check_open_item() {
  // An item that ends reading stays open until the bytes a notice shows of
  // it are in, where they are sure to come.
  if (!ending_)
    open_start_ += index_parser::cut_near(held_ + open_start_, held_end_ - open_start_,
                                          held_end_ - open_start_);
  char* open = held_ + open_start_;
  const std::size_t size = held_end_ - open_start_;
  const std::size_t kept = index_parser::keep_open_item(open, size, ending_);
  held_end_ = open_start_ + kept;
  const bool shown = kept < size || std::any_of(open, open + kept, index_parser::is_space);
  if (!ending_ || (!shown && regular_ && !received_all_)) return;
  // Nothing after the item is read: the quiet end, or the end of the number
  // before it. What follows is not read, nor waited for: from a pipe, the
  // item may go on past what arrived.
  open_item_goes_on_ = !shown && !received_all_;
  received_all_ = true;
  read_failed_.reset();
  stop();
}

std::size_t index_cutter::next_piece_size() const {
  // Until everything has arrived, the item at the end may go on; after a
  // failed read it is dropped, for the bytes that would end it are lost.
  const std::size_t usable =
      received_all_ && !read_failed_ ? held_end_ - held_start_ : open_start_ - held_start_;
  if (usable <= piece_size_) return usable;
  // An item longer than a piece runs on to where it ends.
  const std::size_t size = index_parser::cut_near(held_ + held_start_, piece_size_, usable);
  return size > 0 ? size : usable;
}

bool index_cutter::take(index_piece& taken) {
  // The piece lets go of its block first: the reader may use it again.
  taken.bytes = piece_bytes();
  taken.failed_after.reset();
  for (;;) {
    if (const std::size_t size = next_piece_size()) {
      const char* start = held_ + held_start_;
      taken.bytes.block_ = block_;
      taken.bytes.data_ = start;
      taken.bytes.size_ = size;
      const bool at_end = received_all_ && held_start_ + size == held_end_;
      const bool inside = !index_parser::is_space(static_cast<unsigned char>(start[size - 1]));
      taken.around = {last_ended_inside_item_, inside && (!at_end || open_item_goes_on_)};
      last_ended_inside_item_ = inside && !at_end;
      taken.lines_before = lines_taken_;
      taken.order = pieces_taken_++;
      lines_taken_ += count_newlines(start, size);
      held_start_ += size;
      progress::add_index(size);
      return true;
    }
    if (received_all_) {
      if (!read_failed_ || failure_taken_) return false;
      failure_taken_ = true;
      taken.lines_before = lines_taken_;
      taken.order = pieces_taken_++;
      taken.failed_after = read_failed_;
      return true;
    }
    if (!receive()) return false;
  }
}
