// Supplemental-logging records: header decoding, the pre-parse registration per change, the list
// of records of the row being assembled, lookups, and the key columns added to an entry.
#include <algorithm>
#include <cstring>

#include "mine/column_images.h"
#include "mine/transactions.h"
#include "runtime/byteorder.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

// Head and tail of the list of records for the row being assembled. add_suplog appends to it, and
// free_suplog_records frees it and resets both pointers.
suplog_t* suplog_first = nullptr;
suplog_t* suplog_last = nullptr;

namespace {

// The record each change of the current redo record registered (null: none), with the
// next-row address its row piece carried.
suplog_t* preparsed_record[PREPARSED_CHANGES];
// The next-row address each change carried, indexed like preparsed_record. suplog_preparse_parts
// passes it between neighbouring changes.
uint32_t preparsed_nk1[PREPARSED_CHANGES];
uint8_t preparsed_nk2[PREPARSED_CHANGES];
// Entries below this may be set; the rest of the three arrays is zero.
int preparsed_high = 0;
// Raises the high mark so that clearing touches only used entries. For example, change 3 makes
// preparsed_high at least 4.
void note_preparsed(int change_seq) { preparsed_high = std::max(preparsed_high, change_seq + 1); }

// Ends the run through ui_fatal and never returns. Callers rely on this and read no further after
// a failed size check.
[[noreturn]] void suplog_overrun(const char* what, size_t need, size_t have) {
    char text[160];
    snprintf(text, sizeof text, "Supplemental-logging record: %s needs %zu bytes, %zu present", what, need, have);
    ui_fatal(ERR_SUPLOG_BOUNDS, text);
}

// Parts and padded values follow the log's alignment: 4, or 8 on file type 0x42.
size_t align_part(size_t n) { return static_cast<size_t>(align(static_cast<int>(n), 4)); }

// Copies the raw 4 bytes at offset 20 of part 0. The result is only compared with another
// record's, so byte order does not change whether they are equal.
uint32_t header_bdba_of(const suplog_t* s) {
    // Records keep their header in part 0; a header without a row address names none.
    if (s->structlens_count < 1 || s->structlens[0] < 28) return 0;
    uint32_t v;
    memcpy(&v, s->data + 20, 4);
    return v;
}

// Every index into the preparsed arrays and the thread's per-change arrays passes through this
// check first.
bool valid_change(int change_seq) { return change_seq >= 0 && change_seq < PREPARSED_CHANGES; }

}  // namespace

// A part shorter than 20 bytes is fatal. A 28-byte part sets has_row_address. A longer part still
// has bdba and slot read, but has_row_address stays false.
suplog_header_t parse_suplog_header(const byte_view& part) {
    if (part.size() < 20) suplog_overrun("the header", 20, part.size());
    suplog_header_t h{};
    h.op = part.u8(0);
    h.assembly_flag = part.u8(1);
    h.column_count = part.u16(2);
    h.object_version = part.u16(4);
    h.firstcol_old = part.u16(6);
    h.firstcol_new = part.u16(8);
    h.has_row_address = part.size() == 28;
    if (part.size() >= 28) {
        h.bdba = part.u32(20);
        h.slot = part.u16(24);
    }
    return h;
}

