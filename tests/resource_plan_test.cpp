// The plan decided from the facts the system reports, and the facts as the
// platform reads them from the files of /proc and /sys.

#include "plan/resource_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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
  facts.container_available = room;
  return facts;
}

TEST(resource_plan, nothing_known_bounds_nothing) {
  const resource_plan plan = plan_resources({});
  EXPECT_EQ(plan.memory, none);
  EXPECT_EQ(plan.table.file, none);
  EXPECT_EQ(plan.table.stream, none);
  EXPECT_EQ(plan.sorts.records, none);
  EXPECT_EQ(plan.mapping_share, none);
  EXPECT_GE(plan.pieces.in_flight, 1u);
}

/// Facts in which one figure binds: the run may hold no more than tightest,
/// and takes an eighth of it at least.
struct plan_case {
  const char* name;
  platform::memory_facts facts;
  std::uint64_t tightest;
};

/// What the run takes of an address space the limit bounds: what is mapped
/// already and the threads' stacks, what it holds and the topic's mapping.
void expect_within_address_space(const platform::memory_facts& facts, const resource_plan& plan,
                                 std::uint64_t limit) {
  // A limit that what is taken already passes leaves nothing to hold.
  if (limit == none || limit <= facts.address_space_used + stack_address_space) return;
  EXPECT_LE(facts.address_space_used + stack_address_space + plan.memory + plan.mapping_share,
            limit);
}

/// Every holder of plan within its share and each limit of facts.
void expect_within_the_facts(const platform::memory_facts& facts, const resource_plan& plan) {
  EXPECT_LE(plan.memory, facts.physical);
  EXPECT_LE(plan.memory, facts.container);
  EXPECT_LE(plan.memory, facts.container_available);
  // What the process holds beside the shares comes out of the room, where
  // a run starts at all.
  EXPECT_GE(plan.beside, process_baseline + index_read_size + pass_block_size / 16);
  if (room_enough(plan)) {
    EXPECT_LE(plan.memory + plan.beside, std::min(facts.physical, facts.container_available));
  }
  expect_within_address_space(facts, plan, facts.address_space_limit);
  expect_within_address_space(facts, plan, facts.data_limit);
  expect_within_address_space(facts, plan, facts.address_space);
  // No holder needs a block larger than the largest free one.
  EXPECT_LE(plan.table.file, facts.largest_block);
  EXPECT_LE(plan.table.stream, facts.largest_block);
  EXPECT_LE(plan.mapping_share, facts.largest_block);
  // A sort's slots grow as one block; below its least share it works with
  // that share, whatever the block.
  EXPECT_LE(plan.sorts.numbers, std::max(facts.largest_block, least_sort_memory));
  EXPECT_LE(plan.sorts.records, std::max(facts.largest_block, least_sort_memory));
  ASSERT_LE(plan.pieces.memory, plan.memory);
  ASSERT_GE(plan.pieces.in_flight, 1u);
  // Below 1 MiB the least sizes the holders work with take over.
  if (plan.memory < mib) return;
  // Whatever way the run takes, its holders together stay within the
  // memory: the pieces beside the table with its line starts, a stream
  // as its buffer doubles, or the sorts.
  const std::uint64_t beside = plan.memory - plan.pieces.memory;
  EXPECT_LE(plan.table.file / 4 * 5, beside);
  EXPECT_LE(plan.table.stream / 2 * 3, beside);
  EXPECT_LE(plan.sorts.numbers + plan.sorts.records, beside);
  EXPECT_LE(plan.pieces.index_bytes / 2 * 128, plan.pieces.memory / plan.pieces.in_flight * 2);
  // A chunk's records, at most 22 bytes a byte and twice that as their
  // buffer grows, beside a stream held in two thirds of the rest.
  EXPECT_LE(plan.pieces.chunk_bytes, count_chunk_size);
  if (plan.pieces.chunk_bytes > 64 * kib) {
    EXPECT_LE(plan.pieces.chunk_bytes * 44 * plan.pieces.in_flight,
              plan.pieces.memory + beside / 3);
  }
}

