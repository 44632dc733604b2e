// Whether a tag's data hold to the layout of its encoding. The catalogue names each tag's
// encoding; there is one check per encoding, so a tag id added to the catalogue is checked by
// the rule of its encoding without more code. The reading rules apply it to every tag read, so
// that the apply side never decodes a tag whose sizes contradict each other.
#pragma once

#include <cstdint>
#include <string>

#include "plog/plog_catalogue.h"

// Why `words` data words of tag `tag_id` break the layout of its encoding; empty when they fit.
// Tags in the catalogue that are never written (reserved) and ids outside it have no layout and
// always fit. `data` may be null only when `words` is 0.
std::string plog_tag_misfit(uint32_t tag_id, const uint32_t* data, uint32_t words);

// The same for an encoding given directly.
std::string plog_encoding_misfit(plog_encoding encoding, const uint32_t* data, uint32_t words);
