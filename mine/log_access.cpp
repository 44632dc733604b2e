// Opening, reading and closing redo logs and PLOG files for the host.
//
// Logs are read in chunks at the offset the reader asks for (`fileoffset_needed`); a chunk read
// from the file system is `chunk_size` / `io_size` reads of `io_size` bytes. Block validation and
// record assembly work on the published chunk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mine/asm_reader.h"
#include "mine/layer5.h"
#include "mine/mine_interface.h"
#include "mine/redo_reader.h"
#include "plog/plog_writer.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

namespace {

// The file system configuration is checked before anything is allocated: sizes of 0 or below
// would make a chunk of no reads (or a division by zero), and a chunk must be whole reads.
void check_io_sizes(int io_size, int chunk_size) {
    if (io_size <= 0 || chunk_size <= 0 || chunk_size % io_size != 0)
        assert_c_fun(__FILE__, __LINE__, -6122, "Configuration error", "chunk_size%io_size == 0");
}

// What a file that is not a regular file or a block device is, for the refusal.
const char* refused_file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "Not a regular file or block device but a FIFO (named pipe)";
    if (S_ISDIR(mode)) return "Not a regular file or block device but a directory";
    if (S_ISCHR(mode)) return "Not a regular file or block device but a character device";
    if (S_ISSOCK(mode)) return "Not a regular file or block device but a socket";
    return "Not a regular file or block device";
}

// Opens a log for reading. A log is a regular file or a block device (online logs may live on
// raw devices); anything else is refused before it is read. The file is opened without blocking
// so that a FIFO, whose open would wait for a writer, is seen for what it is.
FILE* open_log_file(const char* filename) {
    const int fd = open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        assert_fe_fun(__FILE__, __LINE__, -2804, "Cannot open redolog", filename,
                      "filesystem_reader_config->fhandle != NULL");
    struct stat st {};
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        const char* kind = refused_file_kind(st.st_mode);
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        assert_fe_fun(__FILE__, __LINE__, -2806, kind, filename, "S_ISREG(st_mode) || S_ISBLK(st_mode)");
    }
    // Reads wait for their data as usual.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        assert_fe_fun(__FILE__, __LINE__, -2804, "Cannot open redolog", filename,
                      "filesystem_reader_config->fhandle != NULL");
    }
    return f;
}

void filesystem_open(reader_structs_t* rs, const char* filename, int io_size, int chunk_size, bool reopen) {
    check_io_sizes(io_size, chunk_size);
    filesystem_reader_config_t* fs = rs->filesystem_reader_config;
    if (fs->fhandle) {
        fclose(fs->fhandle);
        fs->fhandle = nullptr;
    }
    free_c(fs->read_buffer);
    fs->read_buffer = nullptr;
    fs->fhandle = open_log_file(filename);
    free_c(rs->log_filename);
    rs->log_filename = strdup_c(-5009, filename);
    fs->io_size = io_size;
    fs->chunk_size = chunk_size;
    fs->read_buffer = static_cast<unsigned char*>(malloc_c(-5008, chunk_size));
    if (!reopen) {
        fs->fileoffset = 0;
        fs->actual_read = 0;
    }
    rs->file_type = FILE_TYPE_FILESYSTEM;
}

void asm_open(reader_structs_t* rs, const char* filename, int chunk_size, bool reopen) {
    if (chunk_size <= 0)
        assert_c_fun(__FILE__, __LINE__, -6122, "Configuration error", "chunk_size > 0");
    if (!rs->ASM_reader_config)
        rs->ASM_reader_config = static_cast<ASM_reader_config_t*>(calloc_c(-5010, sizeof(ASM_reader_config_t)));
    ASM_reader_config_t* asmc = rs->ASM_reader_config;
    free_c(asmc->read_buffer);
    asmc->read_buffer = static_cast<unsigned char*>(malloc_c(reopen ? -5012 : -5011, chunk_size + 1024LL));
    asmc->chunk_size = chunk_size;
    if (!reopen) {
        asmc->fileoffset = 0;
        asmc->actual_read = 0;
    }
    free_c(rs->log_filename);
    rs->log_filename = strdup_c(-5009, filename);
    rs->file_type = FILE_TYPE_ASM;
    ASM_open_log(rs, filename);
}

