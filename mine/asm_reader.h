// Reading redo logs kept on ASM storage through the host's callbacks.
#pragma once

#include "mine/mine_interface.h"

void ASM_open_log(reader_structs_t* rs, const char* filename);
int ASM_read(reader_structs_t* rs);
int ASM_read_publish(reader_structs_t* rs);
void close_ASM_file(reader_structs_t* rs);
// Builds a file header block for the ASM file in the read buffer and publishes it, so that the
// reader can take block 0 from memory.
void ASM_fake0_block(reader_structs_t* rs);
void ASM_release_connection(ASM_reader_config_t* asmc);
