// Redo logs on ASM storage, read through the host: the host holds the connection to the storage
// instance and offers attribute, open, read and close callbacks; the bytes it returns land in the
// same kind of read buffer the file system reader fills, so block reading is the same for both.
#include "mine/asm_reader.h"

#include <cinttypes>
#include <cstring>

#include "host/host.h"
#include "mine/redo_reader.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

namespace {

constexpr const char* PKG = "Orvane::Tessmark::MineEngine::";

std::string callback(const char* name) { return std::string(PKG) + name; }

// The connection is a host value kept for the life of the reader (the host object stays
// referenced until the reader drops it).
host::value* connection_of(ASM_reader_config_t* asmc) { return static_cast<host::value*>(asmc->asm_connection); }

// Turns the stored host value back into a call argument, testing in this order: an object is
// passed as the object, an undefined value as an empty argument, a numeric one as an integer, and
// anything else as its text.
host::arg as_arg(const host::value& v) {
    if (v.object) return host::arg(v.object);
    if (!v.defined) return host::arg();
    if (v.numeric) return host::arg(static_cast<long long>(v.iv));
    return host::arg(v.text);
}

// Asks the host for a connection only while asm_connection is unset, so every later call returns
// at once until ASM_release_connection clears it. A reply that is not exactly one value is fatal.
void get_ASM_connection(ASM_reader_config_t* asmc) {
    if (asmc->asm_connection) return;
    host::values v = host::current().call(callback("get_new_ASM_connection"), host::context::list_ctx, {});
    if (v.size() != 1) ui_fatal(-2825, "get_new_asm_connection did not return exactly one value\n");
    asmc->asm_connection = new host::value(std::move(v.front()));
}

bool supported_block_size(int bs) { return bs == 512 || bs == 1024 || bs == 4096; }

}  // namespace

// Fetches the file's attributes, then opens it. Both replies must agree on a block size of 512,
// 1024 or 4096, or the run stops.
void ASM_open_log(reader_structs_t* rs, const char* filename) {
    ASM_reader_config_t* asmc = rs->ASM_reader_config;
    reader_status_t* st = rs->reader_status;
    get_ASM_connection(asmc);
    host::arg conn = as_arg(*connection_of(asmc));

    host::values attr = host::call_list(callback("mine_get_ASM_file_attr"), 3, -2823, {conn, filename});
    int64_t size_blocks = attr[0].as_int();
    int64_t blocksize = attr[1].as_int();
    // Keeping the count below INT32_MAX lets the cast and the +1 on filesize fit an int.
    if (size_blocks < 0 || size_blocks >= INT32_MAX || !supported_block_size(static_cast<int>(blocksize))) {
        char text[300];
        snprintf(text, sizeof text, "ASM file %.200s has %" PRId64 " blocks of %" PRId64 " bytes (512, 1024 or 4096 expected)",
                 filename, size_blocks, blocksize);
        ui_fatal(-2826, text);
    }
    // filesize adds block 0 back: 1000 blocks of 512 bytes give filesize 1001.
    asmc->filesize = static_cast<int>(size_blocks) + 1;
    asmc->blocksize = static_cast<int>(blocksize);
    asmc->filetype = static_cast<int>(attr[2].as_int());
    // The size counts the blocks after block 0, like a file header's block count.
    st->block_size = static_cast<unsigned>(asmc->blocksize);
    st->block_count = static_cast<unsigned>(asmc->filesize - 1);

    // The open reply carries the handle first and the block size second. The later read and close
    // calls pass that handle.
    host::values opened = host::call_list(callback("mine_open_ASM_file"), 2, -2824, {conn, filename});
    int64_t open_bs = opened[1].as_int();
    if (!supported_block_size(static_cast<int>(open_bs)) || open_bs != blocksize) {
        char text[300];
        snprintf(text, sizeof text, "ASM file %.200s opened with block size %" PRId64 " (attributes said %" PRId64 ")",
                 filename, open_bs, blocksize);
        ui_fatal(-2826, text);
    }
    asmc->asm_filehandle = static_cast<int>(opened[0].as_int());
    asmc->blocksize = static_cast<int>(open_bs);
    st->redolog_block_size = static_cast<unsigned>(open_bs);
}

