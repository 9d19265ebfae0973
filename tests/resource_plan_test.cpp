// The plan decided from the facts the system reports, and the facts as the
// platform reads them from the files of /proc and /sys.

#include "plan/resource_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace {

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;
constexpr std::uint64_t gib = 1024 * mib;
constexpr std::uint64_t none = platform::no_limit;

/// Facts with the given memory and no other limit.
platform::memory_facts machine(std::uint64_t physical, std::uint64_t available) {
  platform::memory_facts facts;
  facts.physical = physical;
  facts.available = available;
  return facts;
}

platform::memory_facts in_cgroup(std::uint64_t limit, std::uint64_t room) {
  platform::memory_facts facts = machine(16 * gib, 8 * gib);
  facts.container = limit;
  facts.container_room = room;
  return facts;
}

struct plan_case {
  const char* name;
  platform::memory_facts facts;
  std::uint64_t memory;
  unsigned in_flight;
  /// The shares past the pieces' part: the table held for lookups and the
  /// stream held in count mode, and the records' sort.
  std::uint64_t file;
  std::uint64_t stream;
  std::uint64_t records_sort;
  std::uint64_t mapped_room;
};

TEST(resource_plan, shares_of_the_least_memory_the_facts_allow) {
  platform::memory_facts as_limited = machine(16 * gib, 8 * gib);
  as_limited.address_space_limit = 400'000'000;
  as_limited.address_space_used = 100 * mib;
  platform::memory_facts data_limited = machine(16 * gib, 8 * gib);
  data_limited.data_limit = 512 * mib;
  platform::memory_facts bit32 = machine(16 * gib, 8 * gib);
  bit32.address_space = 4 * gib;
  bit32.address_space_used = 200 * mib;
  bit32.largest_block = gib;
  platform::memory_facts tmpfs = in_cgroup(128 * mib, 128 * mib);
  tmpfs.temporary_in_memory = 100 * mib;
  const std::uint64_t as_memory = (400'000'000 - 100 * mib - 20 * mib) / 2;
  // memory less the pieces' part: a quarter, at most 64 MiB.
  const plan_case cases[] = {
      {"nothing known", {}, none, 8, none, none, none, none},
      {"what is available", machine(16 * gib, 8 * gib), 8 * gib, 8, (8 * gib - 64 * mib) / 5 * 4,
       (8 * gib - 64 * mib) / 3 * 2, (8 * gib - 64 * mib) / 2, 2 * gib},
      {"an eighth of physical memory where less is free", machine(16 * gib, gib), 2 * gib, 8,
       (2 * gib - 64 * mib) / 5 * 4, (2 * gib - 64 * mib) / 3 * 2, (2 * gib - 64 * mib) / 2,
       gib / 2},
      {"three quarters of physical memory at most", machine(16 * gib, 15 * gib), 12 * gib, 8,
       (12 * gib - 64 * mib) / 5 * 4, (12 * gib - 64 * mib) / 3 * 2, (12 * gib - 64 * mib) / 2,
       3 * gib},
      {"three quarters of a fresh cgroup", in_cgroup(256 * mib, 250 * mib), 192 * mib, 8,
       144 * mib / 5 * 4, 144 * mib / 3 * 2, 72 * mib, 48 * mib},
      {"the room a cgroup has left", in_cgroup(512 * mib, 312 * mib), 312 * mib, 8,
       248 * mib / 5 * 4, 248 * mib / 3 * 2, 124 * mib, 78 * mib},
      {"a tiny cgroup", in_cgroup(8 * mib, 5 * mib), 5 * mib, 1, 15 * mib / 4 / 5 * 4,
       15 * mib / 4 / 3 * 2, 15 * mib / 8, 5 * mib / 4},
      {"half of the address-space limit left", as_limited, as_memory, 8,
       (as_memory - as_memory / 4) / 5 * 4, (as_memory - as_memory / 4) / 3 * 2,
       (as_memory - as_memory / 4) / 2, as_memory / 4},
      {"half of the data limit left", data_limited, 246 * mib, 8, 369 * mib / 2 / 5 * 4, 123 * mib,
       369 * mib / 4, 123 * mib / 2},
      {"32-bit: no block past the largest", bit32, (4 * gib - 220 * mib) / 2, 8, gib, gib,
       ((4 * gib - 220 * mib) / 2 - 64 * mib) / 2, (4 * gib - 220 * mib) / 8},
      {"a tmpfs temporary folder takes its half", tmpfs, 48 * mib, 3, 36 * mib / 5 * 4, 24 * mib,
       18 * mib, 12 * mib},
  };
  for (const plan_case& row : cases) {
    const resource_plan plan = plan_resources(row.facts);
    EXPECT_EQ(plan.memory, row.memory) << row.name;
    EXPECT_EQ(plan.pieces.in_flight, row.in_flight) << row.name;
    EXPECT_EQ(plan.table.file, row.file) << row.name;
    EXPECT_EQ(plan.table.stream, row.stream) << row.name;
    EXPECT_EQ(plan.sorts.records, row.records_sort) << row.name;
    EXPECT_EQ(plan.mapped_room, row.mapped_room) << row.name;
    if (plan.memory == none) continue;
    // Whatever way the run takes, its holders together stay within the
    // memory: the pieces beside the table with its line starts, a stream
    // as its buffer doubles, or the sorts.
    const std::uint64_t beside = plan.memory - plan.pieces.memory;
    EXPECT_LE(plan.table.file / 4 * 5, beside) << row.name;
    EXPECT_LE(plan.table.stream / 2 * 3, beside) << row.name;
    EXPECT_LE(plan.sorts.numbers + plan.sorts.records, beside) << row.name;
    EXPECT_LE(plan.pieces.index_bytes / 2 * 128, plan.pieces.memory / plan.pieces.in_flight * 2)
        << row.name;
    // A chunk's records, at most 22 bytes a byte and twice that as their
    // buffer grows, beside a stream held in two thirds of the rest.
    if (plan.pieces.chunk_bytes > 64 * kib) {
      EXPECT_LE(plan.pieces.chunk_bytes * 44 * plan.pieces.in_flight,
                plan.pieces.memory + beside / 3)
          << row.name;
    }
  }
  EXPECT_EQ(plan_resources(machine(16 * gib, 8 * gib)).pieces.chunk_bytes, count_chunk_size);
  // 1.25 MiB for one piece and a third of the other 3.75 MiB: 2.5 MiB,
  // over 44, below the least chunk.
  EXPECT_EQ(plan_resources(in_cgroup(8 * mib, 5 * mib)).pieces.chunk_bytes, 64 * kib);
  // 3 MiB of pieces, 3 MiB of the rest, over 44: 139 KiB, down to 128.
  EXPECT_EQ(plan_resources(in_cgroup(16 * mib, 16 * mib)).pieces.chunk_bytes, 128 * kib);
}

