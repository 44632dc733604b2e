// What an applier keeps of its source transaction for audit rows: the session audit data of the
// transaction, and the audit tables whose commit-time column is filled when it commits.
//
// Audit rows are written while the transaction runs, when its commit time is not known yet; a
// table with a commit-time column is remembered in the applier's chain, and at commit one update
// per table sets the column on the rows this transaction wrote (found by the transaction id
// column, and not set yet).
//
// Threads: an applier's chain is touched only by the thread running that applier; its blocks
// come from the thread-safe allocator.
#pragma once

#include <cstdint>
#include <string>

// Allocation purpose: chain records and their texts.
inline constexpr int MEMACC_COMMIT_TS_CHAIN = -5297;

// Session audit of the source transaction, from its audit entry (texts owned, null when absent).
struct whole_transaction_info_t {
    int32_t sid;
    int32_t serial;
    char* audit_sid;
    char* audit_serial;
    char* audit_cuser;
    char* audit_luser;
    char* audit_cliinfo;
    char* audit_osuser;
    char* audit_machine;
    char* audit_osterm;
    char* audit_osproc;
    char* audit_osprog;
};

// An audit table whose commit-time column the transaction's commit fills (texts owned).
struct commit_ts_chain_t {
    commit_ts_chain_t* next;
    char* object_owner;  // the target owner and table, as the audit rows were written to
    char* object_name;
    char* col_ts;   // the commit-time column
    char* col_xid;  // the column holding the transaction id
};

struct applier_t;

// Remembers an audit table for the commit-time update; a table already in the chain (same owner
// and name) is not added twice.
void add_applier_commit_ts_chain(applier_t* applier, const char* owner, const char* table, const char* col_ts,
                                 const char* col_xid);
// Releases the chain and clears the commit-time flag (after the commit, a rollback or a restart).
void applier_free_commit_ts_chain(applier_t* applier);

// The commit-time update of one audit table: the time bound as ":d", the transaction id as ":x".
// Every name is a single identifier whatever it holds (owner and table between double quotes
// when `quote_identifiers`, and whenever they are not plain identifiers).
std::string cdc_commit_timestamp_SQL(const commit_ts_chain_t& table, bool quote_identifiers);
