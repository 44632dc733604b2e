// The apply side's cache of object and column names.
//
// When a PLOG caches the dictionary (feature bit 0 of its header), the miner writes an object's
// owner and name, and a column's name and type, only in the first entry of the file that names
// them; later entries carry the ids alone. The cache remembers every name with the position
// (PLOG sequence, entry offset) where it was seen, and an LCR without names takes the newest
// ones seen at or before its own position in its own PLOG's order. An LCR read again long
// after (a cached-out LCR re-read by a session thread) thus finds the names that were valid
// where it stands, not the ones seen last.
//
// Thread safety: one lock guards both tables; the reader thread and session threads re-reading
// LCRs store and look up concurrently, and the collector trims under the same lock. The cache
// never hands out its own memory: a name restored into an LCR is copied into the LCR's own tags,
// so a record may be dropped while LCRs that used it are still queued.
//
// The cache is PLOG content, not dictionary content: reloading the apply dictionary does not
// touch it (an LCR of the PLOG being read still needs the names its first entries carried).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

struct LCR_t;

struct plog_caching_dict_obj_apply_t {
    int obj_id;
    std::string obj_owner;
    std::string obj_name;
    bool has_owner, has_name;
    int plog_seq;                   // where the names were seen (after a squeeze: the oldest
    int64_t plog_offset;            // position the record covers)
    int plog_seq_for_obsolescence;  // the PLOG that made the record
    plog_caching_dict_obj_apply_t* next;
};

struct plog_caching_dict_col_apply_t {
    int obj_id;
    int col_id;
    std::string col_name;
    std::string col_type;
    bool has_name, has_type;
    int plog_seq;
    int64_t plog_offset;
    int plog_seq_for_obsolescence;
    plog_caching_dict_col_apply_t* next;
};

class plog_name_cache {
public:
    static constexpr int CHAINS = 4096;

    plog_name_cache();
    ~plog_name_cache();
    plog_name_cache(const plog_name_cache&) = delete;
    plog_name_cache& operator=(const plog_name_cache&) = delete;

    // Slot `slot` of the LCR: with a name, remember it; without, restore it. -1: nothing to do
    // (no such slot), 1: restored, 0: not found (or remembered).
    int handle_col(LCR_t* LCR, int slot);
    // The same for the object's owner and name.
    int handle_obj(LCR_t* LCR);

    // Drops every record made by a PLOG before `first_keep_plog_seq`; returns how many.
    int gc(int first_keep_plog_seq);
    // Merges each record into the newer record of the same ids and the same texts that follows
    // it in the ids' history; returns how many were merged away.
    int squeeze_obj();
    int squeeze_col();
    // Drops everything (end of the run, tests).
    void clear();

    size_t records() const;

private:
    mutable std::mutex lock_;
    plog_caching_dict_obj_apply_t* obj_[CHAINS];
    plog_caching_dict_col_apply_t* col_[CHAINS];
};

// The apply engine's cache.
plog_name_cache& plog_cache_dict();

int handle_plog_caching_col(LCR_t* LCR, int slot);
int handle_plog_caching_obj(LCR_t* LCR);
// Called by the host when PLOGs before `first_keep_plog_seq` are no longer needed.
int plog_cache_dict_gc(int first_keep_plog_seq);
void plog_cache_dict_squeeze();
void plog_cache_dict_squeeze_obj();
void plog_cache_dict_squeeze_col();
