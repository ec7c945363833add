// A bare FUSE file system for the side-by-side's references: it shows one
// local file, `big.bin`, read-only, and answers reads from that file by
// splice, the way our mounts answer reads of cached bytes. It keeps no cache,
// talks to no peer and checks nothing, so a `cat` through it is the most any
// FUSE file system can reach on this kernel with its default read-ahead.
// With --wide it asks for the read-ahead window and request size our mounts
// ask for (platform/pagecache/read_ahead.h), where this process may.
//
//   bare_fuse_file [--wide] <backing file> <mount point>   (runs until unmounted)
#define FUSE_USE_VERSION 34
#include <fuse3/fuse_lowlevel.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/pagecache/read_ahead.h"

namespace {

constexpr fuse_ino_t kFileIno = 2;
constexpr const char* kFileName = "big.bin";

int backing_fd = -1;
struct stat backing_stat {};
bool wide = false;
const char* mount_point = nullptr;

struct stat attributes_of(fuse_ino_t ino) {
    struct stat st {};
    st.st_ino = ino;
    if (ino == FUSE_ROOT_ID) {
        st.st_mode = S_IFDIR | 0555;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0444;
        st.st_nlink = 1;
        st.st_size = backing_stat.st_size;
    }
    return st;
}

void bare_init(void*, fuse_conn_info* conn) {
    conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
    if (!wide) return;
    if (const std::string why = orbisk::pagecache::askWideReadAhead(*conn, mount_point); !why.empty())
        std::fprintf(stderr, "the kernel's read-ahead stays: %s\n", why.c_str());
}

void bare_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (parent != FUSE_ROOT_ID || std::strcmp(name, kFileName) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = kFileIno;
    entry.attr = attributes_of(kFileIno);
    entry.attr_timeout = 60;
    entry.entry_timeout = 60;
    fuse_reply_entry(req, &entry);
}

void bare_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    if (ino != FUSE_ROOT_ID && ino != kFileIno) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const struct stat st = attributes_of(ino);
    fuse_reply_attr(req, &st, 60);
}

void bare_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (ino != kFileIno) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EACCES);
        return;
    }
    fuse_reply_open(req, fi);
}

void bare_read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info*) {
    fuse_bufvec bytes = FUSE_BUFVEC_INIT(size);
    bytes.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    bytes.buf[0].fd = backing_fd;
    bytes.buf[0].pos = offset;
    fuse_reply_data(req, &bytes, FUSE_BUF_SPLICE_MOVE);
}

void bare_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    char buffer[512];
    size_t used = 0;
    const char* names[] = {".", "..", kFileName};
    const fuse_ino_t inos[] = {FUSE_ROOT_ID, FUSE_ROOT_ID, kFileIno};
    for (off_t i = offset; i < 3; ++i) {
        const struct stat st = attributes_of(inos[i]);
        const size_t entry = fuse_add_direntry(req, buffer + used, sizeof buffer - used, names[i], &st, i + 1);
        if (entry > sizeof buffer - used || used + entry > size) break;
        used += entry;
    }
    fuse_reply_buf(req, buffer, used);
}

} // namespace

int main(int argc, char** argv) {
    wide = argc == 4 && std::strcmp(argv[1], "--wide") == 0;
    if (argc != 3 && !wide) {
        std::fprintf(stderr, "usage: %s [--wide] <backing file> <mount point>\n", argv[0]);
        return 2;
    }
    char* program = argv[0];
    argv += wide ? 1 : 0;
    mount_point = argv[2];
    backing_fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (backing_fd < 0 || ::fstat(backing_fd, &backing_stat) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    fuse_lowlevel_ops ops{};
    ops.init = bare_init;
    ops.lookup = bare_lookup;
    ops.getattr = bare_getattr;
    ops.open = bare_open;
    ops.read = bare_read;
    ops.readdir = bare_readdir;

    std::string max_read = orbisk::pagecache::maxReadOption();
    char* fuse_argv[] = {program, const_cast<char*>("-o"), const_cast<char*>("fsname=bare,ro"), max_read.data()};
    fuse_args args = FUSE_ARGS_INIT(wide ? 4 : 3, fuse_argv);
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    if (session == nullptr) return 1;
    int result = 1;
    if (fuse_session_mount(session, argv[2]) == 0) {
        fuse_loop_config config{};
        config.clone_fd = 0;
        config.max_idle_threads = 10;
        result = fuse_session_loop_mt(session, &config);
        fuse_session_unmount(session);
    }
    fuse_session_destroy(session);
    ::close(backing_fd);
    return result == 0 ? 0 : 1;
}
