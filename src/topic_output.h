// The buffered, checked writer behind the topic file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "failure.h"

/// Gathers the topic file in buffers and writes full ones from a thread of
/// its own, so that building records and the write(2) calls overlap.
class topic_output {
 public:
  /// Bytes gathered before one write(2).
  static constexpr std::size_t buffer_size = 256 * 1024;
  /// Buffers in flight: one being filled, the others queued or being written.
  static constexpr std::size_t buffer_count = 4;
  /// Bytes past any room() that may be written and then not counted, so hot
  /// paths can copy short fields with fixed-size moves.
  static constexpr std::size_t overrun = 64;

  topic_output(int fd, std::string path);
  /// Stops the writing thread; what was not flushed is dropped.
  ~topic_output();
  topic_output(const topic_output&) = delete;
  topic_output& operator=(const topic_output&) = delete;

  /// Space for at least wanted bytes (wanted <= buffer_size), plus overrun;
  /// nullptr once a write has failed.
  char* room(std::size_t wanted) {
    if (buffer_size - used_ < wanted && !hand_over()) return nullptr;
    return current_ + used_;
  }
  /// Counts bytes placed at the last room().
  void advance(std::size_t size) { used_ += size; }

  /// Appends any number of bytes; false once a write has failed.
  bool append(const char* bytes, std::size_t size);

  /// Writes out everything gathered and waits until it is written; false
  /// once a write has failed.
  bool flush();

  /// Flushes, then writes bytes at once from the calling thread.
  bool write_through(const char* bytes, std::size_t size);

  /// The first write failure, as a message.
  failure write_failure() const;

 private:
  struct filled {
    char* buffer;
    std::size_t size;
  };

  /// Queues the current buffer for writing and takes a free one.
  bool hand_over();
  /// Writes on the calling thread; records the failure.
  bool write_now(const char* bytes, std::size_t size);
  void write_queued();

  int fd_;
  std::string path_;
  std::vector<std::unique_ptr<char[]>> buffers_;
  char* current_ = nullptr;
  std::size_t used_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<filled> queued_;  // guarded by mutex_
  std::vector<char*> free_;    // guarded by mutex_
  bool writing_ = false;       // guarded by mutex_
  bool stopping_ = false;      // guarded by mutex_
  int error_number_ = 0;       // guarded by mutex_
  std::thread writer_;         // not started when the system had no thread to give
};
