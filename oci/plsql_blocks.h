// The PL/SQL the apply engine renders, as the PostgreSQL target runs it. The engine sends a fixed
// set of blocks, each a template with holes for names, key conditions, numbers and binds; each is
// recognised here by its template and mapped to one PostgreSQL statement that does what the block
// does, with the same binds. Any other PL/SQL is refused (ORA-06550), as the target cannot run it.
//
// The templates:
// - LOB write, trim and erase by key ("declare lobval ...; r rowid; begin select col, rowid into
//   lobval, r from t where (1=1)... for update; if lobval is null then update ... empty_...
//   returning ...; end if; dbms_lob.write|trim|erase(...); end;"): one UPDATE of the keyed row
//   through the tsm.lob_* functions; no row is ORA-01403, several ORA-01422, as SELECT INTO gives.
// - Assignments to the apply package's variables ("begin tsmkapply_pkg.v := <bind, literal or
//   to_date(:bind, 'format')>; ... end;"), among them the trigger fire-once setting
//   "tsmkapply_pkg.is_tessmark_session := true": session settings named tsmkapply_pkg.<v>, which
//   the package's functions (created by the package template below) read back.
// - Trigger fire-once through the replication packages ("begin sys.dbms_..._invok|
//   dbms_xstream_gg.SET_FOO_TRIGGER_SESSION_CONTXT (fire=>true); end;"): the session setting
//   tsm.fire_once, which target triggers that should not fire for replicated changes test.
// - The PL/SQL conflict handler block ("declare rec_old t%rowtype; rec_old_found boolean; rec_new
//   ...; rec_key ...; begin select ... into rec_new.x, ... from dual; ... :r := f(rec_old,
//   rec_old_found, rec_key, rec_new); end;"): one SELECT calling the handler function f with rows
//   of the table's type built from the binds and the current row; its result goes to the output
//   bind :r.
// - The package declaring variables ("CREATE [OR REPLACE] PACKAGE p AS v type [:= init];
//   ... END [p];"): a schema p with one function per variable, p.v(), reading the setting.
//
// What is not faithful: PostgreSQL undoes settings made in a transaction that rolls back, where a
// package variable keeps its value.
#pragma once

#include <string_view>

#include "oci/sql_translate.h"

// True when the text is one of the templates; `out` then holds the PostgreSQL statement (kind
// plsql_block, or ddl for a package declaration), its input binds and its output binds
// (returning_into, filled from the result's first row).
bool plsql_block_translate(std::string_view oracle_text, sql_translation_t& out);
