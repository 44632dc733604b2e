// A generated workload of row changes for benchmarks: committed transactions of inserts, updates
// and deletes on the tables of rows_dictionary() (5 to 20 columns, supplemental key columns on
// all but EVENTS), laid out as the "rows" scenario lays them out (row_changes.h), streamed to
// a log writer until the log reaches the size asked for.
//
// Per transaction 1 to `max_changes` row changes: about half inserts, 40% updates of 1 to 3
// columns, 10% deletes, on a pool of rows each table keeps (rows fall out of the pool when it
// is full and are then never touched again); `concurrent` transactions are open at a time and
// their records interleave; a row is changed by one open transaction at a time. When the log is
// large enough, every open transaction commits. Nothing is rolled back. The data blocks of
// table k (in rows_tables order) are in file 8 + k.
#pragma once

#include <cstdint>
#include <functional>

#include "tools/redo_writer/redo_writer.h"

namespace redo_fixture {

struct rows_workload {
    uint64_t size_bytes = 64ull << 20;  // stop once the log is this large
    uint64_t seed = 1;
    unsigned concurrent = 6;
    unsigned max_changes = 8;
    uint32_t start_time = 0;  // timestamp of the first LWN; 0: 2024-01-01
};

struct rows_workload_stats {
    uint64_t transactions = 0;
    uint64_t row_changes = 0;
    uint64_t records = 0;
};

// Writes into `w`, whose options should have compatibility 11.2 (change_header_size 24).
rows_workload_stats write_rows_workload(log_writer& w, const rows_workload& wl,
                                        const std::function<void(const placed&)>& on_record = {});

}  // namespace redo_fixture