// Sums the aligned part lengths and fails if the parts hold fewer bytes. For example, with an
// alignment of 4, lengths {28, 6, 6, 4} give 28+8+8+4 = 48.
suplog_t* add_suplog(parser_thread_state_t* th, const byte_view& parts, const uint16_t* structlens,
                     int structlens_count, uint32_t nk1, uint8_t nk2) {
    size_t total = 0;
    for (int i = 0; i < structlens_count; ++i) total += align_part(structlens[i]);
    if (total > parts.size()) suplog_overrun("its parts", total, parts.size());

    // One block: the record, its part lengths, then a copy of its parts.
    const size_t lens_bytes = sizeof(uint16_t) * static_cast<size_t>(structlens_count);
    // Both offsets are rounded up to 8, so the lengths and the data are aligned. For example, 52
    // becomes 56.
    const size_t lens_at = (sizeof(suplog_t) + 7) & ~size_t{7};
    const size_t data_at = (lens_at + lens_bytes + 7) & ~size_t{7};
    auto* block = static_cast<unsigned char*>(malloc_c(MEMACC_SUPLOG, static_cast<long long>(data_at + total)));
    auto* s = reinterpret_cast<suplog_t*>(block);
    memset(s, 0, sizeof *s);
    s->structlens = reinterpret_cast<uint16_t*>(block + lens_at);
    s->data = block + data_at;
    if (structlens_count) memcpy(s->structlens, structlens, lens_bytes);
    if (total) memcpy(s->data, parts.data(), total);
    s->structlens_count = structlens_count;
    // Keeps the address of the caller's bytes, not of the copy. supl_logging compares it with the
    // buffer the parse saw.
    s->curbuf = parts.data();
    s->nk1 = nk1;
    s->nk2 = nk2;

    // Any freeing happens before the append, so a record for another row becomes the only member
    // of the list.
    if (suplog_first) {
        // Another row empties the list: compare the head address (next-row address when known).
        const bool other_row = nk1 == 0 ? header_bdba_of(s) != header_bdba_of(suplog_first)
                                        : nk1 != suplog_first->nk1 || nk2 != suplog_first->nk2;
        // This also clears every preparsed entry, including the one the caller is about to set.
        // That is why suplog_preparse_parts writes its values again afterwards.
        if (other_row) free_suplog_records(th);
    }
    if (suplog_last)
        suplog_last->next = s;
    else
        suplog_first = s;
    suplog_last = s;
    return s;
}

// Each record is a single allocation that also holds its lengths and data, so one free per record
// releases everything. th may be null, in which case only the module's own arrays are cleared.
void free_suplog_records(parser_thread_state_t* th) {
    for (suplog_t* s = suplog_first; s;) {
        suplog_t* next = s->next;
        free_c(s);  // with its lengths and data
        s = next;
    }
    suplog_first = suplog_last = nullptr;
    const size_t high = static_cast<size_t>(preparsed_high);
    memset(preparsed_record, 0, high * sizeof preparsed_record[0]);
    memset(preparsed_nk1, 0, high * sizeof preparsed_nk1[0]);
    memset(preparsed_nk2, 0, high * sizeof preparsed_nk2[0]);
    preparsed_high = 0;
    if (th) {
        // preparsed_used is clamped to [0, PREPARSED_CHANGES], so a negative or oversized count
        // cannot take memset past the array.
        const size_t used = static_cast<size_t>(std::clamp(th->preparsed_used, 0, PREPARSED_CHANGES));
        memset(th->preparsed_idxop_suplog, 0, used * sizeof th->preparsed_idxop_suplog[0]);
    }
}