TEST(resource_plan, every_share_stays_within_each_limit_and_uses_it) {
  platform::memory_facts as_limited = machine(16 * gib, 8 * gib);
  as_limited.address_space_limit = 400'000'000;
  as_limited.address_space_used = 100 * mib;
  platform::memory_facts data_limited = machine(16 * gib, 8 * gib);
  data_limited.data_limit = 512 * mib;
  platform::memory_facts bit32 = machine(16 * gib, 8 * gib);
  bit32.address_space = 4 * gib;
  bit32.address_space_used = 200 * mib;
  bit32.largest_block = gib;
  platform::memory_facts crowded_bit32 = bit32;
  crowded_bit32.largest_block = 48 * mib;
  platform::memory_facts tmpfs = in_cgroup(128 * mib, 128 * mib);
  tmpfs.temporary_in_memory = 100 * mib;
  const plan_case cases[] = {
      {"what is available", machine(16 * gib, 8 * gib), 8 * gib},
      {"less free than an eighth of physical memory", machine(16 * gib, gib), 16 * gib},
      {"nearly all of physical memory free", machine(16 * gib, 15 * gib), 15 * gib},
      {"a fresh cgroup", in_cgroup(256 * mib, 250 * mib), 250 * mib},
      {"a cgroup others mostly hold", in_cgroup(512 * mib, 40 * mib), 40 * mib},
      {"a tiny cgroup", in_cgroup(8 * mib, 5 * mib), 5 * mib},
      {"an address-space limit", as_limited, 400'000'000 - 100 * mib - stack_address_space},
      {"a data limit", data_limited, 512 * mib - stack_address_space},
      {"32 bits", bit32, 4 * gib - 200 * mib - stack_address_space},
      {"32 bits with little free in one block", crowded_bit32,
       4 * gib - 200 * mib - stack_address_space},
      {"a tmpfs temporary folder in a cgroup", tmpfs, 128 * mib},
  };
  for (const plan_case& row : cases) {
    SCOPED_TRACE(row.name);
    const resource_plan plan = plan_resources(row.facts);
    expect_within_the_facts(row.facts, plan);
    EXPECT_LE(plan.memory, row.tightest);
    EXPECT_GE(plan.memory + plan.beside, row.tightest / 8);
    // A file of a quarter of the memory is held for lookups, and a stream
    // of as much is held, not copied, where one block takes it.
    EXPECT_GE(plan.table.file, std::min(plan.memory / 4, row.facts.largest_block));
    EXPECT_GE(plan.table.stream, std::min(plan.memory / 4, row.facts.largest_block));
  }
  // Chunks of the measured size where memory is ample, smaller in a tiny
  // cgroup.
  EXPECT_EQ(plan_resources(machine(16 * gib, 8 * gib)).pieces.chunk_bytes, count_chunk_size);
  EXPECT_LT(plan_resources(in_cgroup(8 * mib, 5 * mib)).pieces.chunk_bytes, count_chunk_size);
}

/// The figures a plan gives out in all, with their names.
std::vector<std::pair<const char*, std::uint64_t>> totals(const resource_plan& plan) {
  return {{"memory", plan.memory},
          {"pieces", plan.pieces.memory},
          {"pieces in flight", plan.pieces.in_flight},
          {"file", plan.table.file},
          {"stream", plan.table.stream},
          {"numbers sort", plan.sorts.numbers},
          {"records sort", plan.sorts.records},
          {"mapped room", plan.mapping_share}};
}

/// One figure of the facts set to a value, from a machine it binds on.
struct knob {
  const char* name;
  void (*set)(platform::memory_facts& facts, std::uint64_t value);
};

TEST(resource_plan, temporary_files_in_a_cgroups_tmpfs_hold_at_most_the_room_set_aside) {
  // A cgroup charges a tmpfs's pages and cannot reclaim them: the files
  // there get the half set aside for them, no more.
  platform::memory_facts charged = in_cgroup(128 * mib, 128 * mib);
  charged.temporary_in_memory = 100 * mib;
  const resource_plan plan = plan_resources(charged);
  EXPECT_GT(plan.temporary_in_memory, 0u);
  EXPECT_LE(plan.temporary_in_memory, plan.room / 2);
  EXPECT_LE(plan.temporary_in_memory + plan.memory + plan.beside, plan.room);
  // Elsewhere the folder's own room bounds them.
  platform::memory_facts unbounded = machine(16 * gib, 8 * gib);
  unbounded.temporary_in_memory = 100 * mib;
  EXPECT_EQ(plan_resources(unbounded).temporary_in_memory, platform::no_limit);
  EXPECT_EQ(plan_resources(in_cgroup(128 * mib, 128 * mib)).temporary_in_memory,
            platform::no_limit);
}