// Reads the chunk at fileoffset_needed into the private read buffer: chunk_size / io_size reads
// of io_size bytes at consecutive positions, whatever each returns (reads at the end of the file
// return less or nothing). Positioned reads on the descriptor, not buffered stdio: an online log
// changes under us, and a stdio buffer would hand back bytes read before the change.
int filesystem_read(reader_structs_t* rs) {
    filesystem_reader_config_t* fs = rs->filesystem_reader_config;
    reader_status_t* st = rs->reader_status;
    if (!fs->fhandle || !fs->read_buffer)
        assert_c_fun(__FILE__, __LINE__, -6124, "No redolog open", "filesystem_reader_config->fhandle != NULL");
    const int fd = fileno(fs->fhandle);
    const int planned = fs->chunk_size / fs->io_size;
    int total = 0, last = 0, done = 0;
    for (; done < planned; ++done) {
        ssize_t n = pread(fd, fs->read_buffer + total, static_cast<size_t>(fs->io_size),
                          static_cast<off_t>(st->fileoffset_needed + total));
        if (n < 0) {
            if (errno == EINTR) {
                --done;
                continue;
            }
            assert_fe_fun(__FILE__, __LINE__, -2805, "Cannot read redolog", rs->log_filename ? rs->log_filename : "",
                          "pread(fd, read_buffer, io_size, offset) >= 0");
        }
        last = static_cast<int>(n);
        total += last;
    }
    fs->fileoffset = st->fileoffset_needed;
    fs->actual_read = total;
    st->chunk_bytes_read = total;
    st->validated_bytes = 0;
    dbgprintf(1, "FS read: I/O size: %i chunk size: %i bytes_read: %i in %i I/Os of %i planned at fileoffset %lld\n",
              last, fs->chunk_size, total, done, planned, static_cast<long long>(fs->fileoffset));
    return total;
}

int filesystem_read_publish(reader_structs_t* rs) {
    filesystem_reader_config_t* fs = rs->filesystem_reader_config;
    reader_status_t* st = rs->reader_status;
    st->fileoffset = fs->fileoffset;
    st->actual_read = fs->actual_read;
    st->raw_data = fs->read_buffer;
    return fs->actual_read;
}

}  // namespace

int mine_filesystem_open_log(void* v_reader_structs, const char* filename, int io_size, int chunk_size) {
    filesystem_open(reader_structs_from(v_reader_structs), filename, io_size, chunk_size, false);
    return 0;
}

int mine_filesystem_reopen_log(void* v_reader_structs, const char* filename, int io_size, int chunk_size) {
    filesystem_open(reader_structs_from(v_reader_structs), filename, io_size, chunk_size, true);
    return 0;
}

int mine_ASM_open_log(void* v_reader_structs, const char* filename, int chunk_size) {
    asm_open(reader_structs_from(v_reader_structs), filename, chunk_size, false);
    return 0;
}

int mine_ASM_reopen_log(void* v_reader_structs, const char* filename, int chunk_size) {
    asm_open(reader_structs_from(v_reader_structs), filename, chunk_size, true);
    return 0;
}

int mine_filereader_open_log(void* v_reader_structs, unsigned logseq, unsigned thread) {
    reader_structs_t* rs = reader_structs_from(v_reader_structs);
    reader_status_t* st = rs->reader_status;
    if (thread > MAX_REDO_THREAD) {
        // An entry's thread is its LCR id / 10,000,000, and the apply side places threads up to
        // 254: a higher thread's entries could not be told apart or applied.
        char text[600];
        snprintf(text, sizeof text, "Redo thread %u of %.400s is above %u, the highest redo thread a PLOG can carry",
                 thread, rs->log_filename ? rs->log_filename : "the redo log", MAX_REDO_THREAD);
        ui_fatal(-7056, text);
    }
    if (rs->file_type == FILE_TYPE_ASM && rs->ASM_reader_config) {
        // Reading from ASM starts after the file's first block.
        int bs = rs->ASM_reader_config->blocksize;
        st->fileoffset = bs;
        st->fileoffset_needed = bs;
        st->RBA_block = static_cast<unsigned>(bs);
        st->redolog_block_size = static_cast<unsigned>(bs);
        st->first_RBA_offset = -bs;
    } else {
        st->fileoffset = 0;
        st->fileoffset_needed = 0;
        st->RBA_block = 0;
        st->redolog_block_size = 0;
        st->first_RBA_offset = 0;
        // Learnt again from this log's file header.
        st->block_size = 0;
        st->block_count = 0;
    }
    st->raw_data = nullptr;
    st->actual_read = 0;
    st->chunk_bytes_read = 0;
    st->checksum_race_condition_loop = 0;
    st->checksum_failed_offset = -1;
    st->filetype_known = 0;
    const char* skip_vld = get_set_variable("MINE_SKIP_UNKNOWN_VLD");
    st->skip_unknown_VLD = skip_vld && (skip_vld[0] == 'Y' || skip_vld[0] == 'y') ? 1 : 0;
    st->RBA_offset = 0;
    st->RBA_block_last = 0;
    st->seq = logseq;
    // LCR ids lie in their thread's range. A host numbers a new PLOG per thread before it opens
    // the thread's first log, when the reader does not know its thread yet: the running number
    // moves into the range of the thread the log belongs to.
    if (st->thread != thread) {
        uint64_t& id = rs->th_state->current_LCR_id;
        id = static_cast<uint64_t>(thread) * LCR_IDS_PER_THREAD + id % LCR_IDS_PER_THREAD;
    }
    st->thread = thread;
    rs->th_state->thread = static_cast<int>(thread);
    return 0;
}

