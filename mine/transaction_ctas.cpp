// Commit hooks and the tables being created by CREATE TABLE ... AS SELECT.
//
// While such a table is filled its entries go to an auxiliary PLOG of their own (the writer's
// aux_log_target_t), because the table does not exist for the apply side until the DDL commits.
// At the commit the auxiliary log is copied into the main PLOG with the commit's SCN and xid and
// the column names the dictionary knows by then; at a rollback it is thrown away.
#include <unistd.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "mine/transactions.h"
#include "plog/plog_writer.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

tables_in_ctas_t* tables_in_ctas_first = nullptr;
int last_tictas_search_object_id = 0;
tables_in_ctas_t* last_tictas_search_rtval = nullptr;

namespace {

using entry_words = std::vector<uint32_t, acc_allocator<uint32_t, MEMACC_CTAS_REPOST>>;

// PLOG words are little-endian in the file.
uint32_t from_le(uint32_t w) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap32(w);
    return w;
}

void invalidate_tictas_cache() {
    last_tictas_search_object_id = 0;
    last_tictas_search_rtval = nullptr;
}

// Reads the auxiliary log: every size is checked against the bytes present.
class aux_log_reader {
public:
    aux_log_reader(FILE* f, const char* name) : f_(f), name_(name ? name : "CTAS auxiliary log") {
        if (fseeko(f_, 0, SEEK_END) != 0 || (size_ = ftello(f_)) < 0 || fseeko(f_, 0, SEEK_SET) != 0)
            assert_c_fun(__FILE__, __LINE__, ERR_CTAS_SEEK, "seek on CTAS auxiliary log failed",
                         "!fseeko64(repost_from->plog, 0, SEEK_SET)");
    }

    // The next entry's words (header included, in this machine's order); false at the end.
    bool next(entry_words* w) {
        uint32_t head[3];
        const size_t got = fread(head, 1, sizeof head, f_);
        if (got == 0) return false;
        if (got != sizeof head) corrupt("entry header cut short");
        const uint32_t size = from_le(head[0]);
        if (size < 3 || static_cast<int64_t>(size) * 4 > size_ - offset_) corrupt("entry size beyond the file");
        w->assign(size, 0);
        for (int i = 0; i < 3; ++i) (*w)[i] = from_le(head[i]);
        if (size > 3 && fread(w->data() + 3, 4, size - 3, f_) != size - 3) corrupt("entry cut short");
        for (uint32_t i = 3; i < size; ++i) (*w)[i] = from_le((*w)[i]);
        // Tags: size in words (header included), id, data; together exactly the entry.
        for (uint32_t at = 3; at < size;) {
            if (size - at < 2) corrupt("tag header past the entry's end");
            const uint32_t tag_size = (*w)[at];
            if (tag_size < 2 || tag_size > size - at) corrupt("tag runs past the entry's end");
            at += tag_size;
        }
        offset_ += static_cast<int64_t>(size) * 4;
        return true;
    }

private:
    [[noreturn]] void corrupt(const char* what) const {
        std::string where = name_ + " at offset " + std::to_string(offset_) + ": " + what;
        dbgprintf(512, "%s\n", where.c_str());
        assert_fe_fun(__FILE__, __LINE__, ERR_CTAS_LCR_SIZE, "Plog corrupted - LCR size does not add up", where.c_str(),
                      "size + tag_size - 2 <= raw_data_size_alloc");
    }

    FILE* f_;
    std::string name_;
    int64_t size_ = 0;
    int64_t offset_ = 0;
};

// A text tag as the writer encodes it: the bytes, a zero byte, zero padding to whole words.
void append_string_tag(entry_words* out, uint32_t tag_id, const std::string& text) {
    const size_t words = text.size() / 4 + 1;
    out->push_back(static_cast<uint32_t>(words + 2));
    out->push_back(tag_id);
    const size_t at = out->size();
    out->resize(at + words, 0);
    memcpy(out->data() + at, text.data(), text.size());
}

void write_words(parser_config_t* pc, entry_words* w) {
    if (!pc || !pc->plog) assert_c_fun(__FILE__, __LINE__, ERR_CTAS_WRITE, "Failed to write to plog", "pc->plog != NULL");
    for (uint32_t& x : *w) x = from_le(x);  // to the file's order (the same swap)
    plog_append_entry_words(pc, w->data(), w->size(), ERR_CTAS_WRITE);
}

}  // namespace

// ---- Commit hooks ----------------------------------------------------------------------------

void register_commit_hook(transaction_list_t* transaction, commit_hook_t* ch) {
    if (!transaction || !ch) return;
    ch->next = nullptr;
    commit_hook_t** at = &transaction->commit_hook_first;
    while (*at) at = &(*at)->next;
    *at = ch;
}

void free_commit_hook(commit_hook_t* ch) {
    if (!ch) return;
    free_c(ch->ctas_logon_schema);
    free_c(ch->ctas_user_schema);
    free_c(ch->ctas_object_owner);
    free_c(ch->ctas_object_name);
    free_c(ch);
}

// ---- CTAS registry ---------------------------------------------------------------------------

