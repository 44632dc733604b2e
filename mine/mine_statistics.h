// What a mining run has done so far, for the host's progress lines and its summary: the
// transactions open now and the entries handed to the main PLOG file, counted by entry type and
// subtype where the writer passes them to the file. Also the SCN of a delivered unit, which a
// host that merges the units of several redo threads orders them by.
#pragma once

#include <cstdint>

// Entries written to main PLOG files since the module was loaded (auxiliary logs are not
// counted: their entries are counted when they are re-posted into the main file), from the
// write queue; the header entry of each file, written ahead of the queue, is not among them. The
// PLOG writer defines and fills the counters; each engine that links the writer has its own copy.
struct plog_written_counts_t {
    static constexpr uint32_t TYPES = 16;      // entry types 0..15 one by one, the rest in TYPES
    static constexpr uint32_t SUBTYPES = 257;  // subtypes 0..256 (DDL) one by one, the rest in SUBTYPES
    uint64_t count[TYPES + 1][SUBTYPES + 1];

    void add(uint32_t entry_type, uint32_t entry_subtype) {
        ++count[entry_type < TYPES ? entry_type : TYPES][entry_subtype < SUBTYPES ? entry_subtype : SUBTYPES];
    }
    uint64_t of(uint32_t entry_type, uint32_t entry_subtype) const {
        return entry_type < TYPES && entry_subtype < SUBTYPES ? count[entry_type][entry_subtype] : 0;
    }
};

extern plog_written_counts_t plog_written_counts;

// Row changes whose object was not in the dictionary at the change's SCN (they are not written
// out), since the module was loaded, and the id of the last such object. The row parser counts
// them; a host tells from them why a run wrote no row change.
extern uint64_t row_changes_of_unknown_objects;
extern int32_t last_unknown_object_id;

// ---- Entry points called by the host ---------------------------------------------------------

// The run so far, as out values in this order: transactions open now (started and not yet
// committed or rolled back); then entries written to main PLOG files since the module was
// loaded: row inserts, updates and deletes, other row-level entries (LOB writes, trims and
// erases), DDL entries, transaction starts, commits, rollbacks, rollbacks to a savepoint, session
// audits, and the entries of all kinds together. Returns 0.
int mine_statistics_Perl(uint64_t* open_transactions, uint64_t* inserts, uint64_t* updates, uint64_t* deletes,
                         uint64_t* other_rows, uint64_t* ddls, uint64_t* starts, uint64_t* commits,
                         uint64_t* rollbacks, uint64_t* savepoint_rollbacks, uint64_t* audits, uint64_t* entries);

// The SCN of a unit from get_redo_block_int as decimal text: "0" for the header units and for
// units without data.
const char* rb_info_SCN_Perl(void* rb_info);

// Mines the units of one reader's current chunk in the engine, without a return to the host per
// unit: each delivered unit goes to mine_redo_block (or mine_redo_block_nonparse when the reader
// says it is not parsed) and is freed; units held for LWN ordering stay with the engine. Stops
// after `max_units` delivered units (status 0) or at the first unit with another status, which
// is freed and whose status is given (the host then reads on, waits or ends as with a single
// unit). With `flush_queue` the units come from the LWN queue being drained at the end of a log
// (get_redo_block_int's drain), ending with -2 once it is empty. Out values: that status, the
// units delivered and parsed, the units held. Returns 0.
int mine_units_Perl(void* v_parser_structs, void* v_reader_structs, int max_units, int flush_queue, int* status,
                    uint64_t* delivered, uint64_t* held);

// A thread's reading position as the host keeps it for a restart (call mine_update_SCNs_in_status
// first): the oldest SCN still needed (mine_last_SCN), the SCN of the last record handed to the
// parser (mine_next_SCN), the first SCN found beyond the stop SCN (mine_next_SCN_read), and
// whether the thread is held at the maximum of its RBA window. Returns 0.
int mine_SCNs_in_status_Perl(void* v_reader_structs, uint64_t* last_SCN, uint64_t* next_SCN, uint64_t* next_SCN_read,
                             int* held_on_RBA_limit);

// Row changes of objects not in the dictionary since the module was loaded, and the id of the
// last such object (0 when none), as out values. Returns 0.
int mine_unknown_objects_Perl(uint64_t* row_changes, int* last_object_id);

// Frees the units the thread's LWN queue still holds (a run that failed or is given up: nothing
// will be read from this thread state again). Returns the number of units freed.
int mine_discard_LWN_queue_Perl(void* v_reader_structs);
