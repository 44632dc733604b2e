// An in-memory entry's tags one by one, as the file will hold them: a run of whole tags built
// once and copied into many entries (a column's id, name and type) is taken apart, so that a test
// reading the entry sees each of its tags by itself.
#pragma once

#include <cstdint>
#include <vector>

#include "plog/plog_entry.h"

class entry_tags {
public:
    explicit entry_tags(const plog_entry_header_t* peh) {
        for (const plog_tag_header_t* t = peh ? peh->first : nullptr; t; t = t->next) {
            if (!t->is_words) {
                tags_.push_back(*t);
                continue;
            }
            for (uint32_t at = 0; at + 2 <= t->tag_size && t->data[at] >= 2;) {
                plog_tag_header_t one = *t;
                one.is_words = 0;
                one.tag_size = t->data[at];
                one.tag_id = t->data[at + 1];
                one.data = one.tag_size > 2 ? t->data + at + 2 : nullptr;
                tags_.push_back(one);
                at += one.tag_size;
            }
        }
        for (size_t i = 0; i < tags_.size(); ++i) tags_[i].next = i + 1 < tags_.size() ? &tags_[i + 1] : nullptr;
    }
    const plog_tag_header_t* first() const { return tags_.empty() ? nullptr : &tags_.front(); }

private:
    std::vector<plog_tag_header_t> tags_;
};