int mine_filesystem_close_log(void* v_reader_structs) {
    reader_structs_t* rs = reader_structs_from(v_reader_structs);
    filesystem_reader_config_t* fs = rs->filesystem_reader_config;
    if (fs->fhandle) fclose(fs->fhandle);
    fs->fhandle = nullptr;
    free_c(fs->read_buffer);
    fs->read_buffer = nullptr;
    // The published chunk was the read buffer just released.
    if (rs->file_type == FILE_TYPE_FILESYSTEM) rs->reader_status->raw_data = nullptr;
    rs->file_type = FILE_TYPE_NONE;
    return 0;
}

int mine_ASM_close_log(void* v_reader_structs) {
    reader_structs_t* rs = reader_structs_from(v_reader_structs);
    if (ASM_reader_config_t* asmc = rs->ASM_reader_config) {
        close_ASM_file(rs);
        free_c(asmc->read_buffer);
        asmc->read_buffer = nullptr;
    }
    if (rs->file_type == FILE_TYPE_ASM) rs->reader_status->raw_data = nullptr;
    rs->file_type = FILE_TYPE_NONE;
    return 0;
}

int file_read(void* v_reader_structs) {
    reader_structs_t* rs = reader_structs_from(v_reader_structs);
    switch (rs->file_type) {
    case FILE_TYPE_FILESYSTEM:
        return filesystem_read(rs);
    case FILE_TYPE_ASM:
        return ASM_read(rs);
    default:
        assert_c_fun(__FILE__, __LINE__, -6124, "Unknown log storage (filesystem/ASM)", "0*reader_structs->file_type");
    }
}

int file_read_publish(void* v_reader_structs) {
    reader_structs_t* rs = reader_structs_from(v_reader_structs);
    switch (rs->file_type) {
    case FILE_TYPE_FILESYSTEM:
        return filesystem_read_publish(rs);
    case FILE_TYPE_ASM:
        return ASM_read_publish(rs);
    default:
        assert_c_fun(__FILE__, __LINE__, -6125, "Unknown log storage (filesystem/ASM)", "0*reader_structs->file_type");
    }
}

long long mine_read_fileoffset_needed_C(void* v_reader_structs) {
    return reader_structs_from(v_reader_structs)->reader_status->fileoffset_needed;
}

int mine_parser_open_plog(void* v_parser_structs, const char* filename, int plog_seq, const char* mine_uuid) {
    auto* ps = static_cast<parser_structs_t*>(v_parser_structs);
    if (!ps || !ps->parser_config)
        assert_c_fun(__FILE__, __LINE__, -6123, "NULL structs passed", "parser_structs->parser_config");
    parser_config_t* cfg = ps->parser_config;
    if (cfg->plog) {
        fclose(cfg->plog);
        cfg->plog = nullptr;
    }
    cfg->plog = fopen(filename, "wb");
    if (!cfg->plog)
        assert_fe_fun(__FILE__, __LINE__, -2803, "Cannot open PLOG", filename,
                      "parser_structs->parser_config->plog != NULL");
    cfg->plog_has_written_header = 0;
    // A new file knows no names yet: its first entries of each table carry them again.
    clear_plog_dict_cache(cfg);
    plog_write_header(cfg);
    set_plog_header(mine_uuid, plog_seq);
    if (cfg->dbid_known) plog_write_header_entry(cfg, plog_make_header_entry(cfg, cfg->dbid_raw));
    return 0;
}

int mine_parser_close_plog(void* v_parser_structs) {
    parser_config_t* cfg = parser_structs_from(v_parser_structs)->parser_config;
    if (!cfg->plog) return 0;
    plog_write_footer(cfg);
    FILE* f = cfg->plog;
    cfg->plog = nullptr;
    if (fclose(f) != 0)
        assert_c_fun(__FILE__, __LINE__, -9094, "Close plog", "!fclose(parser_structs->parser_config->plog)");
    return 0;
}

// After a failed run: the file is closed with the abort marker in place of the footer, so that
// no reader takes it for a finished PLOG, while what was written stays readable. The queue is
// left as the failure left it (its entries are not written), and the file is closed even when
// the marker cannot be written; it then has no footer at all and reads as incomplete.
int mine_parser_abort_plog(void* v_parser_structs, const char* reason) {
    parser_config_t* cfg = parser_structs_from(v_parser_structs)->parser_config;
    if (!cfg->plog) return 0;
    const int marked = plog_write_abort_marker(cfg, reason);
    FILE* f = cfg->plog;
    cfg->plog = nullptr;
    const int closed = fclose(f);
    if (marked != 0) assert_c_fun(__FILE__, __LINE__, -2104, "Failed to write the abort marker to plog", "marked == 0");
    if (closed != 0)
        assert_c_fun(__FILE__, __LINE__, -9094, "Close plog", "!fclose(parser_structs->parser_config->plog)");
    return 0;
}
