// Every tuned size of the run, each beside its evidence: "measured" figures
// are in bench/README.md; the others are chosen, not measured.
#pragma once

#include <cstddef>
#include <cstdint>

// Reading the signatures.

/// Bytes asked of each read of the signature file, while loading and when a
/// counted file is read again (measured).
inline constexpr std::size_t signature_block_size = std::size_t{64} * 1024;
/// The first buffer for a file whose size is not known beforehand; it
/// doubles as it fills. Chosen, not measured.
inline constexpr std::size_t unsized_first_read = std::size_t{1024} * 1024;
/// Files are counted, indexed and written in chunks of this size at most,
/// several at once (measured). A chunk's records are gathered whole before
/// they are written: at most 22 bytes per byte read (a file of empty lines
/// with 20-digit numbers).
inline constexpr std::uint64_t count_chunk_size = std::uint64_t{1024} * 1024;
/// Chunks are cut no smaller than this however little memory the plan has.
/// Chosen, not measured.
inline constexpr std::uint64_t least_chunk_size = std::uint64_t{64} * 1024;
/// Bytes the reads of the signature file in the pass of a selection in one
/// pass hold, all together, at most; the plan makes it smaller where memory
/// is short, down to least_pass_block_size. Chosen, not measured.
inline constexpr std::size_t pass_block_size = std::size_t{1024} * 1024;
inline constexpr std::size_t least_pass_block_size = std::size_t{64} * 1024;
/// Reads of that block under way at once, each into its own part of it of
/// least_pass_read_size bytes at least: copying a file's cached pages takes
/// longer than the pass over them (measured in bench/run's long-line row).
inline constexpr unsigned pass_reads_at_once = 4;
inline constexpr std::size_t least_pass_read_size = std::size_t{64} * 1024;

/// The signatures held are let go of in parts of this size, several at
/// once; held in one part or less, by the one thread that unmaps them
/// (measured).
inline constexpr std::size_t let_go_part_size = std::size_t{4} * 1024 * 1024;

// Reading the index.

/// Bytes of an index piece, cut at white space before it (measured), at
/// most; the plan makes it smaller where pieces have little memory, down to
/// least_index_piece_size (chosen, not measured).
inline constexpr std::size_t index_piece_size = std::size_t{64} * 1024;
inline constexpr std::size_t least_index_piece_size = std::size_t{4} * 1024;
/// Bytes asked of each read of the index, at most; the plan makes it
/// smaller where memory is short, down to least_index_read_size. Chosen,
/// not measured: reads this large cost little beside the parse.
inline constexpr std::size_t index_read_size = std::size_t{256} * 1024;
inline constexpr std::size_t least_index_read_size = std::size_t{16} * 1024;
/// Reads of the index held ahead of the pieces, at most, before the
/// reading thread waits. Chosen, not measured: a few.
inline constexpr std::size_t index_reads_ahead = 4;
/// Bytes kept free before each read of the index, where the item left open
/// at the end of the read before is carried, so that the pieces refer to
/// the bytes where they were read. Chosen, not measured: an open number is
/// kept to 96 bytes; a longer item is copied with the read after it.
inline constexpr std::size_t index_carry_room = 128;

// The records.

/// Lines up to this long are copied into a piece's records; longer ones are
/// written from where they lie. Chosen, not measured.
inline constexpr std::size_t copied_line_limit = 256;
/// A record buffer grows by this much at least. Chosen, not measured.
inline constexpr std::size_t least_record_growth = std::size_t{64} * 1024;
/// Bytes of gathered records taken into a piece of a selection in one pass,
/// before the records it copies, at most; the plan makes it smaller where
/// pieces have little memory, down to least_gathered_piece_size. Chosen,
/// not measured.
inline constexpr std::size_t gathered_piece_size = std::size_t{256} * 1024;
inline constexpr std::size_t least_gathered_piece_size = std::size_t{4} * 1024;
/// Bytes of a line referred to that one piece copies. Chosen, not measured:
/// eight workers hold eight of them, and each is read at once.
inline constexpr std::size_t referred_part_size = std::size_t{1024} * 1024;
/// How far ahead of the record being written a lookup asks for the entry of
/// its line start, and for the bytes that entry leads to, so that the cache
/// misses of many lookups overlap (measured).
inline constexpr std::size_t start_lookahead = 64;
inline constexpr std::size_t line_lookahead = 12;

