// The "rows" scenario: row changes (redo layer 11) of nine transactions on five tables, with the
// committed changes a miner must produce; and the tables it shares with the "rows" workload.
//
// Log: compatibility 11.2 (24-byte change headers, unpadded KTB elements), or the 12c+
// compatibility asked for (32-byte change headers with the container id, the 12c+ forms of
// row_changes.h, commits carrying the time of their LWN; the same records, SCNs and expected
// changes), database TSMDB (0x12345678), low SCN 5000, one record per SCN from 5001 on. Block size, byte order and file
// type as asked. With one thread the log is thread `thread`; with two, transactions T1, T3, T5,
// T7, T9 are in thread `thread` and T2, T4, T6, T8 in thread `thread` + 1, both logs with the same
// sequence; the records of the two logs interleave in SCN order (SCNs never repeat). Each thread's
// LWN ends after a commit or rollback record or after four records.
//
// Dictionary: rows_dictionary() = sample_dictionary() plus user APP's tables (all replicated):
//   CUSTOMERS (7)   ID NUMBER(10) not null, NAME VARCHAR2(60), NAME_NAT NVARCHAR2(30),
//                   CITY VARCHAR2(40), BORN DATE, BALANCE NUMBER(12,2), STATUS VARCHAR2(1);
//                   supplemental key: ID
//   ORDER_LINES (5) ORDER_ID NUMBER(10) not null, LINE_NO NUMBER(4) not null, PRODUCT
//                   VARCHAR2(30), QTY NUMBER(8), PRICE NUMBER(10,2); keys ORDER_ID, LINE_NO
//   PRODUCTS (12)   ID, CODE, NAME, NAME_NAT (NVARCHAR2), CATEGORY, PRICE, WEIGHT, CREATED (DATE),
//                   UPDATED (DATE), STOCK, DESCRIPTION VARCHAR2(400), ACTIVE; key ID; its data
//                   object id differs from its object id (a truncated table): changes carry the
//                   data object id, a miner names the object id
//   EVENTS (9)      EVENT_ID, KIND, HAPPENED (DATE), PAYLOAD, SEVERITY, SOURCE, NOTE
//                   (NVARCHAR2), HANDLED (DATE), REF; no supplemental key columns: its updates
//                   carry the supplemental header only
//   DOCUMENTS (20)  ID, TITLE, AUTHOR (NVARCHAR2), CREATED (DATE), VERSION, BODY1..BODY6
//                   VARCHAR2(2000), TAG1..TAG4, SIZE_BYTES, CHECKSUM, UPDATED (DATE), STATUS,
//                   NOTES (NVARCHAR2); key ID
// Rows that exist before the log starts (their images are in rows_scenario.cpp): CUSTOMERS 1-5,
// ORDER_LINES (1000,1) and (1000,2), PRODUCTS 1-3, EVENTS 1-2, and DOCUMENTS 7, migrated before:
// its head is a stub, its data lives in another block.
//
// The transactions, in log order of their first change (records interleave as listed in
// rows_scenario.cpp):
//   T1 0001.00a.00001001  insert CUSTOMERS 101 (CITY NULL inside the row, STATUS NULL at the end:
//                         6 columns stored); commit
//   T2 0002.011.00002002  insert ORDER_LINES (2000,1), (2000,2); update CUSTOMERS 1 (CITY,
//                         BALANCE; key ID); delete CUSTOMERS 2; commit
//   T3 0003.005.00003003  update EVENTS 1 (PAYLOAD, SEVERITY; no key columns); update PRODUCTS 1
//                         (DESCRIPTION to NULL, STOCK; key ID); commit (before T2's commit)
//   T4 0004.01f.00004004  one multi-row insert (QMI) of ORDER_LINES (3000,1..3): a NULL QTY inside
//                         the second row, the third row without its trailing NULL PRICE; commit
//   T5 0005.002.00005005  insert EVENTS 3; insert DOCUMENTS 20 as a row chained over three
//                         blocks (three records, tail piece first); commit
//   T6 0006.00c.00006006  update CUSTOMERS 3 (NAME_NAT); update DOCUMENTS 7 that moves its data
//                         (migrated row: IRP, DRP, CFA records); commit
//   T7 0007.003.00007007  insert CUSTOMERS 201, update CUSTOMERS 4, delete PRODUCTS 2; rolled back
//                         as a whole (three compensating records, then 5.4 with the rollback flag)
//   T8 0008.014.00008008  insert CUSTOMERS 301; update CUSTOMERS 5 (CITY from NULL to a value);
//                         savepoint; insert CUSTOMERS 302; update PRODUCTS 3; delete ORDER_LINES
//                         (1000,2); rollback to the savepoint (three compensating records); insert
//                         CUSTOMERS 303; commit
//   T9 0009.009.00009009  delete ORDER_LINES (1000,1) (supplemental flag 0x18, as some real
//                         deletes have); update EVENTS 2 (NOTE and HANDLED from NULL to values);
//                         commit
// What a miner must produce (the "changes" of the expected JSON), by commit SCN: T1 (1 insert),
// T3 (2 updates), T2 (2 inserts, 1 update, 1 delete), T4 (3 inserts), T5 (2 inserts), T6 (2
// updates), T8 (insert 301, update CUSTOMERS 5, insert 303), T9 (1 delete, 1 update): 19 changes.
// Nothing of T7, nor T8's insert 302, its update of PRODUCTS 3 or its delete of ORDER_LINES
// (1000,2). rolled_back_xids: T7.
//
// Expected-changes JSON (expected_json for "rows"):
//   {"scenario": "rows", "dbid": N,
//    "logs": [{"thread": N, "sequence": N, "file": "..."}, ...],
//    "changes": [{"xid": "%04x.%03x.%08x", "commit_scn": N, "operation": "insert"|"update"|"delete",
//                 "obj_id": N, "owner": "APP", "table": "NAME",
//                 "old": [[colid, "hex"|null], ...], "new": [...], "key": [...]}, ...],
//    "rolled_back_xids": ["...", ...]}
// - changes in the order a miner writes them: transactions by commit SCN (ties: thread order),
//   within a transaction in change order (a chained or migrated row counts at its first record);
// - colid: the dictionary column number (1-based); hex: lower case, Oracle's internal bytes;
//   null: a NULL the change carries; a column the change does not carry is absent;
// - insert: "new" = every stored column (NULLs inside the stored range as null, trailing NULLs
//   not stored hence absent); delete: "old" = every stored column; update: "old"/"new" = the
//   changed columns only, "key" = the supplemental key columns the change logs; a migrated row
//   (T6's DOCUMENTS 7) is an update whose "old"/"new" are every stored column of the old and the
//   new image and whose "key" is empty (the CFA's supplemental columns are not carried);
// - columns are listed by ascending colid; the log carries a chained row's pieces tail first, so
//   a checker compares each image as a set keyed by colid.
// "old", "new" and "key" are always present, possibly empty.
//
// Initial-rows JSON (rows_initial_json; tessmark-redo-writer --initial-rows): the rows that exist
// before the log starts, what a target must hold before the changes are applied to it:
//   {"scenario": "rows", "rows": [{"owner": "APP", "table": "NAME", "obj_id": N,
//                                  "columns": [[colid, "hex"|null], ...]}, ...]}
// in the order the scenario placed them; "columns" lists every column of the table by ascending
// colid, values as in the expected changes (Oracle's internal bytes in lower-case hex, a NULL as
// null). The "rows" workload starts from empty tables: its list is empty (scenario
// "rows-workload").
#pragma once

