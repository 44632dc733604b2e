/*
 * Translates one Oracle statement into PostgreSQL text. It splits the text into tokens, keeps a
 * parallel output string for each token, rewrites those strings in a series of passes, and then
 * joins all of them back together. run() classifies the statement first and handles ALTER SESSION
 * and SET TRANSACTION NAME on its own. For every other statement, which PL/SQL is refused first,
 * it runs the passes in a fixed order: names and literals, returning-into, sequences and
 * functions, binds, column types for DDL, then the target table. sql_translate resets the result,
 * runs the translator, and for PL/SQL or a package declaration replaces the result with the block
 * mapping when one exists.
 */
#include "oci/sql_translate.h"

#include "oci/plsql_blocks.h"

#include <cctype>
#include <cstdio>
#include <map>

namespace {

// Space and comment tokens are not significant: the passes skip them, but their text is still
// copied to the output.
enum class tok_type { space, comment, word, qident, str, bind, num, punct };

struct tok {
    tok_type type;
    std::string text;  // as written
};

// Characters that can continue a name or a bind name. A word can start only with a letter, '_' or
// a byte of 0x80 or more.
bool ident_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#';
}

// Upper-cases the ASCII letters so that keywords and bind names compare without regard to case.
std::string upper(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

// Splits the text into tokens; an unterminated literal, quoted name or comment runs to the end.
std::vector<tok> tokenize(std::string_view s) {
    std::vector<tok> out;
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        const size_t start = i;
        tok_type t;
        if (std::isspace(static_cast<unsigned char>(c))) {
            while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            t = tok_type::space;
        } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            while (i < s.size() && s[i] != '\n') ++i;
            t = tok_type::comment;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            const size_t end = s.find("*/", i + 2);
            i = end == std::string_view::npos ? s.size() : end + 2;
            t = tok_type::comment;
        } else if (c == '\'' || ((c == 'N' || c == 'n') && i + 1 < s.size() && s[i + 1] == '\'')) {
            i += c == '\'' ? 1 : 2;
            while (i < s.size()) {
                if (s[i] == '\'') {
                    if (i + 1 < s.size() && s[i + 1] == '\'') {
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                ++i;
            }
            t = tok_type::str;
        } else if (c == '"') {
            ++i;
            while (i < s.size()) {
                if (s[i] == '"') {
                    if (i + 1 < s.size() && s[i + 1] == '"') {
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                ++i;
            }
            t = tok_type::qident;
        } else if (c == ':' && i + 1 < s.size() && ident_char(s[i + 1])) {
            ++i;
            while (i < s.size() && ident_char(s[i])) ++i;
            t = tok_type::bind;
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
            while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
            if (i < s.size() && (s[i] == 'e' || s[i] == 'E') && i + 1 < s.size() &&
                (std::isdigit(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '-' || s[i + 1] == '+')) {
                i += 2;
                while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
            }
            t = tok_type::num;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (static_cast<unsigned char>(c) >= 0x80)) {
            while (i < s.size() && (ident_char(s[i]) || static_cast<unsigned char>(s[i]) >= 0x80)) ++i;
            t = tok_type::word;
        } else {
            ++i;
            t = tok_type::punct;
        }
        // Each token keeps its text exactly as written, so joining all tokens gives back the input
        // unchanged.
        out.push_back({t, std::string(s.substr(start, i - start))});
    }
    return out;
}

// Skips the first and last characters (the quotes) and swaps the case of ASCII letters between
// them, so "Emp" becomes "eMP". Other characters are left as they are.
std::string swap_case_quoted(const std::string& q) {
    std::string r = q;
    for (size_t i = 1; i + 1 < r.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(r[i]);
        if (std::isupper(c))
            r[i] = static_cast<char>(std::tolower(c));
        else if (std::islower(c))
            r[i] = static_cast<char>(std::toupper(c));
    }
    return r;
}

// Doubles each single quote, so a'b becomes 'a''b'.
std::string sql_literal(std::string_view s) {
    std::string r = "'";
    for (char c : s) {
        if (c == '\'') r += '\'';
        r += c;
    }
    return r + "'";
}

// Made for one statement. It writes into the caller's result through out_ while its passes rewrite
// out_text_.
class translator {
public:
    // out_text_ starts as a copy of every token, so any token no pass touches is passed through
    // unchanged.
    translator(std::string_view text, sql_translation_t& out) : out_(out), all_(tokenize(text)) {
        out_text_.resize(all_.size());
        for (size_t i = 0; i < all_.size(); ++i) {
            out_text_[i] = all_[i].text;
            if (all_[i].type != tok_type::space && all_[i].type != tok_type::comment) sig_.push_back(i);
        }
        // A trailing ';' closes a block; for a single statement it is dropped.
        if (!sig_.empty() && all_[sig_.back()].text == ";" && first_word() != "BEGIN" && first_word() != "DECLARE") {
            out_text_[sig_.back()].clear();
            sig_.pop_back();
        }
        // A paren token gets the depth of the text around it, because the counter drops before a
        // ")" is recorded and rises after a "(" is recorded. For "f(a,(b))" the depths are f 0, (
        // 0, a 1, ",", 1, ( 1, b 2, ) 1, ) 0.
        depth_.resize(sig_.size());
        int d = 0;
        for (size_t k = 0; k < sig_.size(); ++k) {
            const std::string& t = all_[sig_[k]].text;
            if (t == ")") --d;
            depth_[k] = d;
            if (t == "(") ++d;
        }
    }

    bool run();

private:
    sql_translation_t& out_;
    std::vector<tok> all_;
    // Indexed like all_, not like sig_. A cleared string removes that token from the output.
    std::vector<std::string> out_text_;
    std::vector<size_t> sig_;  // indexes of tokens that are neither space nor comment
    std::vector<int> depth_;   // parenthesis depth of each significant token
    // Indexed by significant position. It marks the INTO list of a RETURNING clause so that
    // binds() gives those binds no number.
    std::vector<bool> dropped_into_;
    // Maps an upper-cased bind name to its $k number, so each repeated name reuses its first
    // number.
    std::map<std::string, int> bind_numbers_;

    // s() and o() take a significant index k and reach the token and its output through sig_.
    const tok& s(size_t k) const { return all_[sig_[k]]; }
    std::string& o(size_t k) { return out_text_[sig_[k]]; }
    // The bounds check makes a lookup past the end false, so callers can probe k+1 or k+3 freely.
    // w must be in upper case.
    bool is_word(size_t k, const char* w) const {
        return k < sig_.size() && s(k).type == tok_type::word && upper(s(k).text) == w;
    }
    bool is_punct(size_t k, const char* p) const { return k < sig_.size() && s(k).type == tok_type::punct && s(k).text == p; }
    bool is_ident(size_t k) const {
        return k < sig_.size() && (s(k).type == tok_type::word || s(k).type == tok_type::qident);
    }
    std::string first_word() const { return sig_.empty() ? std::string() : upper(all_[sig_[0]].text); }

    // Builds the prefix with a zero-padded code, so 900 gives "ORA-00900: ". It returns false so
    // that callers can write return fail(...).
    bool fail(int code, const std::string& message) {
        char head[16];
        std::snprintf(head, sizeof head, "ORA-%05d: ", code);
        out_.error_code = code;
        out_.error = head + message;
        return false;
    }

    // The translated text of significant tokens [from, to), with single spaces between.
    std::string joined(size_t from, size_t to) const {
        std::string r;
        for (size_t k = from; k < to; ++k) {
            const std::string& t = out_text_[sig_[k]];
            if (t.empty()) continue;
            if (!r.empty() && sig_[k] > 0 && all_[sig_[k] - 1].type == tok_type::space) r += ' ';
            r += t;
        }
        return r;
    }

    // A (possibly qualified) name starting at significant token k; returns the index past it.
    size_t name_end(size_t k) const {
        if (!is_ident(k)) return k;
        size_t e = k + 1;
        while (is_punct(e, ".") && is_ident(e + 1)) e += 2;
        return e;
    }

    // Significant tokens that are SYSDATE, to become a bound value.
    std::vector<size_t> sysdate_at_;

    void classify();
    void names_and_literals();
    void returning_into();
    void sequences_and_functions();
    void binds();
    void column_types();
    void target_table();

public:
    // CREATE [OR REPLACE] PACKAGE (not PACKAGE BODY).
    bool is_package_declaration() const {
        const size_t k = is_word(1, "OR") && is_word(2, "REPLACE") ? 3 : 1;
        return is_word(0, "CREATE") && is_word(k, "PACKAGE") && !is_word(k + 1, "BODY");
    }

private:
};

// The first significant token decides the kind. A leading "(" is a punct token whose upper-cased
// text is still "(", so a query in parentheses counts as a query.
void translator::classify() {
    const std::string w = first_word();
    sql_kind k = sql_kind::other;
    if (w == "SELECT" || w == "WITH" || w == "(")
        k = sql_kind::query;
    else if (w == "INSERT" || w == "UPDATE" || w == "DELETE" || w == "MERGE")
        k = sql_kind::dml;
    else if (w == "CREATE" || w == "DROP" || w == "TRUNCATE" || w == "RENAME" || w == "COMMENT" || w == "GRANT" ||
             w == "REVOKE" || w == "ANALYZE")
        k = sql_kind::ddl;
    else if (w == "ALTER")
        k = is_word(1, "SESSION") ? sql_kind::alter_session : sql_kind::ddl;
    else if (w == "BEGIN" || w == "DECLARE")
        k = sql_kind::plsql;
    else if (w == "SET" && is_word(1, "TRANSACTION") && is_word(2, "NAME"))
        k = sql_kind::transaction_name;
    else if (w == "SAVEPOINT")
        k = sql_kind::savepoint;
    else if (w == "ROLLBACK")
        k = is_word(1, "TO") ? sql_kind::rollback_to_savepoint : sql_kind::rollback;
    else if (w == "COMMIT")
        k = sql_kind::commit;
    out_.kind = k;
}

// Only the exact token '' becomes NULL; N'' is left alone.
void translator::names_and_literals() {
    for (size_t k = 0; k < sig_.size(); ++k) {
        if (s(k).type == tok_type::qident) o(k) = swap_case_quoted(s(k).text);
        // Oracle's empty string is NULL.
        if (s(k).type == tok_type::str && s(k).text == "''") o(k) = "NULL";
    }
}

// dropped_into_ is sized even when the statement is not DML, because binds() indexes it for every
// statement.
void translator::returning_into() {
    dropped_into_.assign(sig_.size(), false);
    if (out_.kind != sql_kind::dml) return;
    for (size_t k = 0; k < sig_.size(); ++k) {
        // Only a top-level RETURNING or RETURN counts, and only with a top-level INTO after it.
        // Without an INTO the statement is left unchanged.
        if (depth_[k] != 0 || !(is_word(k, "RETURNING") || is_word(k, "RETURN"))) continue;
        size_t into = k + 1;
        while (into < sig_.size() && !(depth_[into] == 0 && is_word(into, "INTO"))) ++into;
        if (into >= sig_.size()) return;
        o(k) = "returning";
        size_t from = k + 1;
        // Splits the expressions at top-level commas. For "returning a, f(x,y) into :p, :q" the
        // expressions are "a" and "f(x,y)", and returning_into gets "P" and "Q".
        for (size_t e = k + 1; e <= into; ++e) {
            if (e == into || (depth_[e] == 0 && is_punct(e, ","))) {
                out_.returning_exprs.push_back(joined(from, e));
                from = e + 1;
            }
        }
        // Everything from INTO to the end of the statement is cleared, INTO included. The INTO
        // token is then reused to carry ", ctid" after the returning list.
        for (size_t e = into; e < sig_.size(); ++e) {
            if (s(e).type == tok_type::bind) out_.returning_into.push_back(upper(s(e).text.substr(1)));
            dropped_into_[e] = true;
            out_text_[sig_[e]].clear();
            // The spaces between the dropped tokens go too.
            for (size_t a = sig_[e] + 1; a < all_.size() && (e + 1 >= sig_.size() || a < sig_[e + 1]); ++a)
                out_text_[a].clear();
        }
        o(into) = ", ctid";
        return;
    }
}

// Runs after names_and_literals, so a quoted sequence name is already case-swapped when it is
// copied into nextval('...').
void translator::sequences_and_functions() {
    for (size_t k = 0; k < sig_.size(); ++k) {
        if (s(k).type != tok_type::word) continue;
        const std::string w = upper(s(k).text);
        // A word after a dot is a qualified name such as t.sysdate, so it is not taken as the
        // clock.
        const bool qualified = k > 0 && is_punct(k - 1, ".");
        if ((w == "NEXTVAL" || w == "CURRVAL") && qualified && k >= 2 && is_ident(k - 2)) {
            size_t begin = k - 2;
            while (begin >= 2 && is_punct(begin - 1, ".") && is_ident(begin - 2)) begin -= 2;
            std::string name;
            for (size_t e = begin; e < k - 1; ++e) name += o(e);
            for (size_t e = begin; e < k; ++e) o(e).clear();
            o(k) = (w == "NEXTVAL" ? "nextval(" : "currval(") + sql_literal(name) + ")";
            out_.volatile_values = true;
        } else if (w == "SYSDATE" && !qualified && !is_punct(k + 1, "(")) {
            // In a DML statement or query, bound by the caller at each execution (binds());
            // elsewhere the server's clock.
            if (out_.kind == sql_kind::dml || out_.kind == sql_kind::query) {
                sysdate_at_.push_back(k);
            } else {
                o(k) = "sysdate()";
                out_.volatile_values = true;
            }
        } else if (w == "SYSTIMESTAMP" && !qualified && !is_punct(k + 1, "(")) {
            o(k) = "current_timestamp";
            out_.volatile_values = true;
        }
    }
}

// Numbers binds by first appearance. For ":b, :a, :b" the output is $1, $2, $1 and bind_names is
// {"B","A"}.
void translator::binds() {
    size_t next_sysdate = 0;
    for (size_t k = 0; k < sig_.size(); ++k) {
        if (next_sysdate < sysdate_at_.size() && sysdate_at_[next_sysdate] == k) {
            ++next_sysdate;
            // Every SYSDATE in the statement shares one number, under a name no bind can have.
            // Each use is cast to oracle.date.
            auto [it, added] = bind_numbers_.emplace(SQL_SYSDATE_BIND, static_cast<int>(out_.bind_names.size()) + 1);
            if (added) out_.bind_names.push_back(SQL_SYSDATE_BIND);
            std::string placeholder("($");
            placeholder += std::to_string(it->second);
            placeholder += "::oracle.date)";
            o(k) = std::move(placeholder);
            continue;
        }
        // Binds of a dropped INTO list get no number, so they never reach bind_names.
        if (s(k).type != tok_type::bind || dropped_into_[k]) continue;
        const std::string name = upper(s(k).text.substr(1));
        auto [it, added] = bind_numbers_.emplace(name, static_cast<int>(out_.bind_names.size()) + 1);
        if (added) out_.bind_names.push_back(name);
        // (Built in place: "literal" + temporary trips a false overlap warning of GCC 12.)
        std::string placeholder(1, '$');
        placeholder += std::to_string(it->second);
        o(k) = std::move(placeholder);
    }
}

// Oracle's column types in CREATE TABLE and ALTER TABLE, rewritten to PostgreSQL's.
void translator::column_types() {
    const bool create_table = is_word(0, "CREATE") &&
                              (is_word(1, "TABLE") || (is_word(1, "GLOBAL") && is_word(2, "TEMPORARY") && is_word(3, "TABLE")));
    const bool alter_table = is_word(0, "ALTER") && is_word(1, "TABLE");
    if (!create_table && !alter_table) return;
    // Clears everything from "(" to the first ")" inclusive, so "INTERVAL DAY(2) TO SECOND" loses
    // "(2)".
    auto drop_parens_after = [&](size_t k) {
        // "(n)" after a type keyword that takes no length here.
        if (is_punct(k + 1, "(")) {
            size_t e = k + 1;
            while (e < sig_.size() && !is_punct(e, ")")) o(e++).clear();
            if (e < sig_.size()) o(e).clear();
        }
    };
    auto drop_length_semantics = [&](size_t k) {
        // VARCHAR2(10 BYTE), CHAR(3 CHAR): the qualifier goes.
        if (!is_punct(k + 1, "(")) return;
        for (size_t e = k + 2; e < sig_.size() && !is_punct(e, ")"); ++e)
            if (is_word(e, "BYTE") || is_word(e, "CHAR")) o(e).clear();
    };
    // Starts at index 2, past "CREATE TABLE" or "ALTER TABLE".
    for (size_t k = 2; k < sig_.size(); ++k) {
        if (s(k).type != tok_type::word) continue;
        const std::string w = upper(s(k).text);
        if (w == "NUMBER") {
            o(k) = "numeric";
            // NUMBER(*,2) becomes numeric(38,2).
            if (is_punct(k + 1, "(") && is_punct(k + 2, "*")) o(k + 2) = "38";
        } else if (w == "VARCHAR2" || w == "NVARCHAR2") {
            o(k) = "varchar";
            drop_length_semantics(k);
        } else if (w == "NCHAR" && is_word(k + 1, "VARYING")) {
            o(k) = "varchar";
            o(k + 1).clear();
            drop_length_semantics(k + 1);
        } else if ((w == "CHAR" || w == "NCHAR") && !(k > 0 && s(k - 1).type == tok_type::num)) {
            o(k) = "char";
            drop_length_semantics(k);
        } else if (w == "DATE") {
            o(k) = "timestamp(0)";
        } else if (w == "LOCAL" && is_word(k - 1, "WITH") && is_word(k + 1, "TIME")) {
            o(k).clear();
        } else if ((w == "DAY" || w == "YEAR") && is_word(k - 1, "INTERVAL")) {
            drop_parens_after(k);
        } else if (w == "LONG" && is_word(k + 1, "RAW")) {
            o(k) = "bytea";
            o(k + 1).clear();
            // Skips RAW so that it is not rewritten a second time as a type of its own.
            ++k;
        } else if (w == "RAW") {
            o(k) = "bytea";
            drop_parens_after(k);
        } else if (w == "LONG" || w == "CLOB" || w == "NCLOB") {
            o(k) = "text";
        } else if (w == "BLOB") {
            o(k) = "bytea";
        } else if (w == "BINARY_FLOAT") {
            o(k) = "real";
        } else if (w == "BINARY_DOUBLE") {
            o(k) = "double precision";
        }
    }
}

// For DML the table sits at a fixed position. INSERT without INTO, and MERGE, leave table empty.
void translator::target_table() {
    size_t t = sig_.size();
    if (out_.kind == sql_kind::dml) {
        if (is_word(0, "UPDATE"))
            t = 1;
        else if (is_word(0, "DELETE"))
            t = is_word(1, "FROM") ? 2 : 1;
        else if (is_word(0, "INSERT") && is_word(1, "INTO"))
            t = 2;
        if (t < sig_.size()) out_.table = joined(t, name_end(t));
        return;
    }
    if (out_.kind != sql_kind::query || !is_word(0, "SELECT")) return;
    for (size_t k = 0; k < sig_.size(); ++k)
        if (depth_[k] == 0 && is_word(k, "FOR") && is_word(k + 1, "UPDATE")) out_.for_update = true;
    size_t from = 1;
    while (from < sig_.size() && !(depth_[from] == 0 && is_word(from, "FROM"))) ++from;
    if (from >= sig_.size() || !is_ident(from + 1)) return;
    const size_t end = name_end(from + 1);
    // One table only: what follows is WHERE, FOR, ORDER, GROUP, an alias or the end.
    if (end < sig_.size() && (is_punct(end, ",") || is_word(end, "JOIN") || is_punct(end, "("))) return;
    out_.table = joined(from + 1, end);
    out_.select_list = joined(1, from);
    std::string with;
    // Inserts ", ctid " just before the FROM token. With the input "select a from t" the result is
    // "select a , ctid from t", including any bind placeholders binds() has already set.
    for (size_t i = 0; i < all_.size(); ++i) {
        if (i == sig_[from]) with += ", ctid ";
        with += out_text_[i];
    }
    out_.query_with_ctid = with;
}

// The passes depend on their order. Names come first so that joined() sees swapped names.
// returning_into runs before binds() so that the INTO binds get no number, and
// sequences_and_functions runs before binds() because binds() reads sysdate_at_.
bool translator::run() {
    classify();
    // PL/SQL is refused here. sql_translate then tries the block mapping for it.
    if (out_.kind == sql_kind::plsql)
        return fail(6550, "line 1, column 1:\nPLS-00103: this PL/SQL block is not one the PostgreSQL target runs");
    if (out_.kind == sql_kind::alter_session) {
        // Accepts only exactly six significant tokens: ALTER SESSION SET CURRENT_SCHEMA = name.
        // The name goes through names_and_literals, so a quoted name is case-swapped.
        if (!(is_word(2, "SET") && is_word(3, "CURRENT_SCHEMA") && is_punct(4, "=") && is_ident(5) && sig_.size() == 6))
            return fail(2248, "invalid option for ALTER SESSION");
        names_and_literals();
        out_.text = "set search_path to " + o(5) + ", public, tsm, oracle, pg_catalog";
        return true;
    }
    if (out_.kind == sql_kind::transaction_name) {
        // Needs exactly four tokens, the last a literal starting with a plain quote, so N'...'
        // fails with ORA-00900. The literal is used as written in both set_config calls, and
        // left() cuts it to 63 characters for application_name.
        if (sig_.size() != 4 || s(3).type != tok_type::str || s(3).text.size() < 2 || s(3).text[0] != '\'')
            return fail(900, "invalid SQL statement");
        const std::string& lit = s(3).text;
        out_.text = "select set_config('tsm.transaction_name', " + lit + ", true), set_config('application_name', left(" +
                    lit + ", 63), false)";
        return true;
    }
    names_and_literals();
    returning_into();
    sequences_and_functions();
    binds();
    if (out_.kind == sql_kind::ddl) column_types();
    target_table();
    out_.text.clear();
    // The output joins every token, whitespace and comments included, so layout that no pass
    // touched is kept.
    for (const std::string& t : out_text_) out_.text += t;
    return true;
}

}  // namespace

bool sql_translate(std::string_view oracle_text, sql_translation_t& out) {
    // Resets every field, so nothing is left over from a previous statement translated into the
    // same object.
    out = sql_translation_t{};
    translator t(oracle_text, out);
    const bool ok = t.run();
    // PL/SQL: the engine's own blocks (and the apply package's declaration) have a mapping.
    if (out.kind == sql_kind::plsql || (out.kind == sql_kind::ddl && t.is_package_declaration())) {
        sql_translation_t block;
        if (plsql_block_translate(oracle_text, block)) {
            out = std::move(block);
            return true;
        }
        // An unknown package gives ORA-06550 here. Unknown PL/SQL keeps the same error that run()
        // has already set.
        if (out.kind == sql_kind::ddl) {
            out.error_code = 6550;
            out.error = "line 1, column 1:\nPLS-00103: this package is not one the PostgreSQL target runs";
            return false;
        }
    }
    return ok;
}
