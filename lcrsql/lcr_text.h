// LCRs as text, the way people read them: one line naming the entry ("@OFFSET OPERATION
// OWNER.TABLE (object N) xid X scn S lcr L"), then one line per column group ("    IMAGE ID NAME
// TYPE = VALUE", the value as it would be bound). `tessmark-plog-dump --lcr` prints these lines,
// and the apply engine's dry run shows what it would apply with them, so that the two can be
// compared line for line.
#pragma once

#include <string>
#include <string_view>

#include "lcrsql/lcr.h"

// A text in double quotes, with quotes, backslashes and control or non-ASCII bytes escaped.
std::string lcr_text_quoted(std::string_view s);

// A column value as it will be bound, in the bind text of the engine's traces: character values
// quoted, NULL for a NULL, and "<reason>" for a value that cannot be rendered.
std::string lcr_value_text(const std::string& type, const plog_tag_header_t* value);

// "old", "new" or "key" by the value tag of a column group ("none" without a value).
const char* lcr_image_of(const plog_tag_header_t* value);

// The entry's operation by its type and subtype ("insert", "commit", ... or "T.S").
std::string lcr_operation_of(const plog_entry_header_t* peh);

// The entry's line, without its end of line.
std::string lcr_text_head(const LCR_t* LCR);

// A column group's line up to its value (" = VALUE" included when it has one), without its end
// of line; details a reader adds (LOB pieces) follow on the same line.
std::string lcr_text_column(const column_info_t& c);
