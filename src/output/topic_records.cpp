#include "output/topic_records.h"

#include "signatures/signature_table.h"

std::uint64_t all_records_bound(const signature_table& table) {
  return table.size + table.count * record_overhead(table.count);
}

std::uint64_t all_records_size(const signature_table& table) {
  if (!records_size_known) return 0;
  // Each record is its number, a space and its line.
  return table.size + numbers_size(table.count);
}

std::uint64_t numbers_size(std::uint64_t lines) {
  // Every number has a first digit, those from 10 on a second, and so on.
  std::uint64_t size = lines;
  for (std::uint64_t first = 1; first <= lines; first *= 10) {
    size += lines - first + 1;
    if (first > UINT64_MAX / 10) break;
  }
  return size;
}

std::uint64_t likely_selected_records(std::uint64_t count, std::uint64_t size,
                                      std::uint64_t index_size) {
  const std::uint64_t numbers = index_size / (count_digits(count) + 1) + 1;
  const std::uint64_t record = record_overhead(count) + (count > 0 ? size / count : 0);
  return numbers > UINT64_MAX / record ? UINT64_MAX : numbers * record;
}