// Records per change whether a supplemental-logging record follows and for which address. suplog
// and supl_logging later read what this stores.
void suplog_preparse_parts(parser_thread_state_t* th, const byte_view& rec, const uint32_t* element_offsets,
                           const uint16_t* element_lengths, int element_count, int first, int change_seq,
                           uint32_t bdba, int slot, uint32_t nk1, uint8_t nk2) {
    if (!valid_change(change_seq)) return;
    note_preparsed(change_seq);
    // Pieces of one row inside a record share the head address.
    if (change_seq > 0) {
        const int prev = change_seq - 1;
        // The first piece that carries a next-row address hands it back to the previous change's
        // record if that record had none. A change without an address inherits one from the
        // previous change instead.
        if (nk1 != 0 && preparsed_nk1[prev] == 0 && preparsed_record[prev]) {
            trace_printf(th, "^^writing to prev change %d: %08x.%04x\n", prev, nk1, nk2);
            preparsed_nk1[prev] = nk1;
            preparsed_nk2[prev] = nk2;
            preparsed_record[prev]->nk1 = nk1;
            preparsed_record[prev]->nk2 = nk2;
        } else if (nk1 == 0 && preparsed_nk1[prev] != 0) {
            nk1 = preparsed_nk1[prev];
            nk2 = preparsed_nk2[prev];
            trace_printf(th, "^^reading from prev change %d: %08x.%04x\n", prev, nk1, nk2);
        }
    }
    preparsed_nk1[change_seq] = nk1;
    preparsed_nk2[change_seq] = nk2;
    // With no header part, or a zero address, the thread's flags are cleared. suplog then skips
    // this change.
    if (first < 0 || first >= element_count || bdba == 0) {
        th->preparsed_suplog[change_seq] = 0;
        th->preparsed_bdba[change_seq] = 0;
        th->preparsed_slot[change_seq] = 0;
        preparsed_record[change_seq] = nullptr;
        return;
    }
    const byte_view header = rec.sub(element_offsets[first], element_lengths[first]);
    suplog_header_t h = parse_suplog_header(header);
    uint8_t has_slot_info = h.has_row_address ? 1 : 0;
    if (h.has_row_address) {
        // A header address of 0xFFFF is treated as zero. A zero address marks the record as having
        // no slot info, but it is still registered under the caller's bdba.
        if (h.bdba == 0xFFFF) {
            trace_printf(th, "#Changing DBA 0xffff->0x0\n");
            h.bdba = 0;
        }
        if (h.bdba == 0) {
            trace_printf(th, "#Suplog DBA 0x0, marking as 'not having slot info'\n");
            has_slot_info = 0;
        }
    }
    th->preparsed_suplog[change_seq] = 1;
    th->preparsed_suplog_has_slot_info[change_seq] = has_slot_info;
    th->preparsed_bdba[change_seq] = bdba;
    th->preparsed_slot[change_seq] = static_cast<uint16_t>(slot);

    // The record: the parts from `first` on, laid back to back in the change.
    const int count = element_count - first;
    const size_t start = element_offsets[first];
    const size_t last = element_offsets[element_count - 1];
    const size_t end = last + align_part(element_lengths[element_count - 1]);
    // end < start would make the length wrap around, so it is treated as an overrun before rec.has
    // is asked.
    if (end < start || !rec.has(start, end - start)) suplog_overrun("its parts", end - start, rec.size() - start);
    preparsed_record[change_seq] =
        add_suplog(th, rec.sub(start, end - start), element_lengths + first, count, nk1, nk2);
    // Emptying the list for another row forgets every change's entries: this change's stay.
    preparsed_nk1[change_seq] = nk1;
    preparsed_nk2[change_seq] = nk2;
    note_preparsed(change_seq);
}

// Tries this change, then the previous one, then the next. bdba must match exactly, and slot must
// match unless 0xFFFF is stored. The first match decides, even when its record is null.
suplog_t* suplog(parser_thread_state_t* th, int change_seq, uint32_t bdba, int slot, int* has_slot_info) {
    const int order[] = {change_seq, change_seq - 1, change_seq + 1};
    for (int c : order) {
        if (!valid_change(c) || !th->preparsed_suplog[c]) continue;
        if (th->preparsed_bdba[c] != bdba) continue;
        if (th->preparsed_slot[c] != static_cast<uint16_t>(slot) && th->preparsed_slot[c] != 0xFFFF) continue;
        if (has_slot_info) *has_slot_info = th->preparsed_suplog_has_slot_info[c];
        suplog_t* s = preparsed_record[c];
        return s && s->data ? s : nullptr;
    }
    dbgprintf(512, "supplog_header failed to find suplog info for bdba 0x%08x slot %x\n", bdba, slot);
    return nullptr;
}

// Returns -1 for a selector other than 0 or 1, and 0 when there is no record. Otherwise it returns
// the header's first column for undo (0) or redo (1).
int supplog_offset(parser_thread_state_t* th, int change_seq, uint32_t bdba, int slot, int undo_or_redo) {
    if (undo_or_redo != 0 && undo_or_redo != 1) return -1;
    suplog_t* s = suplog(th, change_seq, bdba, slot, nullptr);
    if (!s || s->structlens_count < 1) return 0;
    const suplog_header_t h = parse_suplog_header(byte_view(s->data, s->structlens[0], th->endian_file));
    return undo_or_redo == 0 ? h.firstcol_old : h.firstcol_new;
}

