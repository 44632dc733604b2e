// LOB changes through locators (lob_write.h).
#include "apply/lob_write.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lcrsql/lcr_sql.h"
#include "runtime/diag.h"

namespace {

// Debug masks passed to dbgprintf: the LOB steps log under the first, and the corrections to a
// piece's position log under the second.
constexpr int DBG_LOB = 65536;
constexpr int DBG_INFO = 512;

// Turns a failed OCI status into an error outcome. checkerr is told not to abort, so OCI_ERROR
// gives the code OCIErrorGet reports and OCI_NO_DATA gives -1403, each with its text in err; any
// other failing status is still fatal inside checkerr.
exec_result_t error_of(ora_session_OCI_t* s, sword status) {
    exec_result_t r;
    r.outcome = exec_outcome::error;
    r.ora_code = checkerr(s->errhp, status, 0, &r.err);
    return r;
}

// Only reached with a row count other than one. Zero is the no-data outcome and anything above one
// is too-many: 3 rows give too_many with the text "Command affected 3 row(s).".
exec_result_t rows_outcome(uint32_t rows) {
    exec_result_t r;
    r.outcome = rows == 0 ? exec_outcome::no_data : exec_outcome::too_many;
    r.rows = rows;
    char text[200];
    std::snprintf(text, sizeof text, "Command affected %u row(s).", rows);
    r.err = text;
    return r;
}

// Runs one of the locator statements and hands back the locator it delivers (none when the
// column is NULL). Not one row: the row-count outcome; a failure: its error.
exec_result_t locator_fetch(ora_session_OCI_t* s, session_applier_t* applier, const LCR_t* LCR, const std::string& SQL,
                            bind_array_t* binds, bool is_update, ub2 lob_type, ub1 csfrm, OCILobLocator** locator) {
    *locator = nullptr;
    // The descriptor is allocated before the statement is looked up so that the guard frees it on
    // every early return; only a locator handed to the caller escapes the guard.
    OCILobLocator* loc = nullptr;
    if (sword r = OCIDescriptorAlloc(s->envhpp, reinterpret_cast<void**>(&loc), OCI_DTYPE_LOB, 0, nullptr))
        return error_of(s, r);
    struct descriptor_guard {
        OCILobLocator*& loc;
        ~descriptor_guard() {
            if (loc) OCIDescriptorFree(loc, OCI_DTYPE_LOB);
        }
    } guard{loc};
    // Only the object id goes into the signature, so the cache matches these statements by
    // operation, object id and text, with absent column signatures.
    statement_signature_t sig;
    if (LCR) sig.obj_id = LCR->object_info.obj_id;
    int is_cached = 0;
    OCIStmt* st = nullptr;
    std::string err;
    // Select and update use different cache operations, so their handles are kept apart even when
    // their texts are equal.
    const int32_t op = is_update ? LOB_SQLOP_LOCATOR_UPDATE : LOB_SQLOP_LOCATOR_SELECT;
    if (const int code = get_statement_cache(&is_cached, &st, s, applier, op, sig, SQL, &err, false)) {
        exec_result_t r;
        r.outcome = exec_outcome::error;
        r.ora_code = code;
        r.err = err;
        return r;
    }
    // ind is the NULL indicator that the bind or define fills. The locator is an out bind named
    // :locator in the update and defined as column 1 in the select, and both carry the LOB's
    // character set form.
    sb2 ind = 0;
    sword r = OCI_SUCCESS;
    if (is_update) {
        OCIBind* b = nullptr;
        r = OCIBindByName(st, &b, s->errhp, reinterpret_cast<const OraText*>(":locator"), 8, &loc, sizeof loc, lob_type,
                          &ind, nullptr, nullptr, 0, nullptr, OCI_DEFAULT);
        if (r == OCI_SUCCESS) r = OCIAttrSet(b, OCI_HTYPE_BIND, &csfrm, 0, OCI_ATTR_CHARSET_FORM, s->errhp);
    } else {
        OCIDefine* d = nullptr;
        r = OCIDefineByPos(st, &d, s->errhp, 1, &loc, sizeof loc, lob_type, &ind, nullptr, nullptr, OCI_DEFAULT);
        if (r == OCI_SUCCESS) r = OCIAttrSet(d, OCI_HTYPE_DEFINE, &csfrm, 0, OCI_ATTR_CHARSET_FORM, s->errhp);
    }
    if (r != OCI_SUCCESS) return error_of(s, r);
    std::vector<sb2> indicators;
    // The key values are bound after the locator; if binding fails, the guard frees the
    // descriptor.
    if (const int code = bind_array_OCI(s, st, binds, indicators, &err)) {
        exec_result_t e;
        e.outcome = exec_outcome::error;
        e.ora_code = code;
        e.err = err;
        return e;
    }
    // Runs with one iteration: for the select this executes and fetches the first row into loc,
    // and for the update it runs the statement once.
    r = OCIStmtExecute(s->svchp, st, s->errhp, 1, 0, nullptr, nullptr, OCI_DEFAULT);
    uint32_t rows = 0;
    if (is_update) {
        if (r != OCI_SUCCESS && r != OCI_SUCCESS_WITH_INFO) return error_of(s, r);
        ub4 n = 0;
        // The update's result rests on the row count attribute, so zero or several updated rows
        // become row-count outcomes below.
        OCIAttrGet(st, OCI_HTYPE_STMT, &n, nullptr, OCI_ATTR_ROW_COUNT, s->errhp);
        rows = n;
    } else if (r != OCI_NO_DATA) {
        if (r != OCI_SUCCESS && r != OCI_SUCCESS_WITH_INFO) return error_of(s, r);
        rows = 1;
        // The locator stays that of the first row; further rows are only counted.
        sb2 first_ind = ind;
        OCILobLocator* first = loc;
        OCILobLocator* spare = nullptr;
        // The remaining rows are fetched into a second descriptor so that the first row's locator
        // is not overwritten; the new define also rewrites ind, which is why a copy was saved.
        // Without a spare descriptor only the first row is counted.
        if (OCIDescriptorAlloc(s->envhpp, reinterpret_cast<void**>(&spare), OCI_DTYPE_LOB, 0, nullptr) == OCI_SUCCESS) {
            OCIDefine* d = nullptr;
            OCIDefineByPos(st, &d, s->errhp, 1, &spare, sizeof spare, lob_type, &ind, nullptr, nullptr, OCI_DEFAULT);
            while (OCIStmtFetch2(st, s->errhp, 1, OCI_FETCH_NEXT, 0, OCI_DEFAULT) == OCI_SUCCESS) ++rows;
            OCIDescriptorFree(spare, OCI_DTYPE_LOB);
        }
        loc = first;
        ind = first_ind;
    }
    // One row whose ind is -1 is a NULL column: the call succeeds with *locator still null, and
    // the guard frees the unused descriptor.
    if (rows != 1) return rows_outcome(rows);
    if (ind != -1) {
        *locator = loc;
        loc = nullptr;  // the caller's now
    }
    return {};
}

}  // namespace

