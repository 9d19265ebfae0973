// Selection's records: one per number of the index, in its order, from a
// table held for lookups or gathered by a selection in one pass.
#pragma once

#include <optional>

#include "inputs/index_cutter.h"
#include "messages/failure.h"
#include "output/topic_sink.h"
#include "plan/resource_plan.h"
#include "platform/platform.h"
#include "selection/one_pass_selection.h"
#include "signatures/signature_table.h"

/// One record per number in index, in its order, until the index ends or
/// holds something that is not a number, which stop_notice then tells. A number
/// that names no signature ends the run with a failure; the records before
/// it are written. The pieces are built within share, on its workers.
outcome write_selected_records(const signature_table& table, index_cutter& index, topic_sink& topic,
                               std::optional<notice>& stop_notice, const piece_share& share = {});

/// The records a selection in one pass gathered, in index order, up to its
/// records_end; then its stop, if any.
outcome write_gathered_records(const signature_table& table, const platform::file& signatures,
                               gathered_records& selected, topic_sink& topic,
                               const piece_share& share = {});
