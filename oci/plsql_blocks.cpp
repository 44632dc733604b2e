// The engine's PL/SQL templates mapped to PostgreSQL statements (see plsql_blocks.h). Each
// template is matched as a whole (white space between its words is free, keywords in any case);
// names, key conditions and expressions taken from it go through the statement translator as parts
// of an Oracle statement built here, so that they are mapped exactly as in the engine's DML.
#include "oci/plsql_blocks.h"

#include <cctype>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

// An identifier, quoted or not, and a name qualified by a schema (regular expressions).
const std::string ID = R"((?:"(?:[^"]|"")+"|[A-Za-z_][A-Za-z0-9_$#]*))";
// A name optionally qualified by one dot, with spaces allowed around the dot, such as s . "Tab".
const std::string QN = ID + R"((?:\s*\.\s*)" + ID + ")?";

// icase makes identifiers match in any case as well as keywords, which is why names taken from a
// match are compared through oracle_name.
constexpr auto re_flags = std::regex::ECMAScript | std::regex::icase;

std::string upper(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// A name as Oracle resolves it: quoted names as written, unquoted ones in upper case; white space
// around the dot dropped. Two spellings of one name compare equal.
std::string oracle_name(std::string_view n) {
    // For example, s . "Tab" and S."Tab" both become S."Tab". A doubled quote inside a quoted name
    // closes and reopens the quote, so it is kept as written.
    std::string r;
    bool quoted = false;
    for (char c : n) {
        if (c == '"') {
            quoted = !quoted;
            r += c;
        } else if (quoted) {
            r += c;
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            r += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return r;
}

// A column's name in PostgreSQL: a quoted name with its case swapped, an unquoted one folded.
std::string pg_column_name(std::string_view n) {
    // For example, "MyCol" becomes mYcOL and ID becomes id.
    if (n.size() >= 2 && n.front() == '"') {
        std::string r;
        for (size_t i = 1; i + 1 < n.size(); ++i) {
            // Inside quotes, a doubled quote stands for one quote; the first of the pair is
            // skipped.
            if (n[i] == '"' && i + 2 < n.size() && n[i + 1] == '"') ++i;
            const unsigned char c = static_cast<unsigned char>(n[i]);
            r += static_cast<char>(std::isupper(c) ? std::tolower(c) : std::islower(c) ? std::toupper(c) : c);
        }
        return r;
    }
    return lower(n);
}

// Doubles each embedded single quote, so it's becomes 'it''s'.
std::string sql_literal(std::string_view s) {
    std::string r = "'";
    for (char c : s) {
        if (c == '\'') r += '\'';
        r += c;
    }
    return r + "'";
}

// Splits a list at its top-level commas (not inside parentheses or quotes).
std::vector<std::string> split_list(std::string_view s) {
    // For example, f(a, b), 'x,y' splits into "f(a, b)" and "'x,y'". A doubled '' inside a literal
    // closes and reopens the quote, leaving the state unchanged. Empty input yields one empty
    // item.
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    char quote = 0;
    for (char c : s) {
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    // The last item is kept even when it is empty, so "a," yields two items.
    out.push_back(cur);
    for (std::string& x : out) {
        const size_t b = x.find_first_not_of(" \t\r\n");
        const size_t e = x.find_last_not_of(" \t\r\n");
        x = b == std::string::npos ? std::string() : x.substr(b, e - b + 1);
    }
    return out;
}

// Translates an Oracle statement built from a template's parts into `out` as a block.
bool translate_as_block(const std::string& oracle, sql_translation_t& out, sql_kind kind) {
    // The translation goes into a local, so out stays untouched when sql_translate fails.
    sql_translation_t t;
    if (!sql_translate(oracle, t)) return false;
    t.kind = kind;
    // Only the kind is imposed, and the FOR UPDATE flag and ctid query are cleared. Bind names and
    // the text stay as sql_translate produced them.
    t.for_update = false;
    t.query_with_ctid.clear();
    out = std::move(t);
    return true;
}

// ---- LOB write, trim, erase by key ----------------------------------------------------------

bool lob_block(const std::string& text, sql_translation_t& out) {
    // Groups: 1 LOB type, 2 column, 3 table, 4 key conditions after (1=1). Groups 5 to 8 are the
    // table, column, empty_ kind and column repeated in the IF branch. Groups 9 to 11 are write
    // amount, offset and bind; 12 is the trim length; 13 and 14 are the erase amount and offset.
    // Exactly one of the three calls appears.
    static const std::regex re(
        R"(^\s*declare\s+lobval\s+(\w+)\s*;\s*r\s+rowid\s*;(?:\s*l\s+number\s*;)?\s*begin\s+)"
        R"(select\s+()" + ID + R"()\s*,\s*rowid\s+into\s+lobval\s*,\s*r\s+from\s+()" + QN + R"()\s+)"
        R"(where\s+\(\s*1\s*=\s*1\s*\)([\s\S]*?)\s+for\s+update\s*;\s*)"
        R"(if\s+lobval\s+is\s+null\s+then\s+update\s+()" + QN + R"()\s+set\s+()" + ID + R"()\s*=\s*empty_(blob|clob)\s*(?:\(\s*\))?\s+)"
        R"(where\s+rowid\s*=\s*r\s+returning\s+()" + ID + R"()\s+into\s+lobval\s*;\s*end\s+if\s*;\s*)"
        R"((?:dbms_lob\s*\.\s*write\s*\(\s*lobval\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*(:\w+)\s*\))"
        R"(|dbms_lob\s*\.\s*trim\s*\(\s*lobval\s*,\s*(\d+)\s*\))"
        R"(|l\s*:=\s*(\d+)\s*;\s*dbms_lob\s*\.\s*erase\s*\(\s*lobval\s*,\s*l\s*,\s*(\d+)\s*\)))"
        R"(\s*;\s*end\s*;\s*$)",
        re_flags);
    std::smatch m;
    if (!std::regex_match(text, m, re)) return false;
    const std::string col = m[2], table = m[3];
    // Select, update and returning must name the same table and column as Oracle resolves them, or
    // the text is not this template.
    if (oracle_name(m[5].str()) != oracle_name(table) || oracle_name(m[6].str()) != oracle_name(col) ||
        oracle_name(m[8].str()) != oracle_name(col))
        return false;
    const std::string type = upper(m[1].str());
    const bool blob = type == "BLOB";
    if (!blob && type != "CLOB" && type != "NCLOB" && type != "CLOB_UTF16") return false;
    // BLOB requires empty_blob, and every character LOB type requires empty_clob.
    if (blob != (upper(m[7].str()) == "BLOB")) return false;
    // coalesce does the IF branch's work: a null LOB is written to as if empty.
    const std::string current = "coalesce(" + col + ", " + (blob ? "empty_blob()" : "empty_clob()") + ")";
    std::string value;
    if (m[9].matched) {
        // The amount counts bytes of a BLOB, characters of a character LOB.
        value = "tsm.lob_write(" + current + ", substring(cast(" + m[11].str() + " as " + (blob ? "bytea" : "text") +
                "), 1, " + m[9].str() + "), " + m[10].str() + ")";
    } else if (m[12].matched) {
        value = "tsm.lob_trim(" + current + ", " + m[12].str() + ")";
    } else {
        // The erase amount comes from l, and the offset is the erase call's third argument.
        value = "tsm.lob_erase(" + current + ", " + m[13].str() + ", " + m[14].str() + ")";
    }
    // SELECT ... INTO finds exactly one row or raises: tsm.one_row does the same for the update.
    return translate_as_block("with tsm_lob as (update " + table + " set " + col + " = " + value + " where (1=1)" +
                                  m[4].str() + " returning 1) select tsm.one_row(count(*)) from tsm_lob",
                              out, sql_kind::plsql_block);
}

// ---- Package variables and trigger fire-once ------------------------------------------------

// "begin tsmkapply_pkg.v := e; ... end;" with e a bind, a literal or to_date(:bind, 'format').
bool package_assignments(const std::string& text, sql_translation_t& out) {
    // Captures the statements between begin and the final end.
    static const std::regex block(R"(^\s*begin\s+([\s\S]*?)\s*end\s*;\s*$)", re_flags);
    // One assignment: package, variable, and an expression running to the first semicolon outside
    // quotes.
    static const std::regex assign(R"(^\s*(\w+)\s*\.\s*(\w+)\s*:=\s*((?:'(?:[^']|'')*'|[^;'])+?)\s*;)", re_flags);
    static const std::regex bind(R"(^:(\w+)$)", re_flags);
    static const std::regex literal(R"(^(?:true|false|null|-?\d+(?:\.\d+)?|'(?:[^']|'')*')$)", re_flags);
    static const std::regex date(R"(^to_date\s*\(\s*:(\w+)\s*,\s*('(?:[^']|'')*')\s*\)$)", re_flags);
    std::smatch m;
    if (!std::regex_match(text, m, block)) return false;
    std::string body = m[1];
    sql_translation_t t;
    std::map<std::string, int> numbers;
    // Each bind name, folded to upper case, gets one $n in order of first appearance. For :a, :b,
    // :A the placeholders are $1, $2, $1, and bind_names is A, B.
    auto number = [&](const std::string& name) {
        const std::string n = upper(name);
        auto [it, added] = numbers.emplace(n, static_cast<int>(t.bind_names.size()) + 1);
        if (added) t.bind_names.push_back(n);
        return "$" + std::to_string(it->second);
    };
    std::string sets;
    while (!body.empty()) {
        std::smatch a;
        // match_continuous makes each assignment start where the last one ended, so any other
        // statement rejects the whole block.
        if (!std::regex_search(body, a, assign, std::regex_constants::match_continuous)) return false;
        // Only assignments to this package are accepted, compared in lower case.
        if (lower(a[1].str()) != "tsmkapply_pkg") return false;
        const std::string expr = a[3];
        std::smatch e;
        std::string value;
        if (std::regex_match(expr, e, bind)) {
            value = "cast(" + number(e[1]) + " as text)";
        } else if (std::regex_match(expr, e, date)) {
            // The date is stored as fixed text, which the timestamp(0) cast in
            // package_declaration's functions reads back.
            value = "to_char(to_date(" + number(e[1]) + ", " + e[2].str() + "), 'YYYY-MM-DD HH24:MI:SS')";
        } else if (std::regex_match(expr, e, literal)) {
            const std::string l = lower(expr);
            // null stays null and quoted literals are kept as written. Other literals are
            // lowercased and quoted, so TRUE becomes 'true' and 12 becomes '12'.
            value = l == "null" ? "null" : expr.front() == '\'' ? expr : sql_literal(l);
        } else {
            return false;
        }
        // The third argument false makes the setting last for the session, not just the
        // transaction. A null is stored as '', which package_declaration's functions turn back
        // into null with nullif.
        sets += std::string(sets.empty() ? "select " : ", ") + "set_config(" +
                sql_literal("tsmkapply_pkg." + lower(a[2].str())) + ", coalesce(" + value + ", ''), false)";
        body = a.suffix();
        while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.erase(0, 1);
    }
    // A begin ... end with no assignments is not this template.
    if (sets.empty()) return false;
    t.text = sets;
    t.kind = sql_kind::plsql_block;
    out = std::move(t);
    return true;
}

bool fire_once_block(const std::string& text, sql_translation_t& out) {
    static const std::regex re(
        R"(^\s*begin\s+sys\s*\.\s*(?:dbms_streams_adm_utl_invok|dbms_xstream_gg)\s*\.\s*)"
        R"(set_foo_trigger_session_contxt\s*\(\s*fire\s*=>\s*true\s*\)\s*;\s*end\s*;\s*$)",
        re_flags);
    if (!std::regex_match(text, re)) return false;
    out = sql_translation_t{};
    // Sets tsm.fire_once to 'true' for the session; the statement has no binds.
    out.text = "select set_config('tsm.fire_once', 'true', false)";
    out.kind = sql_kind::plsql_block;
    return true;
}

// ---- The PL/SQL conflict handler ------------------------------------------------------------

bool conflict_handler_block(const std::string& text, sql_translation_t& out) {
    // Groups: 1 to 3 are the row types of rec_old, rec_new and rec_key, 4 is the statements before
    // the call, 5 is the bind receiving the result, and 6 is the handler function.
    static const std::regex re(
        R"(^\s*declare\s+rec_old\s+()" + QN + R"()\s*%\s*rowtype\s*;\s*rec_old_found\s+boolean\s*;\s*)"
        R"(rec_new\s+()" + QN + R"()\s*%\s*rowtype\s*;\s*rec_key\s+()" + QN + R"()\s*%\s*rowtype\s*;\s*begin\s+)"
        R"(([\s\S]*?)\s*(:\w+)\s*:=\s*()" + QN + R"()\s*\(\s*rec_old\s*,\s*rec_old_found\s*,\s*rec_key\s*,\s*rec_new\s*\)\s*;)"
        R"(\s*end\s*;\s*$)",
        re_flags);
    // Assigns a select list from dual to fields of the three records.
    static const std::regex assign(
        R"(^\s*select\s+([\s\S]+?)\s+into\s+((?:rec_(?:new|old|key)\s*\.\s*)" + ID + R"(\s*,?\s*)+?)\s*from\s+dual\s*;)", re_flags);
    // Reads the current row into rec_old by the key conditions and sets rec_old_found to true, or
    // to false when no row exists.
    static const std::regex fetch(
        R"(^\s*begin\s+select\s+\*\s+into\s+rec_old\s+from\s+()" + QN + R"()\s+where\s+\(\s*1\s*=\s*1\s*\)([\s\S]*?)\s*;\s*)"
        R"(rec_old_found\s*:=\s*true\s*;\s*exception\s+when\s+no_data_found\s+then\s+rec_old_found\s*:=\s*false\s*;\s*)"
        R"(end\s*;)",
        re_flags);
    static const std::regex not_found(R"(^\s*rec_old_found\s*:=\s*false\s*;)", re_flags);
    static const std::regex target(R"(^rec_(new|old|key)\s*\.\s*()" + ID + R"()$)", re_flags);
    std::smatch m;
    if (!std::regex_match(text, m, re)) return false;
    const std::string table = m[1];
    // All three records must share one table.
    if (oracle_name(m[2].str()) != oracle_name(table) || oracle_name(m[3].str()) != oracle_name(table)) return false;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> fields;  // record -> (column, value)
    std::string where;
    // fetched means the current row is read. decided means rec_old_found has been set, by a fetch
    // or by assigning false; only one of the two may occur.
    bool fetched = false, decided = false;
    std::string body = m[4];
    while (true) {
        while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.erase(0, 1);
        if (body.empty()) break;
        std::smatch s;
        if (std::regex_search(body, s, assign, std::regex_constants::match_continuous)) {
            // For example, select :a, 5 into rec_new.ID, rec_new."Nm" from dual adds (id, :a) and
            // (nM, 5) to new.
            const std::vector<std::string> values = split_list(s[1].str());
            const std::vector<std::string> targets = split_list(s[2].str());
            // There must be one value for each target.
            if (values.size() != targets.size()) return false;
            for (size_t i = 0; i < values.size(); ++i) {
                std::smatch tm;
                if (!std::regex_match(targets[i], tm, target)) return false;
                fields[lower(tm[1].str())].emplace_back(pg_column_name(tm[2].str()), values[i]);
            }
        } else if (!decided && std::regex_search(body, s, fetch, std::regex_constants::match_continuous)) {
            if (oracle_name(s[1].str()) != oracle_name(table)) return false;
            where = s[2];
            fetched = decided = true;
        } else if (!decided && std::regex_search(body, s, not_found, std::regex_constants::match_continuous)) {
            decided = true;
        } else {
            return false;
        }
        body = s.suffix();
    }
    // rec_old_found must have been set by one of the two forms.
    if (!decided) return false;
    auto record = [&](const std::string& which) {
        auto it = fields.find(which);
        // A record never assigned is a null row of the table's type.
        if (it == fields.end()) return "cast(null as " + table + ")";
        std::string pairs;
        for (const auto& [column, value] : it->second) {
            if (!pairs.empty()) pairs += ", ";
            pairs += sql_literal(column) + ", cast(" + value + " as text)";
        }
        // Values go in as text under PostgreSQL column names; jsonb_populate_record converts each
        // to its column's type, and columns not named stay null.
        return "jsonb_populate_record(cast(null as " + table + "), jsonb_build_object(" + pairs + "))";
    };
    // rec_old is the current row when there is one (found), else what was assigned to it.
    const std::string current = fetched ? "(select tsm_row from " + table + " tsm_row where (1=1)" + where + ")" : "";
    const std::string old_row = fetched ? "coalesce(" + current + ", " + record("old") + ")" : record("old");
    // found tests at run time whether a row with the key exists; without a fetch it is false.
    const std::string found = fetched ? "exists (select 1 from " + table + " tsm_row where (1=1)" + where + ")" : "false";
    // The result, then a column in the place where a returning list has the row's address.
    const std::string oracle = "select cast(" + m[6].str() + "(" + old_row + ", " + found + ", " + record("key") + ", " +
                               record("new") + ") as text), cast(null as tid) from dual";
    // The built statement is translated as a whole, so binds in the assigned values and key
    // conditions are numbered by the translator.
    if (!translate_as_block(oracle, out, sql_kind::plsql_block)) return false;
    // The result goes to the bind named without its colon, in upper case; :res becomes RES.
    out.returning_into = {upper(m[5].str().substr(1))};
    return true;
}

// ---- The package declaration --------------------------------------------------------------

bool package_declaration(const std::string& text, sql_translation_t& out) {
    // Groups: 1 package name, 2 declarations, 3 an optional name after end; the trailing ; and /
    // are optional.
    static const std::regex re(
        R"(^\s*create\s+(?:or\s+replace\s+)?package\s+(\w+)\s+(?:as|is)\s+([\s\S]*?)\s*end(?:\s+(\w+))?\s*;?\s*/?\s*$)",
        re_flags);
    // A declaration is a name and type with an optional size, then an optional := or DEFAULT
    // literal.
    static const std::regex decl(
        R"(^\s*(\w+)\s+(varchar2|nvarchar2|char|number|integer|date|timestamp|boolean)\s*(?:\(\s*\d+(?:\s*,\s*\d+)?\s*(?:char|byte)?\s*\))?)"
        R"((?:\s*(?::=|default)\s*(true|false|null|-?\d+(?:\.\d+)?|'(?:[^']|'')*'))?\s*;)",
        re_flags);
    std::smatch m;
    if (!std::regex_match(text, m, re)) return false;
    const std::string pkg = lower(m[1].str());
    // A name after end must repeat the package name.
    if (m[3].matched && lower(m[3].str()) != pkg) return false;
    std::string body = m[2];
    std::string functions;
    while (true) {
        while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.erase(0, 1);
        if (body.empty()) break;
        std::smatch d;
        if (!std::regex_search(body, d, decl, std::regex_constants::match_continuous)) return false;
        const std::string var = lower(d[1].str()), type = lower(d[2].str());
        const std::string pg_type = type == "boolean"                    ? "boolean"
                                    : type == "number" || type == "integer" ? "numeric"
                                    : type == "date"                     ? "timestamp(0)"
                                    : type == "timestamp"                ? "timestamp"
                                                                         : "text";
        std::string init = "null";
        // For example, n number := 10; gives init '10' and the body
        // cast(coalesce(nullif(current_setting('p.n', true), ''), '10') as numeric).
        if (d[3].matched && lower(d[3].str()) != "null")
            init = d[3].str().front() == '\'' ? d[3].str() : sql_literal(lower(d[3].str()));
        const std::string setting = sql_literal(pkg + "." + var);
        // current_setting with true as its second argument returns null for a setting never set,
        // so an unset or empty setting falls back to the declared initial value.
        functions += "create or replace function " + pkg + "." + var + "() returns " + pg_type +
                     " language sql stable as $f$ select cast(coalesce(nullif(current_setting(" + setting +
                     ", true), ''), " + init + ") as " + pg_type + ") $f$;\n";
        body = d.suffix();
    }
    out = sql_translation_t{};
    out.kind = sql_kind::ddl;
    // A single DO block creates the schema before its functions; the $tsm$ quoting differs from
    // $f$, so the function bodies do not end it.
    out.text = "do $tsm$ begin\ncreate schema if not exists " + pkg + ";\n" + functions + "end $tsm$";
    return true;
}

}  // namespace

// Tries each template in turn and stops at the first that matches. Each writes out only when it
// returns true, so out is unchanged when the result is false.
bool plsql_block_translate(std::string_view oracle_text, sql_translation_t& out) {
    const std::string text(oracle_text);
    return lob_block(text, out) || fire_once_block(text, out) || package_assignments(text, out) ||
           conflict_handler_block(text, out) || package_declaration(text, out);
}