#include <string>
#include <vector>

#include "tools/redo_writer/dictionary_rows.h"
#include "tools/redo_writer/row_changes.h"
#include "tools/redo_writer/scenario.h"

namespace redo_fixture {

// sample_dictionary() with APP's CUSTOMERS, ORDER_LINES, PRODUCTS, EVENTS and DOCUMENTS.
dictionary_model rows_dictionary();
// Those five tables as the row changes name them (segment header in file 4 at the table's
// block, supplemental key columns as above), in that order.
std::vector<row_table> rows_tables(const dictionary_model& m);

scenario rows_scenario(const scenario_params& p);
std::string rows_expected_json(const scenario& s, const std::vector<std::string>& log_files);
// The initial-rows JSON above; `rows` as scenario::initial_rows holds them.
std::string rows_initial_json(const std::string& name, const std::vector<expected_change>& rows);

// The same JSON from its parts (for generated workloads of several logs per thread).
struct expected_log {
    uint16_t thread = 1;
    uint32_t sequence = 1;
    std::string file;
};
std::string rows_changes_json(const std::string& name, uint32_t dbid, const std::vector<expected_log>& logs,
                              const std::vector<expected_change>& changes,
                              const std::vector<std::string>& rolled_back_xids);

}  // namespace redo_fixture
