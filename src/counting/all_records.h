// Count mode's records: every signature, in file order.
#pragma once

#include <cstddef>

#include "messages/failure.h"
#include "output/topic_sink.h"
#include "plan/resource_plan.h"
#include "plan/sizes.h"
#include "platform/platform.h"
#include "signatures/signature_table.h"

/// One record per signature, in file order. A table that only counted its
/// file reads it again from signatures; the records of what was read
/// before a failure are written, and nothing after it. The pieces are built
/// within share, on its workers.
outcome write_all_records(const signature_table& table, const platform::file& signatures,
                          topic_sink& topic, std::size_t block_size = signature_block_size,
                          const piece_share& share = {});
