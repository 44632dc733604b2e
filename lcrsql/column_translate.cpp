/*
 * Keeps a process-wide singly linked list of column renames that only ever grows at its head and
 * is read without locks. apply_add_column_translate checks a pair, copies both names and pushes
 * the node. translate_col_name walks from the head, so for a name added twice the newer `to` wins;
 * for example, after a→b and then a→c, "a" becomes "c".
 */
#include "lcrsql/column_translate.h"

#include <atomic>
#include <cstring>

#include "runtime/diag.h"
#include "runtime/memacc.h"

namespace {

// Published with release order: a reader that sees a node sees it whole. Nodes are never
// changed or released after that.
std::atomic<column_translate_t*> column_translate_first{nullptr};

}  // namespace

const column_translate_t* column_translate_list() { return column_translate_first.load(std::memory_order_acquire); }

int apply_add_column_translate(const char* from, const char* to) {
    if (!from || !*from || !to || !*to) {
        ui_error(-6687, "Column translation refused: both the column name and its new name must be given");
        return -1;
    }
    auto* node = static_cast<column_translate_t*>(calloc_c(-5271, sizeof(column_translate_t)));
    node->from = strdup_c(-5269, from);
    node->to = strdup_c(-5270, to);
    node->next = column_translate_first.load(std::memory_order_relaxed);
    // The release store makes the node's from, to and next visible together with the head pointer,
    // pairing with the acquire load in column_translate_list.
    column_translate_first.store(node, std::memory_order_release);
    return 0;
}

const char* translate_col_name(const char* original_name) {
    if (!original_name) return original_name;
    for (const column_translate_t* n = column_translate_list(); n; n = n->next)
        if (strcmp(n->from, original_name) == 0) return n->to;
    return original_name;
}