TEST(resource_plan, more_room_never_shrinks_a_share) {
  const knob knobs[] = {
      {"available", [](platform::memory_facts& f, std::uint64_t v) { f.available = v; }},
      {"physical",
       [](platform::memory_facts& f, std::uint64_t v) {
         f.physical = v;
         f.available = v / 2;
       }},
      {"cgroup limit",
       [](platform::memory_facts& f, std::uint64_t v) {
         f.container = v;
         f.container_available = v;
       }},
      {"cgroup room",
       [](platform::memory_facts& f, std::uint64_t v) {
         f.container = 4 * gib;
         f.container_available = v;
       }},
      {"address-space limit",
       [](platform::memory_facts& f, std::uint64_t v) {
         f.address_space_limit = v;
         f.address_space_used = 100 * mib;
       }},
      {"data limit", [](platform::memory_facts& f, std::uint64_t v) { f.data_limit = v; }},
      {"largest free block",
       [](platform::memory_facts& f, std::uint64_t v) {
         f.address_space = 4 * gib;
         f.address_space_used = 200 * mib;
         f.largest_block = v;
       }},
  };
  for (const knob& k : knobs) {
    SCOPED_TRACE(k.name);
    std::vector<std::pair<const char*, std::uint64_t>> before;
    for (std::uint64_t value = 0; value <= 32 * gib; value = value * 3 / 2 + mib / 2) {
      platform::memory_facts facts = machine(16 * gib, 8 * gib);
      k.set(facts, value);
      const resource_plan plan = plan_resources(facts);
      expect_within_the_facts(facts, plan);
      const auto now = totals(plan);
      for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_GE(now[i].second, before[i].second) << now[i].first << " at " << value;
      before = now;
    }
  }
  // A tmpfs temporary folder holds its files in the same memory: the more
  // room it has, the less the holders get, never more.
  std::vector<std::pair<const char*, std::uint64_t>> before;
  for (std::uint64_t room = 0; room <= 256 * mib; room += 16 * mib) {
    platform::memory_facts facts = in_cgroup(256 * mib, 256 * mib);
    facts.temporary_in_memory = room;
    const auto now = totals(plan_resources(facts));
    for (std::size_t i = 0; i < before.size(); ++i)
      EXPECT_LE(now[i].second, before[i].second) << now[i].first << " with tmpfs room " << room;
    if (room > 0) {
      EXPECT_LT(now[0].second, totals(plan_resources(in_cgroup(256 * mib, 256 * mib)))[0].second);
    }
    before = now;
  }
}

TEST(resource_plan, the_process_and_its_written_pages_are_counted_beside_the_shares) {
  // Others hold most of a cgroup: the shares, what the process holds beside
  // them and, where the cgroup charges them, the written pages not yet
  // written back, all within what is left.
  for (const bool charged : {false, true}) {
    SCOPED_TRACE(charged ? "written pages charged" : "written pages not charged");
    platform::memory_facts facts = in_cgroup(64 * mib, 12 * mib);
    facts.charges_written_pages = charged;
    const resource_plan plan = plan_resources(facts);
    ASSERT_TRUE(room_enough_for_one_pass(plan));
    EXPECT_LE(plan.memory + plan.beside, 12 * mib);
    EXPECT_GE(plan.memory, 4 * mib);
    // The index's reads: the blocks ahead of the pieces, under way, being
    // cut and held by the workers' pieces, and what decoding holds.
    std::uint64_t reading = plan.beside - process_baseline;
    if (!charged) {
      EXPECT_EQ(plan.write_back_step, none);
    } else {
      // The steps held of each of two files at once.
      ASSERT_LT(plan.write_back_step, none);
      EXPECT_GE(plan.write_back_step, least_write_back_step);
      reading -= 2 * platform::write_back_steps_held * plan.write_back_step;
    }
    EXPECT_GE(reading, plan.index_read * 17 + plan.pass_block);
    EXPECT_LE(reading, plan.index_read * 21 + plan.pass_block);
    EXPECT_EQ(plan.sorts.write_back_step, plan.write_back_step);
    EXPECT_EQ(plan.table.write_back_step, plan.write_back_step);
  }
  // The reads' buffers are smaller where memory is short.
  const resource_plan small = plan_resources(in_cgroup(8 * mib, 8 * mib));
  const resource_plan ample = plan_resources(machine(16 * gib, 8 * gib));
  EXPECT_LT(small.index_read, ample.index_read);
  EXPECT_LT(small.pass_block, ample.pass_block);
  EXPECT_EQ(ample.index_read, index_read_size);
  EXPECT_EQ(ample.pass_block, pass_block_size);
  EXPECT_GE(small.index_read, least_index_read_size);
  EXPECT_GE(small.pass_block, least_pass_block_size);
}

