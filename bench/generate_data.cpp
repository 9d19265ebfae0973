// Deterministic benchmark data: the same bytes on every machine.
//
//   generate_data lines BYTES MEAN > signatures   lines of random length 0..2*MEAN
//   generate_data index COUNT LINES > indices      COUNT numbers from 1..LINES
//   generate_data numbered COUNT WIDTH > lines     line k is k, zero-padded to
//                                                  WIDTH bytes with its line feed

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::uint64_t state = 0x9e3779b97f4a7c15u;

std::uint64_t next_random() {  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545f4914f6cdd1du;
}

int fail(const char* text) {
  std::fprintf(stderr, "generate_data: %s\n", text);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: generate_data lines BYTES MEAN | index COUNT LINES | numbered COUNT WIDTH");
  const std::uint64_t first = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t second = std::strtoull(argv[3], nullptr, 10);
  if (first == 0 || second == 0) return fail("both numbers must be positive");
  std::string out;
  out.reserve(1 << 20);
  const auto drain = [&out](bool always) {
    if ((always || out.size() >= (1 << 20)) &&
        std::fwrite(out.data(), 1, out.size(), stdout) != out.size())
      std::exit(fail("write failed"));
    if (always || out.size() >= (1 << 20)) out.clear();
  };
  if (std::strcmp(argv[1], "lines") == 0) {
    for (std::uint64_t written = 0; written < first;) {
      const std::uint64_t length = next_random() % (2 * second + 1);
      for (std::uint64_t i = 0; i < length; ++i)
        out.push_back(static_cast<char>(' ' + next_random() % 95));
      out.push_back('\n');
      written += length + 1;
      drain(false);
    }
  } else if (std::strcmp(argv[1], "index") == 0) {
    for (std::uint64_t i = 0; i < first; ++i) {
      out += std::to_string(next_random() % second + 1);
      out.push_back('\n');
      drain(false);
    }
  } else if (std::strcmp(argv[1], "numbered") == 0) {
    for (std::uint64_t k = 1; k <= first; ++k) {
      const std::string digits = std::to_string(k);
      if (digits.size() + 1 > second) return fail("WIDTH is too small for the numbers");
      out.append(second - 1 - digits.size(), '0');
      out += digits;
      out.push_back('\n');
      drain(false);
    }
  } else {
    return fail("the first argument is lines, index or numbered");
  }
  drain(true);
  return std::fflush(stdout) == 0 ? 0 : fail("write failed");
}