// Reads the next chunk from fileoffset_needed and never asks for bytes past the file's end. With
// blocksize 512, filesize 1001 and chunk_size 65536, offset 491520 leaves 20992 bytes, so length
// is 20992 and last is 1.
int ASM_read(reader_structs_t* rs) {
    ASM_reader_config_t* asmc = rs->ASM_reader_config;
    reader_status_t* st = rs->reader_status;
    instrument(rs->th_state, "ASM_read", __LINE__, "ASM read start");
    dbgprintf(1, "ASM read: %i\n", asmc->chunk_size);
    get_ASM_connection(asmc);

    int64_t offset = st->fileoffset_needed;
    int64_t left = static_cast<int64_t>(asmc->blocksize) * asmc->filesize - offset;
    int64_t length;
    int last;
    if (left > asmc->chunk_size) {
        length = asmc->chunk_size;
        last = 0;
    } else {
        // An offset at or past the end asks for zero bytes but still marks the read as last.
        length = left > 0 ? left : 0;
        last = 1;
    }
    host::values r = host::call_list(
        callback("mine_read_ASM_file"), 2, -2822,
        {as_arg(*connection_of(asmc)), asmc->asm_filehandle, asmc->blocksize, static_cast<long long>(offset),
         static_cast<long long>(length), last});
    int64_t bytes_read = r[1].as_int();
    if (bytes_read > asmc->chunk_size)
        assert_c_fun(__FILE__, __LINE__, -2821, "I/O executed too large", "bytes_read<=ASM_reader_config->chunk_size");
    // Only bytes the host really returned count, whatever number it claims.
    if (bytes_read < 0) bytes_read = 0;
    // Copies no more than the text the host actually returned, so a claimed count larger than the
    // reply cannot read past that text.
    size_t copy = std::min<size_t>(static_cast<size_t>(bytes_read), r[0].text.size());
    memcpy(asmc->read_buffer, r[0].text.data(), copy);
    dbgprintf(1, "ASM read: I/O size: %i bytes_read: %i at fileoffset %lld\n", asmc->chunk_size, static_cast<int>(copy),
              static_cast<long long>(offset));
    // The result stays in the config until ASM_read_publish copies it to the reader status.
    // validated_bytes restarts at 0 for the new chunk.
    asmc->fileoffset = offset;
    asmc->actual_read = static_cast<int>(copy);
    st->chunk_bytes_read = asmc->actual_read;
    st->validated_bytes = 0;
    instrument(rs->th_state, "ASM_read", __LINE__, "ASM read end");
    return asmc->actual_read;
}

// Makes the last read, or the built block 0, visible to the reader by pointing raw_data at the
// read buffer. Returns the same byte count that was stored.
int ASM_read_publish(reader_structs_t* rs) {
    ASM_reader_config_t* asmc = rs->ASM_reader_config;
    reader_status_t* st = rs->reader_status;
    st->fileoffset = asmc->fileoffset;
    st->actual_read = asmc->actual_read;
    st->raw_data = asmc->read_buffer;
    return asmc->actual_read;
}

void close_ASM_file(reader_structs_t* rs) {
    ASM_reader_config_t* asmc = rs->ASM_reader_config;
    // Does nothing without a config or a connection. The connection itself is kept until
    // ASM_release_connection.
    if (!asmc || !asmc->asm_connection) return;
    host::call_void(callback("mine_close_ASM_file"), {as_arg(*connection_of(asmc)), asmc->asm_filehandle});
}

void ASM_fake0_block(reader_structs_t* rs) {
    ASM_reader_config_t* asmc = rs->ASM_reader_config;
    // The read buffer holds chunk_size + 1024 bytes; a block that does not fit is refused before
    // anything is written.
    if (asmc->blocksize < 32 || asmc->blocksize > asmc->chunk_size + 1024)
        assert_c_fun(__FILE__, __LINE__, -2827, "ASM block size does not fit the read buffer",
                     "blocksize <= chunk_size + 1024");
    unsigned char* b = asmc->read_buffer;
    memset(b, 0, static_cast<size_t>(asmc->blocksize));
    uint32_t v;
    // Block 0 gets the redo file type in byte 1, the block size at 20, the count of blocks after
    // block 0 at 24 and the magic at 28. Each of these 4-byte values is in host byte order, and
    // every other byte stays zero.
    b[1] = FILETYPE_REDO_10;
    v = 0xFFC00000;
    memcpy(b + 4, &v, 4);
    v = static_cast<uint32_t>(asmc->blocksize);
    memcpy(b + 20, &v, 4);
    v = static_cast<uint32_t>(asmc->filesize - 1);
    memcpy(b + 24, &v, 4);
    v = REDO_FILE_MAGIC;
    memcpy(b + 28, &v, 4);
    // The whole block counts as read from offset 0, so the reader sees exactly one block at the
    // file start.
    asmc->actual_read = asmc->blocksize;
    asmc->fileoffset = 0;
    ASM_read_publish(rs);
}

// Frees the host value that get_ASM_connection allocated and clears the pointer, so a later call
// asks the host for a new connection.
void ASM_release_connection(ASM_reader_config_t* asmc) {
    delete connection_of(asmc);
    asmc->asm_connection = nullptr;
}