// A linear search that compares all 10 bytes of the id and returns the first match. A null id
// never matches, so a change without an id always fetches a fresh locator.
ora_cached_loc_t* lob_locator_cache_t::find(const unsigned char* lid) {
    if (!lid) return nullptr;
    for (ora_cached_loc_t& e : entries)
        if (std::memcmp(e.lid.data(), lid, e.lid.size()) == 0) return &e;
    return nullptr;
}

// After a release, find matches nothing, so the next change of each LOB runs its locator
// statements again.
void lob_locator_cache_release(lob_locator_cache_t& cache) {
    for (ora_cached_loc_t& e : cache.entries)
        if (e.LobLocator) OCIDescriptorFree(e.LobLocator, OCI_DTYPE_LOB);
    cache.entries.clear();
}

exec_result_t execute_LOB_OCI(ora_session_OCI_t* s, session_applier_t* applier, lob_locator_cache_t& cache,
                              const LCR_t* LCR, const std::string& SQL, bind_array_t* binds) {
    // lcr_lob_change takes the LOB id, piece, position, amount, data and type name from the LCR;
    // an LCR without a LOB column is fatal.
    lcr_lob_change_t ch;
    std::string why;
    if (!lcr_lob_change(LCR, ch, why)) ui_fatal(LOB_ERR_NO_COLUMN, ("No LOB column in LOB operation: " + why).c_str());
    const uint32_t subtype = LCR->peh->entry_subtype;
    // Only a type name starting with 'B' is a BLOB. CLOB and NCLOB both bind as SQLT_CLOB, only
    // the exact name NCLOB gets the national character set form, and only UTF-16 pieces get the
    // UTF-16 character set id (0 otherwise).
    const ub2 lob_type = !ch.type_name.empty() && ch.type_name[0] == 'B' ? SQLT_BLOB : SQLT_CLOB;
    const ub2 csid = ch.is_utf16 ? OCI_UTF16ID : 0;
    const ub1 csfrm = ch.type_name == "NCLOB" ? SQLCS_NCHAR : SQLCS_IMPLICIT;
    ora_cached_loc_t* cached = cache.find(ch.lid);
    // Holds the locator of a change without a LOB id; its guard frees that locator when this call
    // returns, on success or failure.
    ora_cached_loc_t transient;
    struct transient_guard {
        ora_cached_loc_t& t;
        ~transient_guard() {
            if (t.LobLocator) OCIDescriptorFree(t.LobLocator, OCI_DTYPE_LOB);
        }
    } free_transient{transient};
    dbgprintf(DBG_LOB, "OCI LOB looking for cached LOB id, result: %p\n", static_cast<void*>(cached));

    if (!cached) {
        // SQL must hold exactly two statements around one separator; no separator, or more than
        // one, is fatal.
        const size_t cut = SQL.find(LOB_OCI_SEPARATOR);
        if (cut == std::string::npos)
            assert_c_fun(__FILE__, __LINE__, LOB_ERR_ONE_PART, "SQL for LOB locator select is malformed, does not contain two parts",
                         "SQL_update");
        if (SQL.find(LOB_OCI_SEPARATOR, cut + 1) != std::string::npos)
            assert_c_fun(__FILE__, __LINE__, LOB_ERR_THREE_PARTS,
                         "SQL for LOB locator select is malformed, contains more than two parts", "!SQL_3rd");
        OCILobLocator* loc = nullptr;
        // The select runs first; a failure, or a row count other than one, is returned as the
        // outcome of the change.
        exec_result_t r = locator_fetch(s, applier, LCR, SQL.substr(0, cut), binds, false, lob_type, csfrm, &loc);
        if (r.outcome != exec_outcome::ok) return r;
        if (!loc) {
            // NULL on the target: the update makes the empty LOB and hands back its locator.
            r = locator_fetch(s, applier, LCR, SQL.substr(cut + 1), binds, true, lob_type, csfrm, &loc);
            if (r.outcome != exec_outcome::ok) return r;
            if (!loc) assert_c_fun(__FILE__, __LINE__, LOB_ERR_NOT_CREATED, "LOB locator not created", "LobLocator");
        }
        // The cache takes ownership of the locator only when there is a LOB id to find it by
        // later.
        ora_cached_loc_t e;
        e.LobLocator = loc;
        if (ch.lid) {
            std::memcpy(e.lid.data(), ch.lid, e.lid.size());
            cache.entries.push_back(e);
            // The pointer is taken after push_back, because growing the vector can move its
            // elements.
            cached = &cache.entries.back();
        } else {
            // Without a LOB id the locator cannot be found again: it serves this change only.
            transient = e;
            cached = &transient;
        }
    }
    OCILobLocator* loc = cached->LobLocator;
    sword st = OCI_SUCCESS;
    // Erase and trim act on the locator directly and leave the open state as it is; every other
    // subtype is treated as a write.
    switch (subtype) {
        case ESTYPE_LCR_LOB_ERASE: {
            // amount is in-out for OCILobErase2, so the call may lower it to the amount actually
            // erased.
            ub8 amount = ch.amount;
            dbgprintf(DBG_LOB, "LOB OCI ERASE offset = %llu, length = %llu\n", static_cast<unsigned long long>(ch.position),
                      static_cast<unsigned long long>(amount));
            st = OCILobErase2(s->svchp, s->errhp, loc, &amount, ch.position);
            break;
        }
        case ESTYPE_LCR_LOB_TRIM:
            dbgprintf(DBG_LOB, "LOB OCI TRIM to %llu\n", static_cast<unsigned long long>(ch.amount));
            st = OCILobTrim2(s->svchp, s->errhp, loc, ch.amount);
            break;
        default: {
            // The code treats pieces this way: 1 is written without opening, 2 opens, 3 continues,
            // 4 closes, and anything below 1 opens and closes around its write. A sequence 2,3,3,4
            // opens once and closes after the last piece; a lone 3 becomes 2 and leaves the LOB
            // open; a lone 4 opens, writes and closes.
            int piece = ch.piece;
            dbgprintf(DBG_LOB, "LOB OCI WRITE, is_open: %d position: %d\n", cached->is_open ? 1 : 0, piece);
            if (!cached->is_open && piece == 3) {
                dbgprintf(DBG_INFO, "LOB OCI: middle LOB piece, but not yet open - change to first piece\n");
                piece = 2;
            } else if (!cached->is_open && piece == 4) {
                dbgprintf(DBG_INFO, "LOB OCI: last LOB piece, but not yet open - change to one piece\n");
            }
            // A piece without a position is written as a whole: opened and closed around it.
            if (piece != 1 && !cached->is_open) {
                dbgprintf(DBG_LOB, "LOB OCI: open LOB\n");
                if ((st = OCILobOpen(s->svchp, s->errhp, loc, OCI_LOB_READWRITE)) != OCI_SUCCESS) break;
                cached->is_open = true;
            }
            // An empty piece writes nothing but still opens or closes the LOB as its position
            // requires.
            if (ch.data_length != 0) {
                // UTF-16 pieces: the stored big-endian units as the machine's order, in a copy.
                std::vector<unsigned char> bytes(ch.data, ch.data + ch.data_length);
                if (ch.is_utf16)
                    for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
                ub8 byte_amount = bytes.size();
                // Amounts are given in both units: 6 UTF-16 bytes are 3 characters, while other
                // LOBs count bytes. The copy is swapped in pairs, so an odd trailing byte stays
                // where it is.
                ub8 char_amount = ch.is_utf16 ? bytes.size() / 2 : bytes.size();
                dbgprintf(DBG_LOB, "OCILobWrite2: byte/char amtp: %llu/%llu offset: %llu, csid: %d, csfrm: %d\n",
                          static_cast<unsigned long long>(byte_amount), static_cast<unsigned long long>(char_amount),
                          static_cast<unsigned long long>(ch.position), csid, csfrm);
                st = OCILobWrite2(s->svchp, s->errhp, loc, &byte_amount, &char_amount, ch.position, bytes.data(),
                                  bytes.size(), OCI_ONE_PIECE, nullptr, nullptr, csid, csfrm);
                if (st != OCI_SUCCESS) break;
            }
            // If the close fails, is_open stays set, so a retry of the change skips the open and
            // tries the close again.
            if ((piece == 1 || piece == 4 || piece < 1) && cached->is_open) {
                dbgprintf(DBG_LOB, "LOB OCI: close LOB\n");
                if ((st = OCILobClose(s->svchp, s->errhp, loc)) != OCI_SUCCESS) break;
                cached->is_open = false;
            }
            break;
        }
    }
    // A successful change reports one row, whatever amount was written, trimmed or erased.
    if (st != OCI_SUCCESS) return error_of(s, st);
    exec_result_t ok;
    ok.rows = 1;
    return ok;
}
