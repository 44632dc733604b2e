// Column renames on the way into generated SQL: the host registers pairs of names during set-up,
// and the SQL generator writes every column name through translate_col_name. The names used to
// find columns in an LCR are not translated.
#pragma once

struct column_translate_t {
    char* from;  // owned
    char* to;    // owned
    column_translate_t* next;
};

// Head of the process-wide list; the newest pair first, never cleared.
const column_translate_t* column_translate_list();

// Exported: `from` is written as `to` from now on. A pair whose `from` is listed already wins
// over the earlier one (it is nearer the head). Empty or missing names are refused with an
// error report (a column cannot be renamed to nothing); returns 0, or -1 when refused.
int apply_add_column_translate(const char* from, const char* to);

// The `to` of the newest pair for `original_name` (exact, case-sensitive), else the name itself.
// The result is not a copy. Safe to call from any thread, also while a pair is being added.
const char* translate_col_name(const char* original_name);
