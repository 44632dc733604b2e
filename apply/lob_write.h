// LOB changes written through LOB locators (the applier option lob_apply_oci): instead of running
// the PL/SQL block of a LOB change, the session fetches the target column's locator (the
// statement generator's select ... for update; when the column is NULL, its update to an empty
// LOB returning the new locator) and writes, trims or erases through it, piece by piece.
//
// Locators are kept per applier by LOB id, so that the later pieces of a LOB need no statement.
// A locator belongs to the target transaction that locked its row: the cache is released with
// every rollback (whole or to a savepoint), restart or reconnect of that transaction, and when
// the applier is torn down.
//
// A multi-piece write opens the LOB before its first piece and closes it after its last; a
// middle or last piece that finds the LOB not open opens it (and a last one closes it again).
// Each piece is written by itself at its own position. UTF-16 LOBs (NCLOB, and CLOB stored as
// UTF-16) are written from a byte-swapped copy of the piece, in characters; the LCR is never
// changed, so that a retry writes the same bytes.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "apply/statement_exec.h"

// Error numbers.
inline constexpr int LOB_ERR_NO_COLUMN = -6632;       // "No LOB column in LOB operation"
inline constexpr int LOB_ERR_ONE_PART = -6633;        // the locator statements lack their separator
inline constexpr int LOB_ERR_NOT_CREATED = -6634;     // "LOB locator not created"
inline constexpr int LOB_ERR_THREE_PARTS = -6651;     // more than two locator statements

// Statement cache operations of the locator statements.
inline constexpr int32_t LOB_SQLOP_LOCATOR_UPDATE = 0xF001;
inline constexpr int32_t LOB_SQLOP_LOCATOR_SELECT = 0xF002;

struct ora_cached_loc_t {
    std::array<unsigned char, 10> lid{};
    OCILobLocator* LobLocator = nullptr;  // owned
    bool is_open = false;
};

struct lob_locator_cache_t {
    std::vector<ora_cached_loc_t> entries;
    ora_cached_loc_t* find(const unsigned char* lid);
};

// Frees every locator of the cache.
void lob_locator_cache_release(lob_locator_cache_t& cache);

// Runs a LOB change (write, trim or erase) through its locator. `SQL` is the statement
// generator's locator pair (select, LOB_OCI_SEPARATOR, update), `binds` its key values. The
// outcome as for any statement: no row or several rows for the locator select are the row-count
// outcomes, a failing call an error with its Oracle number.
exec_result_t execute_LOB_OCI(ora_session_OCI_t* session, session_applier_t* applier, lob_locator_cache_t& cache,
                              const LCR_t* LCR, const std::string& SQL, bind_array_t* binds);