TEST(resource_plan, a_room_too_small_starts_no_run) {
  // limit, room left, whether written pages are charged; whether any run
  // starts, and a selection in one pass.
  const struct {
    std::uint64_t limit, room;
    bool charged, any, one_pass;
  } cases[] = {
      {4 * mib, 4 * mib, true, true, false},   {4 * mib, 4 * mib, false, true, false},
      {5 * mib, 5 * mib, true, true, true},    {8 * mib, 8 * mib, true, true, true},
      {64 * mib, 2 * mib, true, false, false}, {64 * mib, 3 * mib, true, true, false},
      {64 * mib, 0, false, false, false},      {64 * mib, 12 * mib, true, true, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::to_string(row.limit / kib) + " KiB, " + std::to_string(row.room / kib) +
                 " KiB left" + (row.charged ? ", written pages charged" : ""));
    platform::memory_facts facts = in_cgroup(row.limit, row.room);
    facts.charges_written_pages = row.charged;
    const resource_plan plan = plan_resources(facts);
    EXPECT_EQ(room_enough(plan), row.any);
    EXPECT_EQ(room_enough_for_one_pass(plan), row.one_pass);
    EXPECT_LE(plan.least_room, plan.least_one_pass_room);
  }
  // Nothing known, or only limits on address space: every run starts.
  EXPECT_TRUE(room_enough_for_one_pass(plan_resources({})));
  platform::memory_facts address_limited;
  address_limited.address_space_limit = 16 * mib;
  EXPECT_TRUE(room_enough_for_one_pass(plan_resources(address_limited)));
}

TEST(resource_plan, workers_never_outnumber_the_processors_or_the_pieces) {
  const auto counts = [](const worker_counts& workers) {
    return std::vector<unsigned>{
        workers.counting,          workers.indexing,           workers.placing,
        workers.counting_in_turns, workers.selecting_in_turns, workers.enough_to_place,
        workers.enough_to_map};
  };
  for (unsigned in_flight = 1; in_flight <= 2 * max_workers; ++in_flight) {
    for (unsigned processors = 0; processors <= 4 * max_workers; ++processors) {
      SCOPED_TRACE(std::to_string(in_flight) + " in flight, " + std::to_string(processors) +
                   " processors");
      const worker_counts workers = plan_workers(in_flight, processors);
      const unsigned most = std::max(1u, std::min(in_flight, processors));
      for (const unsigned count : {workers.counting, workers.indexing, workers.placing,
                                   workers.counting_in_turns, workers.selecting_in_turns}) {
        EXPECT_GE(count, 1u);
        EXPECT_LE(count, most);
        EXPECT_LE(count, max_workers);
      }
      // More processors or pieces never give fewer workers, nor take storing
      // through memory away.
      for (const worker_counts more :
           {plan_workers(in_flight + 1, processors), plan_workers(in_flight, processors + 1)}) {
        const std::vector<unsigned> before = counts(workers);
        const std::vector<unsigned> after = counts(more);
        for (std::size_t i = 0; i < before.size(); ++i) EXPECT_GE(after[i], before[i]) << i;
      }
    }
  }
  // One processor: one worker, and nothing stored through memory.
  const worker_counts one = plan_workers(max_workers, 1);
  EXPECT_EQ(one.selecting_in_turns, 1u);
  EXPECT_EQ(one.placing, 1u);
  EXPECT_FALSE(one.enough_to_map);
  EXPECT_FALSE(one.enough_to_place);
  // Pieces in turns run on as many processors as pieces apart: on a busy
  // machine one worker made selection slower than eight.
  const worker_counts many = plan_workers(max_workers, 16);
  EXPECT_EQ(many.selecting_in_turns, max_workers);
  EXPECT_EQ(many.placing, max_workers);
  EXPECT_TRUE(many.enough_to_map);
  EXPECT_TRUE(many.enough_to_place);
  EXPECT_EQ(many.counting_in_turns, many.counting);
  // Where memory is short, fewer pieces in flight.
  EXPECT_LT(plan_resources(in_cgroup(8 * mib, 5 * mib)).pieces.in_flight,
            plan_resources(machine(16 * gib, 8 * gib)).pieces.in_flight);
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
    // Only version 1 leaves a cgroup's written pages unbounded.
    EXPECT_EQ(facts.charges_written_pages, row.mount_point == std::string("/sys/fs/cgroup/memory"))
        << row.name;
    EXPECT_EQ(facts.container_available, gib - 1'000'000'000) << row.name;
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
  EXPECT_EQ(facts.container_available, none);
  EXPECT_EQ(facts.available, none);
}
#endif

}  // namespace
