// What the appliers would apply of a transaction, as text, for a host that reads PLOGs without a
// target (`tessmark apply --dry-run`). The queue is walked as an applier executes it: a row change
// is pending until its transaction commits; a rollback to a savepoint cancels the pending changes
// from the savepoint on (keys of the LCR's own PLOG); a rollback cancels all of them.
//
// The lines are those of `tessmark-plog-dump --lcr`: "@OFFSET OPERATION OWNER.TABLE (object N)
// xid X scn S lcr L", then one line per column group ("    IMAGE ID NAME TYPE = VALUE", the value
// as it would be bound).
#include <string>
#include <vector>

#include "apply/coordinator.h"
#include "plog/plog_catalogue.h"
#include "lcrsql/lcr_text.h"

extern applier_t* apply_dry_run_last_ended();

namespace {

std::string lcr_lines(const LCR_t* LCR) {
    std::string out = lcr_text_head(LCR) + "\n";
    if (LCR->SQL_text) out += "    sql " + lcr_text_quoted(lcr_tag_text(LCR->SQL_text)) + "\n";
    for (int i = 0; i <= LCR->column_info_last; ++i) out += lcr_text_column(LCR->column_info[i]) + "\n";
    return out;
}

}  // namespace

std::string apply_dry_run_ended_transaction() {
    applier_t* a = apply_dry_run_last_ended();
    if (!a || !a->LCR_list_last) return {};
    const LCR_t* end = a->LCR_list_last->LCR;
    if (end->peh->entry_type != ETYPE_TRANSACTIONS || end->peh->entry_subtype == ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT)
        return {};
    std::string out;
    if (end->peh->entry_subtype == ESTYPE_TRAN_COMMIT) {
        std::vector<const LCR_t*> pending;
        for (const LCR_list_t* q = a->LCR_list_first; q; q = q->next) {
            const LCR_t* LCR = q->LCR;
            if (LCR->peh->entry_type == ETYPE_LCR_DATA) {
                pending.push_back(LCR);
            } else if (LCR->peh->entry_type == ETYPE_TRANSACTIONS &&
                       LCR->peh->entry_subtype == ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT) {
                std::erase_if(pending, [&](const LCR_t* p) { return apply_LCR_key(p) >= LCR->savepoint_id; });
            }
        }
        // A transaction with nothing left to apply shows nothing.
        for (const LCR_t* LCR : pending) out += lcr_lines(LCR);
        if (!pending.empty()) out += lcr_lines(end);
    }
    apply_release_applier(a);
    return out;
}
