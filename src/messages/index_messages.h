// The messages of an index read up to what ends it short of its end.
#pragma once

#include <cstdint>
#include <string>

#include "messages/failure.h"

/// A number of the index, shown as text (as typed where that differs), at
/// line of index_path, that names none of count signatures.
failure no_such_signature(const std::string& text, std::uint64_t line,
                          const std::string& index_path, std::uint64_t count);

/// Reading index_path stopped at item, on line, which is not a number,
/// after records were written; item is shown as given, its quotes included.
notice quiet_stop_notice(const std::string& index_path, std::uint64_t line, const std::string& item,
                         std::uint64_t records);