// The topic file.

/// Selection stores through memory only where lines average this many bytes
/// or more (measured).
inline constexpr std::uint64_t through_memory_line_length = 64;
/// Disk room is set aside in steps of this much and a sixteenth of what is
/// written: held past the topic's end, at most 32 MiB and 6 % of it. Chosen
/// for that bound; count mode's speed on ext4 measured with it.
inline constexpr std::uint64_t reserve_step = std::uint64_t{32} * 1024 * 1024;

// The sorts of a selection in one pass.

/// A sort holds its entries in blocks of a sixteenth of its memory, writes
/// its runs through a buffer of a sixteenth too, and reads each run it
/// merges through an equal part of what is left, each within these bounds.
/// Chosen, not measured.
inline constexpr std::uint64_t least_sort_part = 256;
inline constexpr std::uint64_t most_sort_part = std::uint64_t{1024} * 1024;

// The plan.

/// The pieces in flight take a quarter of the memory, at most this: count
/// mode's peak is 12.7 MiB with 100-byte lines and 15.6 MiB with 6-byte ones
/// (measured); four times the larger, rounded.
inline constexpr std::uint64_t most_pieces_memory = std::uint64_t{64} * 1024 * 1024;
/// A piece in flight gets this much at least, or fewer are in flight: a
/// count-mode chunk of 1 MiB gives 1 to 2 MiB of records, its buffer twice
/// that. Chosen, not measured.
inline constexpr std::uint64_t least_piece_memory = std::uint64_t{4} * 1024 * 1024;
/// Each sort gets at least this much, however small the memory. Chosen, not
/// measured: the least block and read buffer of a sort are 4 and 16 KiB.
inline constexpr std::uint64_t least_sort_memory = std::uint64_t{256} * 1024;
/// What the process holds beside its plan's shares, whatever its plan:
/// its libraries' own pages, its threads' stacks and allocators, and the
/// kernel's pages for them. Measured as the peak charge of a memory cgroup
/// to runs on a two-line file: 1.4 to 1.8 MiB, up to 2.3 MiB with the
/// charges the kernel takes ahead for each processor, which it gives back
/// when the cgroup is full.
inline constexpr std::uint64_t process_baseline = std::uint64_t{1536} * 1024;
/// The least memory the shares work in: a piece in flight beside a table
/// held or counted. With the process's own and its reads' least, under
/// the 3 MiB that count mode of 45 MB ran in, in a memory cgroup of 4 MiB
/// (measured).
inline constexpr std::uint64_t least_shares_memory = std::uint64_t{512} * 1024;
/// What a selection in one pass needs more: its two sorts, each spilling
/// and merging runs of its temporary files. Selecting 2.7 M numbers from 45
/// MB, a room of 3 MiB (a 4 MiB cgroup) was OOM-killed once in two, and
/// one of 3.75 MiB ran every time (measured).
inline constexpr std::uint64_t least_one_pass_memory = std::uint64_t{1024} * 1024;
/// Where the container charges the pages of files the run writes, each
/// file's are written back in steps of at least this much. Chosen, not
/// measured: the steps held of two files fit in a quarter of a MiB.
inline constexpr std::uint64_t least_write_back_step = std::uint64_t{42} * 1024;
/// Address space the threads' stacks take, beside what the run holds: the
/// workers, the index reader and the main thread each reserve 1 MiB on Linux
/// (set at start) and Windows' default of up to 2 MiB.
inline constexpr std::uint64_t stack_address_space = std::uint64_t{10} * 2 * 1024 * 1024;