void register_table_in_ctas(transaction_list_t* transaction, tables_in_ctas_t* tictas) {
    if (!tictas) return;
    tictas->next = nullptr;
    tictas->aux_log.aux_pc = nullptr;
    tictas->aux_log.enabled = 1;
    tictas->finish = 0;
    memset(tictas->cached_dict_cols, 0, sizeof tictas->cached_dict_cols);
    snprintf(tictas->xid, sizeof tictas->xid, "%s", transaction ? transaction->xid : "");
    tictas->aux_log.xid_text = tictas->xid;
    tables_in_ctas_t** at = &tables_in_ctas_first;
    while (*at) at = &(*at)->next;
    *at = tictas;
    invalidate_tictas_cache();
}

tables_in_ctas_t* find_table_in_ctas(int object_id) {
    // Asked for every entry written: the last answer, a miss included, is kept.
    if (object_id != 0 && object_id == last_tictas_search_object_id) return last_tictas_search_rtval;
    tables_in_ctas_t* t = tables_in_ctas_first;
    while (t && t->object_id != object_id) t = t->next;
    last_tictas_search_object_id = object_id;
    last_tictas_search_rtval = t;
    return t;
}

void remove_table_in_ctas(tables_in_ctas_t* tictas) {
    invalidate_tictas_cache();
    tables_in_ctas_t** at = &tables_in_ctas_first;
    while (*at && *at != tictas) at = &(*at)->next;
    if (!tictas || !*at) {
        dbgprintf(512, "request to remove table_in_CTAS failed (object_id: %d)\n", tictas ? tictas->object_id : 0);
        return;
    }
    *at = tictas->next;
    plog_aux_log_release(&tictas->aux_log);
    free_c(tictas->aux_log.aux_log_name);
    free_c(tictas);
}

int check_and_flush_tictas(tables_in_ctas_t* tictas, parser_thread_state_t* /*th_state*/, parser_config_t* pconfig,
                           uint64_t SCN, int is_rollback) {
    if (!tictas || !tictas->finish) return 0;
    // What the main PLOG holds so far comes before the table's rows.
    plog_writeflush(pconfig);
    aux_log_target_t& aux = tictas->aux_log;
    if (aux.aux_pc && aux.aux_pc->plog) {
        repost_changes_from_log(aux.aux_pc, pconfig, SCN, tictas->xid, tictas->object_id, is_rollback,
                                aux.aux_log_name);
        if (aux.delete_after_repost && aux.aux_log_name) unlink(aux.aux_log_name);
    }
    plog_aux_log_release(&aux);
    free_c(aux.aux_log_name);
    aux.aux_log_name = nullptr;
    remove_table_in_ctas(tictas);
    return 1;
}

int repost_changes_from_log(parser_config_t* repost_from, parser_config_t* repost_to, uint64_t SCN, const char* xid,
                            int object_id, int is_rollback, const char* filename) {
    plog_writeflush(repost_from);
    aux_log_reader reader(repost_from->plog, filename);
    const std::string xid_text = xid ? xid : "";
    int entries = 0;
    entry_words in;
    entry_words out;
    while (reader.next(&in)) {
        ++entries;
        const uint32_t entry_type = in[1];
        const uint32_t entry_subtype = in[2];
        if (is_rollback) {
            // Taken back as it was counted when posted.
            if (entry_type == ETYPE_LCR_DATA && entry_subtype != ESTYPE_LCR_DDL) dec_mine_stat(object_id);
            continue;
        }
        out.assign({0, entry_type, entry_subtype});
        bool have_col = false;
        std::string col_name;
        std::string col_type;
        for (uint32_t at = 3; at < in.size(); at += in[at]) {
            const uint32_t tag_size = in[at];
            const uint32_t tag_id = in[at + 1];
            const uint32_t* data = in.data() + at + 2;
            if (tag_id == TAG_SCN) {
                out.insert(out.end(), {4, TAG_SCN, static_cast<uint32_t>(SCN), static_cast<uint32_t>(SCN >> 32)});
                continue;
            }
            if (tag_id == TAG_XID) {
                append_string_tag(&out, TAG_XID, xid_text);
                continue;
            }
            if (tag_id == TAG_COL_ID && tag_size >= 3) {
                // The names that follow are patched as the dictionary knows the column at the commit.
                col_name.clear();
                col_type.clear();
                have_col = ctas_column_names(object_id, static_cast<int>(data[0]), SCN, &col_name, &col_type);
            } else if (have_col && tag_id == TAG_COL_NAME) {
                append_string_tag(&out, TAG_COL_NAME, col_name);
                continue;
            } else if (have_col && tag_id == TAG_COL_TYPE) {
                append_string_tag(&out, TAG_COL_TYPE, col_type);
                continue;
            }
            out.insert(out.end(), in.begin() + at, in.begin() + at + tag_size);
        }
        out[0] = static_cast<uint32_t>(out.size());
        write_words(repost_to, &out);
    }
    if (!is_rollback && repost_to && repost_to->plog) plog_write_out(repost_to, ERR_CTAS_WRITE);
    fclose(repost_from->plog);
    repost_from->plog = nullptr;
    return entries;
}

__attribute__((weak)) bool ctas_column_names(int /*object_id*/, int /*col_id*/, uint64_t /*scn*/,
                                             std::string* /*name*/, std::string* /*type*/) {
    return false;
}
