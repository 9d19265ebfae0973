/*
 * Makes scratch folders under names not yet taken, removes them when their owner is destroyed, and
 * reads and writes whole files in binary mode, so that line ends reach the tests unchanged.
 */
#include "temp_dir.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

temp_dir::temp_dir() {
  // A new name each time, made by create_directory failing on a taken one.
  static std::atomic<unsigned> made{0};
  const char* base = std::getenv("TMPDIR");
  const std::filesystem::path folder =
      base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
  std::random_device random_number;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path path =
        folder /
        ("topic_builder_test." + std::to_string(random_number()) + "." + std::to_string(made++));
    // A name already taken gives false and leads to another attempt; other errors throw at once.
    if (std::filesystem::create_directory(path)) {
      path_ = path.generic_string();
      return;
    }
  }
  throw std::runtime_error("cannot make a scratch folder in " + folder.string());
}

temp_dir::~temp_dir() {
  // With an error code to fill, remove_all reports file system errors there and does not throw
  // them out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing here brings out a write error that the stream's destructor would swallow.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
