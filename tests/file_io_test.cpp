/*
 * Writes lists of byte spans with write_spans_fully, then checks that the file holds them in order
 * and that a failed write returns false with errno set.
 */
#include "file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

TEST(write_spans, more_spans_than_one_call_takes_arrive_in_order) {
  // Several batches of buffers, empty ones among them.
  std::vector<std::string> pieces;
  std::string expected;
  for (int k = 0; k < 3000; ++k) {
    pieces.push_back(k % 7 == 0 ? std::string() : std::to_string(k) + std::string(k % 50, '.'));
    expected += pieces.back();
  }
  std::vector<byte_span> spans;
  // A span only points into its string, so pieces must stop growing before this loop.
  for (const std::string& piece : pieces) spans.push_back({piece.data(), piece.size()});
  temp_dir dir;
  const int fd = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(write_spans_fully(fd, spans.data(), spans.size()));
  close(fd);
  EXPECT_EQ(read_file(dir.file("out")), expected);
}

TEST(write_spans, failure_is_reported_with_its_error) {
  // This device opens normally but fails each write with ENOSPC.
  const int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  const byte_span spans[] = {{"a", 1}, {"bc", 2}};
  EXPECT_FALSE(write_spans_fully(fd, spans, 2));
  EXPECT_EQ(errno, ENOSPC);
  close(fd);
}

}  // namespace