void supl_logging(open_lcr_list_t* lcr, const unsigned char* curbuf, parser_thread_state_t* th,
                  plog_entry_header_t* peh, int change_seq, int skip_column_data, uint32_t tag_id,
                  parser_config_t* pconfig, rb_info_t* rb_info) {
    // The pre-parse record is only compared with the parse and traced; the records written below
    // come from the list.
    suplog_t* pre = valid_change(change_seq) ? preparsed_record[change_seq] : nullptr;
    if (!pre)
        dbgprintf(512, "#SUPLOG@ by parse: non-NULL by pre-parse: NULL\n");
    else if (pre->curbuf != curbuf)
        dbgprintf(512, "#SUPLOG@ by parse: different\n");
    // Without an entry nothing is marked, so the records can still be written by a later call.
    if (!peh) return;

    for (suplog_t* s = suplog_first; s; s = s->next) {
        if (s->structlens_count <= 3 || s->is_written_to_LCR) continue;
        // The record is marked before the skip checks, so a record skipped here is never written
        // by a later call.
        s->is_written_to_LCR = 1;
        if (lcr) lcr->assembly_status |= 0x0400;

        size_t total = 0;
        for (int i = 0; i < s->structlens_count; ++i) total += align_part(s->structlens[i]);
        const byte_view all(s->data, total, th->endian_file, "supplemental-logging record");
        // Layout: part 0 is the header, part 1 holds 2-byte column numbers, part 2 holds lengths,
        // and one part per column value follows.
        const size_t nums_at = align_part(s->structlens[0]);
        const size_t lens_at = nums_at + align_part(s->structlens[1]);
        const byte_view colnums = all.sub(nums_at, s->structlens[1]);
        const byte_view collens = all.sub(lens_at, s->structlens[2]);
        // For example, a 6-byte part 1 gives 3 columns, which need at least 6 parts.
        const int ncols = s->structlens[1] / 2;
        if (ncols > s->structlens_count - 3) suplog_overrun("its column values", ncols + 3, s->structlens_count);
        if (collens.size() / 2 < static_cast<size_t>(ncols)) suplog_overrun("its length list", ncols * 2, collens.size());
        size_t pos = lens_at + align_part(s->structlens[2]);
        if (skip_column_data) {
            trace_printf(th, "@SUPLOG skipping column data, has %d columns, first offset: %d\n", ncols,
                         ncols ? colnums.u16(0) : 0);
            continue;
        }
        if (ncols == 0) continue;
        const int first_colno = colnums.u16(0);
        dumpcol_pre(th, tag_id, peh);
        for (int i = 0; i < ncols; ++i) {
            // A column number met again later is a cluster key's new value.
            uint32_t tag = tag_id;
            // For column numbers {2, 5, 2}, only index 0 is tagged as a new value. Indexes 1 and 2
            // keep tag_id.
            for (int j = i + 1; j < ncols; ++j)
                if (colnums.u16(static_cast<size_t>(j) * 2) == colnums.u16(static_cast<size_t>(i) * 2)) {
                    trace_printf(th, "#SUPLOG@cluster KEY new value\n#SUPLOG@");
                    tag = TAG_COL_NEW_VALUE;
                    break;
                }
            const byte_view value_part = all.sub(pos, total - pos);
            // dumpcol returns the bytes it consumed, so pos moves to the next value. value_part is
            // always the rest of the record from pos.
            pos += static_cast<size_t>(dumpcol(i, 1, first_colno, 1, 0, &collens, &colnums, value_part, 0, th, tag,
                                               peh, 0, 0, 0, lcr, pconfig, rb_info));
        }
        dumpcol_post(th, tag_id, peh);
    }
}