#ifdef __linux__
/// Writes bytes to root/path, making its folders.
void put(const std::string& root, const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
  write_file(root + path, bytes);
}

TEST(memory_facts, the_least_cgroup_limit_and_room_of_a_cgroup_and_its_parents) {
  struct layout {
    const char* name;
    const char* cgroup;
    const char* mount;
    const char* mount_point;
    const char* limit;
    const char* usage;
    const char* inactive;
  };
  const layout layouts[] = {
      {"version 2", "0::/a/b\n",
       "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw\n", "/sys/fs/cgroup",
       "memory.max", "memory.current", "inactive_file"},
      {"version 1", "5:cpu,cpuacct:/x\n4:memory:/a/b\n",
       "35 25 0:30 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n", "/sys/fs/cgroup/memory",
       "memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"},
  };
  for (const layout& row : layouts) {
    temp_dir dir;
    const std::string root = dir.path();
    const std::string folder = std::string(row.mount_point) + "/a";
    put(root, "/proc/self/cgroup", row.cgroup);
    put(root, "/proc/self/mountinfo",
        std::string("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n") + row.mount);
    put(root, "/proc/meminfo", "MemTotal:       16384 kB\nMemAvailable:    2048 kB\n");
    // b: 256 MiB, 100 MiB used of which 20 MiB could be dropped; a, above
    // it: 1 GiB, nearly full.
    put(root, folder + "/b/" + row.limit, "268435456\n");
    put(root, folder + "/b/" + row.usage, "104857600\n");
    put(root, folder + "/b/memory.stat",
        std::string("anon 1\n") + row.inactive + " 20971520\nactive_file 7\n");
    put(root, folder + "/" + row.limit, "1073741824\n");
    put(root, folder + "/" + row.usage, "1000000000\n");
    put(root, std::string(row.mount_point) + "/" + row.limit, "max\n");
    const platform::memory_facts facts = platform::memory_facts_now(root);
    EXPECT_EQ(facts.container, 256 * mib) << row.name;
    EXPECT_EQ(facts.container_room, gib - 1'000'000'000) << row.name;
    EXPECT_EQ(facts.available, 2 * mib) << row.name;
  }
}

TEST(memory_facts, no_cgroup_no_limit) {
  temp_dir dir;
  put(dir.path(), "/proc/self/cgroup", "0::/\n");
  put(dir.path(), "/proc/self/mountinfo", "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  put(dir.path(), "/sys/fs/cgroup/memory.current", "5000\n");
  const platform::memory_facts facts = platform::memory_facts_now(dir.path());
  EXPECT_EQ(facts.container, none);
  EXPECT_EQ(facts.container_room, none);
  EXPECT_EQ(facts.available, none);
}
#endif

}  // namespace
