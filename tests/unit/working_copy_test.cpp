// The file-operation layer over a real drive database and a scripted backend
// in virtual time: lookups (attribute forms, ":" in names, NFD), listings,
// folder creation and removal, renames (onto files and folders, with pending
// content, handles following), content (cached prefix, pending writes from
// truncation, flush errors) and extended attributes by namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cache/files_db.h"
#include "connections/cache_fd.h"
#include "connections/http_connection.h"
#include "core/logging.h"
#include "core/utils.h"
#include "engine/ruredevi.h"
#include "fakes/fake_connection.h"
#include "mount/working_copy.h"
#include "platform/clock/clock.h"
#include "support/test_support.h"

namespace {

using orbisk_test::FakeConnection;

// Bytes that differ from position to position, so a misplaced range shows.
std::string pattern(size_t count, unsigned seed) {
    std::string out(count, '\0');
    uint32_t x = seed;
    for (char& ch : out) ch = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    return out;
}

class WorkingCopyTest : public testing::Test {
protected:
    void SetUp() override {
        kvlog::configure_logging();
        root = dir.str() + "/";
        conn.set_option("type", "s3");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        db = std::make_unique<FilesDB>(dir.str(), std::wstring(), root, "/mnt", &conn,
                                       std::map<std::string, std::string>{{"id", "w1"}});
        wc = std::make_unique<WorkingCopy>(dir.str(), std::wstring(), db.get(),
                                           std::map<std::string, std::string>{{"id", "w1"}});
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        wc->set_connection(&conn);
    }
    void TearDown() override {
        wc.reset();
        db.reset();
    }

    // A synchronised remote item (path-based store: its id is its path).
    void remote(const std::string& path, int64_t size = 3, int isdir = 0) {
        RepoObject r;
        r.name = path.substr(path.rfind('/') + 1);
        r.id = path;
        r.parent_id = "0";
        r.size = size;
        r.mtime = 1000;
        r.isdir = isdir;
        r.permissions = isdir ? 0755 : 0644;
        db->put(path, r, true, "FILES");
    }
    // A remote file whose whole content is cached.
    void cached(const std::string& path, const std::string& content) {
        remote(path, static_cast<int64_t>(content.size()));
        RepoObject r = row(path);
        r.cache_file = "C" + std::to_string(std::hash<std::string>{}(path) % 1000000000ULL);
        r.cached_size = r.size;
        db->put(path, r, true, "FILES");
        std::ofstream(root + r.cache_file, std::ios::binary) << content;
    }
    // An item of `content` on the store whose row confirms only the first
    // `prefix` bytes of its cache file, which holds `on_disk`.
    void partly_cached(const std::string& path, const std::string& content, int64_t prefix,
                       const std::string& on_disk) {
        cached(path, content);
        RepoObject r = row(path);
        r.cached_size = prefix;
        db->put(path, r, true, "FILES");
        std::ofstream(root + r.cache_file, std::ios::binary | std::ios::trunc) << on_disk;
        conn.set_content(path, content);
    }
    RepoObject row(const std::string& path) { return db->get(path, "FILES").second; }
    bool has(const std::string& path) { return db->get(path, "FILES").first; }
    // Runs the write-back worker in virtual time until no change waits.
    bool drain() {
        db->start();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < limit) {
            clock.advance(std::chrono::milliseconds(500));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!db->pending_work()) return true;
        }
        return false;
    }
    // The place of the first call that begins with prefix in the backend's
    // log; the log's length when there is none.
    size_t call_index(const std::string& prefix) {
        const auto calls = conn.calls();
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].rfind(prefix, 0) == 0) return i;
        }
        return calls.size();
    }
    int stat_of(const std::string& path, struct stat* st) { return wc->getattr_(path.c_str(), st); }
    std::string read_all(const std::string& path) {
        struct fuse_file_info fi {};
        if (wc->open_(path.c_str(), &fi) != 0) return "<open failed>";
        std::string out;
        char buffer[4096];
        for (off_t offset = 0;;) {
            const int n = wc->read_(path.c_str(), buffer, sizeof buffer, offset, &fi);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
            offset += n;
        }
        wc->release_(path.c_str(), &fi);
        return out;
    }

    orbisk::VirtualClock clock;
    orbisk::ScopedClock scoped{clock};
    orbisk_test::TempDir dir;
    std::string root;
    FakeConnection conn;
    std::unique_ptr<FilesDB> db;
    std::unique_ptr<WorkingCopy> wc;
};

// ---------------------------------------------------------------- lookup

TEST_F(WorkingCopyTest, LookupsByForm) {
    remote("/a.txt");
    remote("/b:c.txt", 5);       // a remote name with ":"
    remote("/Photos", 0, 1);
    remote("/caf\xc3\xa9", 7);   // stored in NFC
    RepoObject local = row("/a.txt");
    local.id = "__vqtemp__0123456789";
    db->put("/new.txt", local, true, "FILES");
    RepoObject gone = row("/a.txt");
    gone.deleted = 1;
    db->put("/gone", gone, true, "FILES");

    struct Case {
        const char* path;
        int result;
        off_t size;
        mode_t type;
    };
    const Case cases[] = {
        {"/", 0, 0, S_IFDIR},
        {"/a.txt", 0, 3, S_IFREG},
        {"/b:c.txt", 0, 5, S_IFREG},                             // ":" is part of the name
        {"/a.txt:com.kestrune.objectID", 0, 6, S_IFREG},         // the id "/a.txt"
        {"/a.txt:com.kestrune.fileIconID", 0, 1, S_IFREG},
        {"/new.txt:com.kestrune.objectID", -ENOENT, 0, 0},       // temporary id
        {"/a.txt:other", -ENOENT, 0, 0},                          // not a name of the layer
        {"/Photos/com.kestrune.objectID", 0, 0, S_IFREG},        // child form
        {"/caf\xc3\xa9", 0, 7, S_IFREG},                        // as stored
        {"/cafe\xcc\x81", -ENOENT, 0, 0},                        // another spelling, another name
        {"/gone", -ENOENT, 0, 0},
        {"/missing", -ENOENT, 0, 0},
        {"/Photos/. ", 0, 0, S_IFDIR},                           // reload probe
    };
    for (const Case& c : cases) {
        struct stat st {};
        EXPECT_EQ(stat_of(c.path, &st), c.result) << c.path;
        if (c.result == 0) {
            EXPECT_EQ(st.st_size, c.size) << c.path;
            EXPECT_EQ(st.st_mode & S_IFMT, c.type) << c.path;
            EXPECT_EQ(st.st_uid, ::geteuid()) << c.path;
        }
    }
}

TEST_F(WorkingCopyTest, ListingGivesNamesAsStoredAndContinuesAtTheOffset) {
    for (int i = 0; i < 8; ++i) remote("/d" + std::to_string(i));
    remote("/caf\xc3\xa9");
    struct fuse_file_info fi {};
    ASSERT_EQ(wc->opendir_("/", &fi), 0);
    struct Sink {
        std::vector<std::string> names;
        size_t room = 5;
    } sink;
    auto filler = [](void* buf, const char* name, const struct stat* st, off_t, enum fuse_fill_dir_flags) -> int {
        auto* s = static_cast<Sink*>(buf);
        if (s->names.size() >= s->room) return 1;
        EXPECT_NE(st, nullptr);
        s->names.emplace_back(name);
        return 0;
    };
    ASSERT_EQ(wc->readdir_("/", &sink, filler, 0, &fi, FUSE_READDIR_PLUS), 0);
    ASSERT_EQ(sink.names.size(), 5u);
    sink.room = 100;
    ASSERT_EQ(wc->readdir_("/", &sink, filler, 5, &fi, FUSE_READDIR_PLUS), 0);
    EXPECT_EQ(sink.names.size(), 11u); // ".", "..", nine items
    EXPECT_EQ(sink.names[0], ".");
    EXPECT_NE(std::find(sink.names.begin(), sink.names.end(), "caf\xc3\xa9"), sink.names.end());
    EXPECT_EQ(wc->releasedir_("/", &fi), 0);
}

// An open folder's reads go on after the last name handed out: rows added
// or removed between reads neither repeat nor hide the others; a read at
// another offset (a seek) starts over and passes over that many entries.
TEST_F(WorkingCopyTest, ListingGoesOnAfterTheLastNameAndSeeksByOffset) {
    remote("/d", 0, 1);
    for (const char* name : {"a", "b", "c", "d", "e"}) remote(std::string("/d/") + name);
    struct Sink {
        std::vector<std::string> names;
        size_t room = 0;
    } sink;
    auto filler = [](void* buf, const char* name, const struct stat*, off_t, enum fuse_fill_dir_flags) -> int {
        auto* s = static_cast<Sink*>(buf);
        if (s->names.size() >= s->room) return 1;
        s->names.emplace_back(name);
        return 0;
    };
    const auto read = [&](struct fuse_file_info& fi, off_t offset, size_t room) {
        sink.names.clear();
        sink.room = room;
        EXPECT_EQ(wc->readdir_("/d", &sink, filler, offset, &fi, FUSE_READDIR_PLUS), 0);
        return sink.names;
    };
    using Names = std::vector<std::string>;
    struct fuse_file_info fi {};
    ASSERT_EQ(wc->opendir_("/d", &fi), 0);
    EXPECT_EQ(read(fi, 0, 4), (Names{".", "..", "a", "b"}));
    db->erase("/d/a", "FILES"); // before the place reached
    remote("/d/bb");            // after it
    db->erase("/d/c", "FILES");
    EXPECT_EQ(read(fi, 4, 99), (Names{"bb", "d", "e"}));
    EXPECT_EQ(read(fi, 7, 99), Names{}); // the end
    // Seeks: to the children's start, into them, back to the start.
    EXPECT_EQ(read(fi, 2, 2), (Names{"b", "bb"}));
    EXPECT_EQ(read(fi, 3, 99), (Names{"bb", "d", "e"}));
    EXPECT_EQ(read(fi, 1, 2), (Names{"..", "b"}));
    EXPECT_EQ(read(fi, 0, 99), (Names{".", "..", "b", "bb", "d", "e"}));
    EXPECT_EQ(wc->releasedir_("/d", &fi), 0);
    // A folder that is not there lists nothing, not even "." and "..".
    ASSERT_EQ(wc->opendir_("/nowhere", &fi), 0);
    EXPECT_EQ(wc->readdir_("/nowhere", &sink, filler, 0, &fi, FUSE_READDIR_PLUS), 0);
    sink.names.clear();
    sink.room = 99;
    EXPECT_EQ(wc->readdir_("/nowhere", &sink, filler, 0, &fi, FUSE_READDIR_PLUS), 0);
    EXPECT_EQ(sink.names, Names{});
    EXPECT_EQ(wc->releasedir_("/nowhere", &fi), 0);
}

// Each entry of a listing carries the attributes a lookup of it gives: the
// kind, the mode bits (kept, set here, or the usual ones), size and times.
TEST_F(WorkingCopyTest, ListingAttributesMatchLookups) {
    struct Item {
        const char* name;
        int64_t size;
        int isdir;
        int64_t permissions;
    };
    const Item items[] = {
        {"plain", 7, 0, 0},                                      // no mode: the usual 0644
        {"readonly", 9, 0, 0444},
        {"folder", 0, 1, 0},                                     // no mode: the usual 0755
        {"private", 0, 1, 0700},
        {"link", 4, 2, 0777},
        {"cleared", 5, 0, WorkingCopy::kModeSetHere},             // mode 0 set here stays 0
        {"owner-only", 11, 0, 0600},
        {"a name longer than the short string buffer.txt", 3000000000LL, 0, 0640},
    };
    remote("/d", 0, 1);
    for (const Item& item : items) {
        RepoObject r;
        r.name = item.name;
        r.id = std::string("/d/") + item.name;
        r.parent_id = "/d";
        r.size = item.size;
        r.mtime = 1234;
        r.isdir = item.isdir;
        r.permissions = item.permissions;
        db->put(r.id, r, true, "FILES");
    }
    struct Listed {
        std::map<std::string, struct stat> entries;
    } listed;
    auto filler = [](void* buf, const char* name, const struct stat* st, off_t, enum fuse_fill_dir_flags) -> int {
        static_cast<Listed*>(buf)->entries[name] = *st;
        return 0;
    };
    struct fuse_file_info fi {};
    ASSERT_EQ(wc->opendir_("/d", &fi), 0);
    ASSERT_EQ(wc->readdir_("/d", &listed, filler, 0, &fi, FUSE_READDIR_PLUS), 0);
    EXPECT_EQ(wc->releasedir_("/d", &fi), 0);
    EXPECT_EQ(listed.entries.size(), std::size(items) + 2); // and "." and ".."
    for (const Item& item : items) {
        SCOPED_TRACE(item.name);
        const auto at = listed.entries.find(item.name);
        ASSERT_NE(at, listed.entries.end());
        const struct stat& fromListing = at->second;
        struct stat fromLookup {};
        ASSERT_EQ(stat_of(std::string("/d/") + item.name, &fromLookup), 0);
        EXPECT_EQ(fromListing.st_mode, fromLookup.st_mode);
        EXPECT_EQ(fromListing.st_nlink, fromLookup.st_nlink);
        EXPECT_EQ(fromListing.st_size, item.size);
        EXPECT_EQ(fromListing.st_size, fromLookup.st_size);
        EXPECT_EQ(fromListing.st_blocks, fromLookup.st_blocks);
        EXPECT_EQ(fromListing.st_mtim.tv_sec, 1234);
        EXPECT_EQ(fromListing.st_atim.tv_sec, fromLookup.st_atim.tv_sec);
        EXPECT_EQ(fromListing.st_uid, ::geteuid());
    }
    const mode_t expected[] = {S_IFREG | 0644, S_IFREG | 0444, S_IFDIR | 0755, S_IFDIR | 0700,
                               S_IFLNK | 0777, S_IFREG,        S_IFREG | 0600, S_IFREG | 0640};
    for (size_t i = 0; i < std::size(items); ++i) {
        EXPECT_EQ(listed.entries[items[i].name].st_mode, expected[i]) << items[i].name;
    }
    EXPECT_EQ(listed.entries["folder"].st_nlink, 2u);
    EXPECT_EQ(listed.entries["plain"].st_nlink, 1u);
}

// ---------------------------------------------------------------- folders

TEST_F(WorkingCopyTest, FolderCreationAndRemoval) {
    remote("/top", 0, 1);
    EXPECT_EQ(wc->mkdir_("/top/new", 0755), 0);
    EXPECT_EQ(row("/top/new").operation, "write");
    EXPECT_EQ(wc->mkdir_("/top/new", 0755), -EEXIST);
    EXPECT_EQ(wc->mkdir_("/nowhere/x", 0755), -ENOENT);
    // A bucket at the top of a bucket store: the application is asked.
    EXPECT_EQ(wc->mkdir_("/New Folder", 0755), -EAGAIN);
    EXPECT_EQ(wc->mkdir_("/bucket", 0755), -EACCES);

    remote("/top/full", 0, 1);
    remote("/top/full/child");
    EXPECT_EQ(wc->rmdir_("/top/full"), -ENOTEMPTY);
    EXPECT_EQ(wc->rmdir_("/top/new"), 0); // never created remotely: gone at once
    EXPECT_FALSE(has("/top/new"));
    EXPECT_EQ(wc->rmdir_("/top/. "), 0);
    EXPECT_EQ(wc->rmdir_("/top/full/child"), -ENOTDIR);
}

TEST_F(WorkingCopyTest, LinksAndNonRegularNodesAreRefused) {
    remote("/a.txt");
    EXPECT_EQ(wc->symlink_("x", "/l"), -EPERM);
    EXPECT_EQ(wc->link_("/a.txt", "/hard"), -EPERM);
    EXPECT_FALSE(std::filesystem::exists("/l"));
    EXPECT_EQ(wc->mknod_("/fifo", S_IFIFO | 0644, 0), -EPERM);
    char buffer[64];
    EXPECT_EQ(wc->readlink_("/../../etc/passwd", buffer, sizeof buffer), -EINVAL);
}

// ---------------------------------------------------------------- removal of moved items

TEST_F(WorkingCopyTest, RemovingAMovedItemDeletesItsSourceOnTheStore) {
    struct Case {
        const char* name;
        bool folder;
    };
    for (const Case& c : {Case{"file", false}, Case{"folder", true}}) {
        remote("/src", 0, c.folder ? 1 : 0);
        ASSERT_EQ(wc->rename_("/src", "/dst"), 0) << c.name;
        EXPECT_EQ(row("/src").operation, "rename_src") << c.name;
        EXPECT_EQ(row("/dst").operation, FilesDB::move_from("/src")) << c.name;
        EXPECT_EQ(c.folder ? wc->rmdir_("/dst") : wc->unlink_("/dst"), 0) << c.name;
        EXPECT_FALSE(has("/dst")) << c.name;
        EXPECT_EQ(row("/src").operation, "unlink") << c.name;
        EXPECT_EQ(row("/src").deleted, 1) << c.name;
        db->erase("/src", "FILES");
    }
}

// ---------------------------------------------------------------- rename

TEST_F(WorkingCopyTest, RenameOfASynchronisedFileLeavesTheTwoRows) {
    cached("/a.txt", "abc");
    ASSERT_EQ(wc->rename_("/a.txt", "/b.txt"), 0);
    EXPECT_EQ(row("/a.txt").operation, "rename_src");
    EXPECT_EQ(row("/a.txt").deleted, 1);
    EXPECT_EQ(row("/a.txt").id, "/a.txt");
    EXPECT_EQ(row("/b.txt").operation, FilesDB::move_from("/a.txt"));
    EXPECT_EQ(row("/b.txt").name, "b.txt");
    EXPECT_EQ(row("/b.txt").id, "/a.txt");
    EXPECT_EQ(read_all("/b.txt"), "abc");
}

TEST_F(WorkingCopyTest, ContentChangedBeforeOrAfterAMoveStillReachesTheStore) {
    struct Case {
        const char* name;
        bool writeBefore;
    };
    for (const Case& c : {Case{"written, then moved", true}, Case{"moved, then written", false}}) {
        cached("/m.txt", "old");
        auto write = [&](const char* path) {
            struct fuse_file_info fi {};
            ASSERT_EQ(wc->open_(path, &fi), 0);
            ASSERT_EQ(wc->write_(path, "new", 3, 0, &fi), 3);
            ASSERT_EQ(wc->flush_(path, &fi), 0);
            ASSERT_EQ(wc->release_(path, &fi), 0);
        };
        if (c.writeBefore) write("/m.txt");
        ASSERT_EQ(wc->rename_("/m.txt", "/n.txt"), 0) << c.name;
        if (!c.writeBefore) write("/n.txt");
        EXPECT_EQ(row("/n.txt").operation, "write") << c.name;
        EXPECT_TRUE(isTempID(row("/n.txt").id)) << c.name;
        EXPECT_EQ(row("/m.txt").operation, "unlink") << c.name;
        EXPECT_EQ(read_all("/n.txt"), "new") << c.name;
        db->erase("/m.txt", "FILES");
        db->erase("/n.txt", "FILES");
    }
}

// Moves of items whose bytes were never read here reach the store as moves,
// in an order that keeps every object: a backup made by rename before the new
// file is written, a name taken by another moved item, a chain of moves, a
// move undone.
TEST_F(WorkingCopyTest, MovesOfItemsNeverReadReachTheStoreAsMoves) {
    auto create = [&](const char* path, const std::string& bytes) {
        struct fuse_file_info fi {};
        ASSERT_EQ(wc->create_(path, 0644, &fi), 0) << path;
        ASSERT_EQ(wc->write_(path, bytes.data(), bytes.size(), 0, &fi), static_cast<int>(bytes.size()));
        ASSERT_EQ(wc->release_(path, &fi), 0);
    };
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> moves;
        const char* created;                 // a file written after the moves, or nullptr
        std::vector<std::string> renames;    // the moves on the store, in this order
    };
    // In a folder: a bucket store makes no files at its top level.
    remote("/d", 0, 1);
    const std::vector<Case> cases = {
        {"backup by rename, then a new file", {{"/d/f", "/d/f~"}}, "/d/f", {"rename|/d/f|/d/f|/d|/d/f~|"}},
        {"a name taken by another moved item", {{"/d/x", "/d/x.bak"}, {"/d/y", "/d/x"}}, nullptr,
         {"rename|/d/x|/d/x|/d|/d/x.bak|", "rename|/d/y|/d/y|/d|/d/x|"}},
        {"a chain of moves", {{"/d/a", "/d/b"}, {"/d/b", "/d/c"}}, nullptr, {"rename|/d/a|/d/a|/d|/d/c|"}},
        {"moved back", {{"/d/m", "/d/n"}, {"/d/n", "/d/m"}}, nullptr, {}},
        {"names swapped through a third name", {{"/d/s", "/d/tmp"}, {"/d/t", "/d/s"}, {"/d/tmp", "/d/t"}}, nullptr,
         {"rename|/d/s|/d/s|/d|/d/s.orbisk-moving-", "rename|/d/t|/d/t|/d|/d/s|", "rename|/d/s.orbisk-moving-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<std::string> targets;
        for (const auto& [from, to] : c.moves) {
            if (targets.count(from) == 0) remote(from, 2);
            targets.insert(to);
        }
        conn.clear_calls();
        for (const auto& [from, to] : c.moves) ASSERT_EQ(wc->rename_(from, to), 0) << from;
        if (c.created != nullptr) create(c.created, "v2");
        ASSERT_TRUE(drain());
        size_t previous = 0;
        for (const std::string& rename : c.renames) {
            const size_t at = call_index(rename);
            EXPECT_LT(at, conn.calls().size()) << rename;
            EXPECT_TRUE(previous == 0 || at > previous) << rename;
            previous = at;
        }
        EXPECT_EQ(conn.count("rename"), c.renames.size());
        if (c.created != nullptr) {
            EXPECT_EQ(conn.uploaded(c.created), "v2");
            EXPECT_GT(call_index(std::string("upload|") + c.created), previous);
            EXPECT_EQ(conn.count("upload"), 1u);
        } else {
            EXPECT_EQ(conn.count("upload"), 0u);
        }
        for (const auto& [from, to] : c.moves) {
            if (has(to)) {
                EXPECT_EQ(row(to).operation, "") << to;
            }
        }
        for (const auto& [path, stored] : db->files_map) EXPECT_EQ(path.str().find(".orbisk-moving-"), std::string::npos);
        db->stop_worker();
    }
}

// A drive marked offline by one failed connection still reads: the read
// tries the store, and its answer brings the drive back online.
TEST_F(WorkingCopyTest, ADriveMarkedOfflineStillReadsFromTheStore) {
    remote("/off.bin", 5);
    conn.set_content("/off.bin", "bytes");
    kvfs_online.store(0);
    EXPECT_EQ(read_all("/off.bin"), "bytes");
    EXPECT_EQ(kvfs_online.load(), 1);
    kvfs_online.store(1);
}

TEST_F(WorkingCopyTest, RenameRefusals) {
    remote("/dir", 0, 1);
    remote("/full", 0, 1);
    remote("/full/x");
    remote("/file");
    remote("/locked");
    RepoObject locked = row("/locked");
    locked.permissions = 0700;
    db->put("/locked", locked, true, "FILES");
    struct Case {
        const char* from;
        const char* to;
        int result;
    };
    const Case cases[] = {
        {"/dir", "/full", -ENOTEMPTY},   // the rows below /full stay
        {"/dir", "/file", -ENOTDIR},
        {"/file", "/dir", -EISDIR},
        {"/dir", "/dir/inside", -EINVAL},
        {"/locked", "/elsewhere", -EPERM},
        {"/missing", "/x", -ENOENT},
        {"/file", "/nowhere/x", -ENOENT},
    };
    for (const Case& c : cases) EXPECT_EQ(wc->rename_(c.from, c.to), c.result) << c.from << " -> " << c.to;
    EXPECT_TRUE(has("/full/x"));
    EXPECT_EQ(row("/file").operation, "");
}

TEST_F(WorkingCopyTest, OpenHandlesFollowRenamesAndKeepTheirOwnNumbers) {
    cached("/h.txt", "hello");
    struct fuse_file_info fi {};
    ASSERT_EQ(wc->open_("/h.txt", &fi), 0);
    EXPECT_GE(fi.fh, 1000u); // not a descriptor number
    ASSERT_EQ(wc->rename_("/h.txt", "/moved.txt"), 0);
    EXPECT_EQ(wc->handle_path(fi.fh), "/moved.txt");
    ASSERT_EQ(wc->write_("/h.txt", "J", 1, 0, &fi), 1);
    EXPECT_EQ(row("/moved.txt").operation, "write");
    EXPECT_EQ(wc->release_("/h.txt", &fi), 0);
    EXPECT_EQ(db->cache_fd_from_path("/moved.txt"), nullptr);
    EXPECT_EQ(wc->open_handles(), 0u);
    EXPECT_EQ(read_all("/moved.txt"), "Jello");
}

// ---------------------------------------------------------------- content

TEST_F(WorkingCopyTest, WritesChangeTheRowAndReachTheDatabaseAtFlush) {
    cached("/w.bin", std::string(50, 'a'));
    struct fuse_file_info fi {};
    ASSERT_EQ(wc->open_("/w.bin", &fi), 0);
    ASSERT_EQ(wc->write_("/w.bin", "0123456789", 10, 100, &fi), 10);
    EXPECT_EQ(row("/w.bin").size, 110);
    EXPECT_EQ(row("/w.bin").cached_size, 110);
    EXPECT_EQ(row("/w.bin").operation, "write");
    EXPECT_EQ(db->get_single_entry("/w.bin", "FILES").second.operation, "");
    ASSERT_EQ(wc->flush_("/w.bin", &fi), 0);
    EXPECT_EQ(db->get_single_entry("/w.bin", "FILES").second.operation, "write");
    EXPECT_EQ(wc->release_("/w.bin", &fi), 0);
}

// fsync sends the file's pending change at once, without its settle time,
// and answers for it: 0 once the store holds the bytes (the row clean);
// EIO when the store refused them, the change staying local.
TEST_F(WorkingCopyTest, FsyncStoresThePendingChangeOrFails) {
    struct Case {
        const char* path;
        std::optional<ConnectionResultErrorCode> refusal;
        int result;
        const char* operation_after;
    };
    const Case cases[] = {
        {"/stored.bin", std::nullopt, 0, ""},
        {"/forbidden.bin", kResultForbidden, -EIO, "write_error"},
        {"/refused.bin", kResultGenericError, -EIO, "write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.refusal) conn.refuse_upload(c.path, *c.refusal);
        cached(c.path, "old");
        struct fuse_file_info fi {};
        ASSERT_EQ(wc->open_(c.path, &fi), 0);
        ASSERT_EQ(wc->write_(c.path, "new bytes", 9, 0, &fi), 9);
        EXPECT_EQ(wc->fsync_(c.path, 0, &fi), c.result);
        EXPECT_EQ(conn.uploaded(c.path), c.refusal ? "" : "new bytes");
        EXPECT_EQ(row(c.path).operation, c.operation_after);
        // A refusal ends the call: no round of the queue's ten attempts.
        EXPECT_LE(conn.count(std::string("upload|") + c.path), 3u);
        EXPECT_EQ(wc->release_(c.path, &fi), 0);
        EXPECT_EQ(read_all(c.path), "new bytes");
    }
    // Nothing pending: fsync of a clean file sends nothing.
    struct fuse_file_info fi {};
    ASSERT_EQ(wc->open_("/stored.bin", &fi), 0);
    conn.clear_calls();
    EXPECT_EQ(wc->fsync_("/stored.bin", 0, &fi), 0);
    EXPECT_EQ(conn.count("upload|/stored.bin"), 0u);
    EXPECT_EQ(wc->release_("/stored.bin", &fi), 0);
}

TEST_F(WorkingCopyTest, StreamedWritesAlsoFillTheCacheFileAndAGapAbandonsTheStream) {
    cached("/s.bin", "");
    struct fuse_file_info fi {};
    ASSERT_EQ(wc->open_("/s.bin", &fi), 0);
    auto c = db->cache_fd_from_path("/s.bin");
    ASSERT_TRUE(c);
    c->initiate_streaming(); // as the queue does for a large file still being written
    ASSERT_EQ(wc->write_("/s.bin", "abcd", 4, 0, &fi), 4);
    EXPECT_EQ(c->stream_buffer_bytes_avail(), 4);
    EXPECT_EQ(c->is_error(), 0);
    // Out of order: the stream cannot follow, the cache file does.
    ASSERT_EQ(wc->write_("/s.bin", "XY", 2, 10, &fi), 2);
    EXPECT_NE(c->is_error(), 0);
    EXPECT_EQ(c->stream_buffer_bytes_avail(), 4);
    EXPECT_EQ(row("/s.bin").cached_size, 12);
    ASSERT_EQ(wc->flush_("/s.bin", &fi), 0);
    ASSERT_EQ(wc->release_("/s.bin", &fi), 0);
    const std::string bytes = orbisk_test::read_file(root + row("/s.bin").cache_file);
    EXPECT_EQ(bytes, std::string("abcd") + std::string(6, '\0') + "XY");
}

TEST_F(WorkingCopyTest, TruncationIsAPendingWrite) {
    struct Case {
        const char* name;
        int64_t remoteSize;
        std::string cachedContent; // "" with cachedSize < 0: no cache file
        bool hasCache;
        off_t length;
        int result;
        int64_t sizeAfter;
        const char* operation;
    };
    const Case cases[] = {
        {"uncached file cut to 0", 1000, "", false, 0, 0, 0, "write"},
        {"cached file cut", 10, "0123456789", true, 4, 0, 4, "write"},
        {"grown past the cached prefix", 1000, std::string(400, 'x'), true, 700, -EIO, 1000, ""},
        {"same size: nothing changes", 10, "0123456789", true, 10, 0, 10, ""},
    };
    for (const Case& c : cases) {
        if (c.hasCache) {
            cached("/t", c.cachedContent);
            RepoObject r = row("/t");
            r.size = c.remoteSize;
            db->put("/t", r, true, "FILES");
        } else {
            remote("/t", c.remoteSize);
        }
        EXPECT_EQ(wc->truncate_("/t", c.length), c.result) << c.name;
        EXPECT_EQ(row("/t").size, c.sizeAfter) << c.name;
        EXPECT_EQ(row("/t").operation, c.operation) << c.name;
        if (c.result == 0 && std::string(c.operation) == "write") {
            EXPECT_GT(row("/t").dirty, 0) << c.name;
            EXPECT_EQ(db->get_single_entry("/t", "FILES").second.size, c.sizeAfter) << c.name;
        }
        db->erase("/t", "FILES");
    }
    // A name with ":" is an item, not an attribute path.
    cached("/x:y", "abc");
    EXPECT_EQ(wc->truncate_("/x:y", 1), 0);
    EXPECT_EQ(row("/x:y").size, 1);
}

// Content changes of items whose bytes are not all here: an open with
// O_TRUNC cuts the file; a write or a truncation first brings the bytes it
// does not overwrite (in the filler's large pieces), so that the item sent
// to the store is whole.
TEST_F(WorkingCopyTest, ChangesToItemsNotCachedKeepTheirOtherBytes) {
    const std::string content = pattern(300'000, 5);
    const std::string block(3'000, 'W');
    const auto with = [&](size_t at, const std::string& piece) {
        std::string out = content;
        if (out.size() < at + piece.size()) out.resize(at + piece.size(), '\0');
        return out.replace(at, piece.size(), piece);
    };
    const auto resized = [&](size_t size) {
        std::string out = content;
        out.resize(size, '\0');
        return out;
    };
    struct Case {
        const char* name;
        int64_t prefix; // bytes cached before
        int flags;      // open flags
        size_t at;      // write at, or -1 with truncate_to
        std::string data;
        off_t truncate_to; // -1: no truncation
        std::string after;
        size_t most_downloads;
    };
    const Case cases[] = {
        {"append", 0, O_WRONLY | O_APPEND, content.size(), "x\n", -1, content + "x\n", 1},
        {"write into the middle", 0, O_RDWR, 100'000, block, -1, with(100'000, block), 1},
        {"write past the cached prefix", 100'000, O_RDWR, 200'000, block, -1, with(200'000, block), 1},
        {"pwrite near the start", 0, O_WRONLY, 50, "PW", -1, with(50, "PW"), 1},
        {"write past the end", 0, O_WRONLY, 400'000, "end", -1, with(400'000, "end"), 1},
        {"a write over everything missing", 100'000, O_WRONLY, 0, pattern(300'000, 6), -1, pattern(300'000, 6), 0},
        {"open with O_TRUNC, then write", 0, O_WRONLY | O_TRUNC, 0, "short", -1, "short", 0},
        {"O_TRUNC of a cached file", 300'000, O_WRONLY | O_TRUNC, 0, "", -1, "", 0},
        {"truncate smaller", 0, O_RDONLY, 0, "", 1'000, content.substr(0, 1'000), 1},
        {"truncate larger", 0, O_RDONLY, 0, "", 310'000, resized(310'000), 1},
        {"truncate larger, partly cached", 100'000, O_RDONLY, 0, "", 310'000, resized(310'000), 1},
        {"truncate to 0", 0, O_RDONLY, 0, "", 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        partly_cached("/c.bin", content, c.prefix, content.substr(0, static_cast<size_t>(c.prefix)));
        conn.clear_calls();
        if (c.truncate_to >= 0) {
            ASSERT_EQ(wc->truncate_("/c.bin", c.truncate_to), 0);
        } else {
            struct fuse_file_info fi {};
            fi.flags = c.flags;
            ASSERT_EQ(wc->open_("/c.bin", &fi), 0);
            if (!c.data.empty()) {
                ASSERT_EQ(wc->write_("/c.bin", c.data.data(), c.data.size(), static_cast<off_t>(c.at), &fi),
                          static_cast<int>(c.data.size()));
            }
            ASSERT_EQ(wc->flush_("/c.bin", &fi), 0);
            ASSERT_EQ(wc->release_("/c.bin", &fi), 0);
        }
        EXPECT_LE(conn.count("download"), c.most_downloads);
        const RepoObject r = db->get_single_entry("/c.bin", "FILES").second;
        EXPECT_EQ(r.operation, "write");
        EXPECT_EQ(r.size, static_cast<int64_t>(c.after.size()));
        EXPECT_EQ(r.cached_size, r.size);
        // The cache file alone holds what is uploaded.
        EXPECT_TRUE(orbisk_test::read_file(root + r.cache_file) == c.after);
        EXPECT_TRUE(read_all("/c.bin") == c.after);
        db->erase("/c.bin", "FILES");
    }
}

// A write whose untouched bytes cannot be fetched fails and marks nothing.
TEST_F(WorkingCopyTest, AWriteFailsWhenTheRestCannotBeFetched) {
    const std::string content = pattern(50'000, 7);
    partly_cached("/f.bin", content, 0, "");
    conn.set_default("download", ConnectionResultError(kResultNotFound));
    struct fuse_file_info fi {};
    ASSERT_EQ(wc->open_("/f.bin", &fi), 0);
    EXPECT_EQ(wc->write_("/f.bin", "x\n", 2, 50'000, &fi), -EIO);
    EXPECT_EQ(wc->truncate_("/f.bin", 10), -EIO);
    ASSERT_EQ(wc->release_("/f.bin", &fi), 0);
    const RepoObject r = row("/f.bin");
    EXPECT_EQ(r.operation, "");
    EXPECT_EQ(r.dirty, 0);
    EXPECT_EQ(r.size, 50'000);
}

TEST_F(WorkingCopyTest, ReadsKeepTheLargerCachedPrefix) {
    const std::string content(20'000, 'r');
    remote("/big.bin", static_cast<int64_t>(content.size()));
    conn.set_content("/big.bin", content);
    struct fuse_file_info fi {};
    ASSERT_EQ(wc->open_("/big.bin", &fi), 0);
    char buffer[8192];
    // The first read fetches ahead: the small file is cached whole.
    ASSERT_EQ(wc->read_("/big.bin", buffer, 8192, 0, &fi), 8192);
    EXPECT_EQ(row("/big.bin").cached_size, 20'000);
    // A read inside the cached prefix must not shrink it.
    ASSERT_EQ(wc->read_("/big.bin", buffer, 100, 0, &fi), 100);
    EXPECT_EQ(row("/big.bin").cached_size, 20'000);
    EXPECT_EQ(conn.count("download"), 1u);
    // A read past the end answers nothing.
    EXPECT_EQ(wc->read_("/big.bin", buffer, 100, 30'000, &fi), 0);
    EXPECT_EQ(wc->release_("/big.bin", &fi), 0);
    EXPECT_EQ(read_all("/big.bin"), content);
}

// Sequential reads of the kernel's size (128 KiB) have the filler download
// large pieces adjoining the prefix, a bounded way ahead of the reads (as far
// again as they came, 16 MiB at least), instead of one range per read; a
// read far past the prefix is answered from its own range and caches nothing.
TEST_F(WorkingCopyTest, SequentialReadsFetchAheadAndFarReadsStayUncached) {
    const int64_t total = 64 << 20;
    const std::string content = pattern(static_cast<size_t>(total), 5);
    remote("/seq.bin", total);
    conn.set_content("/seq.bin", content);
    struct fuse_file_info fi {};
    ASSERT_EQ(wc->open_("/seq.bin", &fi), 0);
    std::vector<char> buffer(128 << 10);
    const auto read_at = [&](int64_t offset) {
        const int n = wc->read_("/seq.bin", buffer.data(), buffer.size(), offset, &fi);
        if (n < 0) return std::string("<error>");
        return std::string(buffer.data(), static_cast<size_t>(n));
    };
    // Far past the prefix (more than the fetch window): its own range only.
    const int64_t far = total - (1 << 20);
    EXPECT_EQ(read_at(far), content.substr(static_cast<size_t>(far), buffer.size()));
    EXPECT_EQ(row("/seq.bin").cached_size, 0);
    EXPECT_EQ(conn.count("download"), 1u);

    conn.clear_calls();
    std::string got;
    for (int64_t offset = 0; offset < (16 << 20); offset += static_cast<int64_t>(buffer.size())) got += read_at(offset);
    EXPECT_TRUE(got == content.substr(0, got.size()) && got.size() == (16u << 20)) << "bytes differ";
    // A read a little ahead of the prefix (read-ahead out of order) and one
    // behind it.
    EXPECT_EQ(read_at(17 << 20), content.substr(17u << 20, buffer.size()));
    EXPECT_EQ(read_at(1 << 20), content.substr(1u << 20, buffer.size()));
    // The release stops the filler: what it fetched is final now. 129 reads
    // took pieces of 1 MiB (the transport's blocks), and the filler stayed
    // within as far again as the furthest read (and a piece) instead of
    // fetching the whole file.
    EXPECT_EQ(wc->release_("/seq.bin", &fi), 0);
    const int64_t prefix = row("/seq.bin").cached_size;
    const int64_t furthest = (17 << 20) + (128 << 10);
    EXPECT_GE(prefix, furthest);
    EXPECT_LE(prefix, 2 * furthest + (1 << 20));
    EXPECT_LE(conn.count("download"), static_cast<size_t>(prefix / (1 << 20) + 1));
    EXPECT_EQ(read_all("/seq.bin"), content);
}

// The filler's lead grows with the reads: after sequential reads up to `end`
// it brings the prefix to `lead` (16 MiB ahead at least, else as far again as
// the reads came, at most to the file's end) without a reader waiting, and
// not a piece further.
TEST_F(WorkingCopyTest, TheFillersLeadGrowsWithTheReads) {
    const int64_t total = 64 << 20;
    const std::string content = pattern(static_cast<size_t>(total), 8);
    remote("/lead.bin", total);
    conn.set_content("/lead.bin", content);
    struct fuse_file_info fi {};
    ASSERT_EQ(wc->open_("/lead.bin", &fi), 0);
    std::vector<char> buffer(128 << 10);
    // The prefix once it holds at least `want` bytes, or as it is after 20 s.
    const auto prefix_reaching = [&](int64_t want) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int64_t prefix = row("/lead.bin").cached_size;
        while (prefix < want && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            prefix = row("/lead.bin").cached_size;
        }
        return prefix;
    };
    struct Stage {
        int64_t end;
        int64_t lead;
    };
    const Stage stages[] = {
        {4 << 20, 20 << 20},  // the least lead
        {24 << 20, 48 << 20}, // as far again as the reads came
        {40 << 20, total},    // up to the end of the file
    };
    int64_t offset = 0;
    for (const Stage& stage : stages) {
        bool same = true;
        for (; offset < stage.end; offset += static_cast<int64_t>(buffer.size())) {
            const int n = wc->read_("/lead.bin", buffer.data(), buffer.size(), offset, &fi);
            same = same && n == static_cast<int>(buffer.size()) &&
                   std::memcmp(buffer.data(), content.data() + offset, buffer.size()) == 0;
        }
        EXPECT_TRUE(same) << "bytes differ before " << stage.end;
        const int64_t prefix = prefix_reaching(stage.lead);
        EXPECT_GE(prefix, stage.lead) << "reads up to " << stage.end;
        EXPECT_LE(prefix, std::min(total, stage.lead + (1 << 20))) << "reads up to " << stage.end;
    }
    EXPECT_EQ(wc->release_("/lead.bin", &fi), 0);
    EXPECT_EQ(read_all("/lead.bin"), content);
}

// The filler writes a piece into the cache file in parts and, while a reader
// waits, moves the prefix on after each: the reader of the first bytes goes
// on after the first part, and parts written before the cache disk filled up
// stay cached.
TEST_F(WorkingCopyTest, APiecesWrittenPartsCountBeforeTheRest) {
    const std::string content = pattern(3 << 20, 6);
    remote("/parts.bin", static_cast<int64_t>(content.size()));
    conn.set_content("/parts.bin", content);
    struct fuse_file_info fi {};
    ASSERT_EQ(wc->open_("/parts.bin", &fi), 0);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit small = before;
    small.rlim_cur = 256 << 10; // room for the first part of the first piece only
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<char> buffer(128 << 10);
    const int n = wc->read_("/parts.bin", buffer.data(), buffer.size(), 0, &fi);
    // The release ends the filler, whose next write failed.
    EXPECT_EQ(wc->release_("/parts.bin", &fi), 0);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ASSERT_EQ(n, static_cast<int>(buffer.size()));
    EXPECT_TRUE(std::string(buffer.data(), buffer.size()) == content.substr(0, buffer.size())) << "bytes differ";
    // Answered from the part in the cache file, without a download of its own.
    EXPECT_EQ(row("/parts.bin").cached_size, 256 << 10);
    EXPECT_EQ(conn.count("download"), 1u);
    // The next filler goes on from the part's end.
    EXPECT_TRUE(read_all("/parts.bin") == content) << "bytes differ";
    EXPECT_EQ(row("/parts.bin").cached_size, static_cast<int64_t>(content.size()));
}

// Where the store reads ranges, a file's first piece comes by a ranged read
// of its own whose bytes go into the cache file as they arrive: a reader of
// the first bytes is answered from the cache file while that read still
// runs. The streamed download takes over at the next piece; a file within
// one piece needs nothing else.
TEST_F(WorkingCopyTest, TheFirstPieceIsStoredAsItsRangedReadArrives) {
    struct Case {
        const char* name;
        size_t size;
        std::vector<std::string> later; // the backend's reads after the ranged one, in order
    };
    const std::vector<Case> cases = {
        {"within one piece", 300'000, {}},
        {"three pieces", 3u << 20, {"download|/first.bin|/first.bin|1048576|", "download|/first.bin|/first.bin|2097152|"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = pattern(c.size, 7);
        remote("/first.bin", static_cast<int64_t>(c.size));
        conn.set_content("/first.bin", content);
        conn.clear_calls();
        // The ranged read has handed all its bytes and waits to end (for a
        // while only: a reader that waited for its end fails below).
        std::promise<void> ending;
        std::shared_future<void> ends = ending.get_future().share();
        auto ended = std::make_shared<std::atomic<bool>>(false);
        conn.set_ranged([ends, ended](off_t, off_t, const std::atomic<bool>*, std::string*) {
            ends.wait_for(std::chrono::seconds(10));
            *ended = true;
            return ConnectionResultSuccess();
        });
        struct fuse_file_info fi {};
        ASSERT_EQ(wc->open_("/first.bin", &fi), 0);
        std::vector<char> buffer(128 << 10);
        const int n = wc->read_("/first.bin", buffer.data(), buffer.size(), 0, &fi);
        ASSERT_EQ(n, static_cast<int>(buffer.size()));
        EXPECT_TRUE(std::string(buffer.data(), buffer.size()) == content.substr(0, buffer.size())) << "bytes differ";
        EXPECT_FALSE(ended->load()) << "the reader waited for the whole ranged read";
        EXPECT_GE(row("/first.bin").cached_size, static_cast<int64_t>(buffer.size()));
        EXPECT_EQ(conn.count("download"), 0u);
        ending.set_value();
        EXPECT_TRUE(read_all("/first.bin") == content) << "bytes differ";
        EXPECT_EQ(wc->release_("/first.bin", &fi), 0);
        EXPECT_EQ(row("/first.bin").cached_size, static_cast<int64_t>(c.size));
        std::vector<std::string> reads;
        for (const std::string& call : conn.calls()) {
            if (call.rfind("download|", 0) == 0 || call.rfind("read_range", 0) == 0) reads.push_back(call);
        }
        ASSERT_EQ(reads.size(), c.later.size() + 1);
        EXPECT_EQ(reads[0], "read_range_to|/first.bin|/first.bin|0|" + std::to_string(std::min<size_t>(c.size, 1u << 20)));
        for (size_t i = 0; i < c.later.size(); ++i) EXPECT_EQ(reads[i + 1].rfind(c.later[i], 0), 0u) << reads[i + 1];
        db->erase("/first.bin", "FILES");
    }
}

// A ranged read of the first piece that fails leaves what it stored; the
// streamed download goes on from there and decides a missing item or a
// refusal as before.
TEST_F(WorkingCopyTest, AFailedRangedFirstPieceGoesOnWithTheStream) {
    struct Case {
        const char* name;
        bool has_content;
        ConnectionResultErrorCode ranged; // how the ranged read ends
        std::vector<ConnectionResultErrorCode> streamed; // then the downloads
        int expect;                                      // the first read: bytes, or -errno
    };
    const std::vector<Case> cases = {
        {"broken off after its bytes", true, kResultGenericError, {}, 128 << 10},
        {"missing", false, kResultNotFound, {kResultNotFound}, -EIO},
        {"forbidden", false, kResultForbidden, {kResultForbidden}, -EPERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = pattern(3u << 20, 8);
        remote("/fail.bin", static_cast<int64_t>(content.size()));
        conn.set_content("/fail.bin", c.has_content ? content : std::string());
        conn.clear_calls();
        const ConnectionResultErrorCode code = c.ranged;
        conn.set_ranged([code](off_t, off_t, const std::atomic<bool>*, std::string*) { return ConnectionResultError(code); });
        for (ConnectionResultErrorCode failure : c.streamed) conn.script("download", ConnectionResultError(failure));
        struct fuse_file_info fi {};
        ASSERT_EQ(wc->open_("/fail.bin", &fi), 0);
        std::vector<char> buffer(128 << 10);
        const int n = wc->read_("/fail.bin", buffer.data(), buffer.size(), 0, &fi);
        EXPECT_EQ(n, c.expect);
        if (c.expect > 0) {
            EXPECT_TRUE(std::string(buffer.data(), buffer.size()) == content.substr(0, buffer.size())) << "bytes differ";
            EXPECT_TRUE(read_all("/fail.bin") == content) << "bytes differ";
        }
        EXPECT_EQ(wc->release_("/fail.bin", &fi), 0);
        EXPECT_EQ(conn.count("read_range_to"), 1u);
        // The stream starts where the stored bytes end: past those the
        // reader took (at most the whole first piece, when the filler stored
        // it all before the release), none when the read handed nothing.
        const auto calls = conn.calls();
        const auto firstDownload = std::find_if(calls.begin(), calls.end(),
                                                [](const std::string& call) { return call.rfind("download|", 0) == 0; });
        ASSERT_NE(firstDownload, calls.end());
        std::vector<std::string> fields;
        std::stringstream parts(*firstDownload);
        for (std::string f; std::getline(parts, f, '|');) fields.push_back(f);
        ASSERT_GE(fields.size(), 4u);
        const int64_t from = std::stoll(fields[3]);
        if (c.expect > 0) {
            EXPECT_TRUE(from >= (128 << 10) && from <= (1 << 20)) << *firstDownload;
        } else {
            EXPECT_EQ(from, 0) << *firstDownload;
        }
        db->erase("/fail.bin", "FILES");
    }
}

// A cache file longer than the row's prefix is being filled (or was, when
// the engine stopped): the prefix stays valid for reads, and the filler
// writes over the bytes past it.
TEST_F(WorkingCopyTest, ACacheFileLongerThanItsPrefixKeepsThePrefix) {
    const std::string content = pattern(300'000, 3);
    // Past the prefix the file holds bytes that were never confirmed.
    partly_cached("/long.bin", content, 100'000, content.substr(0, 100'000) + std::string(150'000, '?'));
    struct fuse_file_info fi {};
    ASSERT_EQ(wc->open_("/long.bin", &fi), 0);
    char buffer[4096];
    ASSERT_EQ(wc->read_("/long.bin", buffer, sizeof buffer, 50'000, &fi), 4096);
    EXPECT_EQ(std::string(buffer, 4096), content.substr(50'000, 4096));
    EXPECT_EQ(wc->release_("/long.bin", &fi), 0);
    // The read came from the prefix. The filler may have begun on the rest
    // before the release stopped it, but never from a prefix taken as empty.
    for (const std::string& call : conn.calls()) {
        if (call.rfind("download|", 0) != 0) continue;
        std::vector<std::string> fields;
        std::stringstream parts(call);
        for (std::string f; std::getline(parts, f, '|');) fields.push_back(f);
        ASSERT_GE(fields.size(), 4u) << call;
        EXPECT_GE(std::stoll(fields[3]), 100'000) << call;
    }
    EXPECT_EQ(read_all("/long.bin"), content);
    EXPECT_EQ(row("/long.bin").cached_size, 300'000);
}

// A store slow to answer or a transfer ended by another reader fails a
// download for a while: the read tries again. Refusals and missing items
// answer at once.
TEST_F(WorkingCopyTest, ReadsTryAgainAfterPassingDownloadFailures) {
    struct Case {
        const char* name;
        std::vector<ConnectionResultErrorCode> failures;
        int expect; // bytes, or -errno
        size_t downloads;
    };
    const std::vector<Case> cases = {
        {"two slow answers", {kResultGenericError, kResultGenericError}, 100, 3},
        {"forbidden", {kResultForbidden}, -EPERM, 1},
        {"missing", {kResultNotFound}, -EIO, 1},
        {"failing every time", std::vector<ConnectionResultErrorCode>(12, kResultGenericError), -EIO, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remote("/r.bin", 100);
        conn.set_content("/r.bin", std::string(100, 'x'));
        conn.clear_calls();
        for (ConnectionResultErrorCode code : c.failures) conn.script("download", ConnectionResultError(code));
        struct fuse_file_info fi {};
        ASSERT_EQ(wc->open_("/r.bin", &fi), 0);
        char buffer[100];
        EXPECT_EQ(wc->read_("/r.bin", buffer, sizeof buffer, 0, &fi), c.expect);
        EXPECT_EQ(conn.count("download"), c.downloads);
        EXPECT_EQ(row("/r.bin").cached_size, c.expect > 0 ? 100 : 0);
        wc->release_("/r.bin", &fi);
        db->erase("/r.bin", "FILES");
    }
}

// Two readers of one uncached file at once: one download serves both.
TEST_F(WorkingCopyTest, TwoReadersAtOnceShareOneFetch) {
    const std::string content = pattern(300'000, 9);
    remote("/two.bin", static_cast<int64_t>(content.size()));
    conn.set_content("/two.bin", content);
    struct fuse_file_info first {};
    struct fuse_file_info second {};
    ASSERT_EQ(wc->open_("/two.bin", &first), 0);
    ASSERT_EQ(wc->open_("/two.bin", &second), 0);
    conn.hold("download");
    std::string a(131'072, '\0');
    std::string b(131'072, '\0');
    int na = 0;
    int nb = 0;
    std::thread ta([&] { na = wc->read_("/two.bin", a.data(), a.size(), 0, &first); });
    ASSERT_TRUE(conn.wait_held("download", std::chrono::seconds(10)));
    std::thread tb([&] { nb = wc->read_("/two.bin", b.data(), b.size(), 131'072, &second); });
    conn.release("download");
    ta.join();
    tb.join();
    EXPECT_EQ(na, 131'072);
    EXPECT_EQ(nb, 131'072);
    EXPECT_EQ(a, content.substr(0, a.size()));
    EXPECT_EQ(b, content.substr(131'072, b.size()));
    EXPECT_EQ(conn.count("download"), 1u);
    EXPECT_EQ(wc->release_("/two.bin", &first), 0);
    EXPECT_EQ(wc->release_("/two.bin", &second), 0);
    EXPECT_EQ(read_all("/two.bin"), content);
}

// Bytes downloaded while the file was written are stale: the write stays.
// (The write covers every byte not here yet, so it fetches nothing first.)
TEST_F(WorkingCopyTest, AWriteDuringAFetchIsNotOverwritten) {
    const std::string content(50'000, 'o');
    const std::string written(content.size(), 'N');
    remote("/w.bin", static_cast<int64_t>(content.size()));
    conn.set_content("/w.bin", content);
    struct fuse_file_info reader {};
    struct fuse_file_info writer {};
    ASSERT_EQ(wc->open_("/w.bin", &reader), 0);
    ASSERT_EQ(wc->open_("/w.bin", &writer), 0);
    conn.hold("download");
    std::string got(100, '\0');
    int n = 0;
    std::thread t([&] { n = wc->read_("/w.bin", got.data(), got.size(), 0, &reader); });
    ASSERT_TRUE(conn.wait_held("download", std::chrono::seconds(10)));
    // The write lands in the (still empty) cache file.
    ASSERT_EQ(wc->write_("/w.bin", written.data(), written.size(), 0, &writer), static_cast<int>(written.size()));
    conn.release("download");
    t.join();
    ASSERT_EQ(n, 100);
    EXPECT_EQ(got, written.substr(0, 100));
    EXPECT_EQ(wc->release_("/w.bin", &reader), 0);
    EXPECT_EQ(wc->release_("/w.bin", &writer), 0);
}

// A file of a kind read whole is downloaded whole by the first read; a
// write of every byte that lands meanwhile is newer than that download, which
// then answers its read but is not stored over the write, and the write is
// what goes to the store.
TEST_F(WorkingCopyTest, AWholeFileDownloadDoesNotOverwriteAWriteMadeMeanwhile) {
    const std::string content(50'000, 'o');
    const std::string written(content.size(), 'N');
    remote("/w.jpg", static_cast<int64_t>(content.size()));
    conn.set_content("/w.jpg", content);
    struct fuse_file_info reader {};
    struct fuse_file_info writer {};
    writer.flags = O_RDWR;
    ASSERT_EQ(wc->open_("/w.jpg", &reader), 0);
    ASSERT_EQ(wc->open_("/w.jpg", &writer), 0);
    conn.hold("download");
    std::string got(100, '\0');
    int n = 0;
    std::thread t([&] { n = wc->read_("/w.jpg", got.data(), got.size(), 0, &reader); });
    ASSERT_TRUE(conn.wait_held("download", std::chrono::seconds(10)));
    ASSERT_EQ(wc->write_("/w.jpg", written.data(), written.size(), 0, &writer), static_cast<int>(written.size()));
    conn.release("download");
    t.join();
    EXPECT_EQ(n, 100);
    EXPECT_EQ(wc->release_("/w.jpg", &reader), 0);
    EXPECT_EQ(wc->release_("/w.jpg", &writer), 0);
    EXPECT_TRUE(read_all("/w.jpg") == written) << "the download went over the write";
    ASSERT_TRUE(drain());
    EXPECT_TRUE(conn.uploaded("/w.jpg") == written) << "the download's bytes were sent";
}

// The kernel's reads take the buffer form: bytes in the cached prefix come
// as the cache file's descriptor at the read's offset, everything else in
// memory; either way the bytes are those a plain read gives. Cases at the
// edges of what is cached: inside the prefix, across its end (the filler
// runs first), across and past the end of the item, a file written here and
// not uploaded yet, and an attribute path.
TEST_F(WorkingCopyTest, BufferReadsGiveTheBytesOfPlainReads) {
    const std::string content = pattern(300'000, 11);
    partly_cached("/p.bin", content, 100'000, content.substr(0, 100'000));
    remote("/d", 0, 1);
    struct fuse_file_info local {};
    ASSERT_EQ(wc->create_("/d/local.txt", 0644, &local), 0);
    ASSERT_EQ(wc->write_("/d/local.txt", "written here", 12, 0, &local), 12);
    struct fuse_file_info item {};
    ASSERT_EQ(wc->open_("/p.bin", &item), 0);
    struct fuse_file_info attribute {};
    ASSERT_EQ(wc->open_("/p.bin:com.kestrune.objectID", &attribute), 0);

    struct Case {
        const char* name;
        const char* path;
        struct fuse_file_info* fi;
        off_t offset;
        size_t size;
        std::string expect;
        bool by_descriptor;
    };
    const Case cases[] = {
        {"inside the prefix", "/p.bin", &item, 1000, 4096, content.substr(1000, 4096), true},
        {"across the end of the prefix", "/p.bin", &item, 98'000, 8192, content.substr(98'000, 8192), true},
        {"across the end of the item", "/p.bin", &item, 299'000, 4096, content.substr(299'000), true},
        {"past the end of the item", "/p.bin", &item, 400'000, 4096, "", true},
        {"written here, not uploaded", "/d/local.txt", &local, 8, 100, "here", true},
        {"an attribute path", "/p.bin:com.kestrune.objectID", &attribute, 0, 100, "/p.bin", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct fuse_bufvec* vector = nullptr;
        ASSERT_EQ(wc->read_buf_(c.path, &vector, c.size, c.offset, c.fi), 0);
        ASSERT_NE(vector, nullptr);
        EXPECT_EQ((vector->buf[0].flags & FUSE_BUF_IS_FD) != 0, c.by_descriptor);
        if (c.by_descriptor) {
            EXPECT_EQ(vector->buf[0].pos, c.offset);
        }
        std::string got(c.size, '\0');
        struct fuse_bufvec into = FUSE_BUFVEC_INIT(got.size());
        into.buf[0].mem = got.data();
        const ssize_t n = fuse_buf_copy(&into, vector, static_cast<enum fuse_buf_copy_flags>(0));
        if (!(vector->buf[0].flags & FUSE_BUF_IS_FD)) std::free(vector->buf[0].mem);
        std::free(vector);
        ASSERT_GE(n, 0);
        got.resize(static_cast<size_t>(n));
        EXPECT_TRUE(got == c.expect) << got.size() << " bytes, expected " << c.expect.size();
        // The plain read agrees.
        std::string plain(c.size, '\0');
        const int m = wc->read_(c.path, plain.data(), plain.size(), c.offset, c.fi);
        ASSERT_GE(m, 0);
        plain.resize(static_cast<size_t>(m));
        EXPECT_TRUE(plain == c.expect);
    }
    EXPECT_GE(row("/p.bin").cached_size, 98'000 + 8192);
    EXPECT_EQ(wc->release_("/p.bin:com.kestrune.objectID", &attribute), 0);
    EXPECT_EQ(wc->release_("/p.bin", &item), 0);
    EXPECT_EQ(wc->release_("/d/local.txt", &local), 0);
    EXPECT_EQ(row("/d/local.txt").operation, "write"); // still to be uploaded
}

TEST_F(WorkingCopyTest, CreateMakesAPendingUploadWithColonsAllowed) {
    remote("/d", 0, 1);
    struct fuse_file_info fi {};
    ASSERT_EQ(wc->create_("/d/a:b.txt", 0644, &fi), 0);
    ASSERT_EQ(wc->write_("/d/a:b.txt", "xyz", 3, 0, &fi), 3);
    ASSERT_EQ(wc->flush_("/d/a:b.txt", &fi), 0);
    ASSERT_EQ(wc->release_("/d/a:b.txt", &fi), 0);
    EXPECT_EQ(db->get_single_entry("/d/a:b.txt", "FILES").second.operation, "write");
    EXPECT_EQ(db->get_single_entry("/d/a:b.txt", "FILES").second.size, 3);
    struct fuse_file_info other {};
    EXPECT_EQ(wc->create_("/d/file/x", 0644, &other), -ENOENT);
    remote("/d/file");
    EXPECT_EQ(wc->create_("/d/file/x", 0644, &other), -ENOTDIR);
}

// ---------------------------------------------------------------- times and attributes

TEST_F(WorkingCopyTest, TimesHonourNowAndOmit) {
    remote("/t.txt");
    struct timespec times[2] = {{0, UTIME_OMIT}, {5000, 0}};
    EXPECT_EQ(wc->utimens_("/t.txt", times), 0);
    EXPECT_EQ(row("/t.txt").mtime, 5000);
    EXPECT_EQ(row("/t.txt").operation, ""); // a time alone stays local
    times[1].tv_nsec = UTIME_OMIT;
    EXPECT_EQ(wc->utimens_("/t.txt", times), 0);
    EXPECT_EQ(row("/t.txt").mtime, 5000);
    times[1].tv_nsec = UTIME_NOW;
    EXPECT_EQ(wc->utimens_("/t.txt", times), 0);
    EXPECT_EQ(row("/t.txt").mtime, files_db_now_seconds());
    EXPECT_EQ(wc->utimens_("/unknown", times), -ENOENT);
    EXPECT_FALSE(has("/unknown"));
    EXPECT_EQ(wc->chmod_("/t.txt", 0600), 0);
    EXPECT_EQ(wc->chown_("/t.txt", 0, 0), 0);
}

// A write the cache file cannot take (here: past the process's file size
// limit, as a full disk refuses it) fails, later writes through the handle
// fail too, and nothing is sent in that state: an item that was as stored
// (or stored and moved, the move pending) at the open goes back to that
// with its cache dropped; a new file is held back as it is.
TEST_F(WorkingCopyTest, AWriteThatCannotBeStagedIsNeverSent) {
    remote("/d", 0, 1);
    struct Case {
        const char* name;
        const char* path;
        const char* operation; // of the row afterwards
        std::string reads;     // through the working copy afterwards
    };
    const Case cases[] = {
        {"a stored file overwritten", "/s.bin", "", "stored bytes"},
        {"a new file", "/d/new.bin", "write_error", "new"},
        {"a moved file overwritten", "/moved.bin", "rename_from|/s.bin", "stored bytes"},
    };
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.path;
        struct fuse_file_info fi {};
        fi.flags = O_WRONLY | O_TRUNC;
        if (name == "/d/new.bin") {
            ASSERT_EQ(wc->create_(c.path, 0644, &fi), 0);
        } else {
            cached("/s.bin", "stored bytes");
            conn.set_content("/s.bin", "stored bytes");
            if (name == "/moved.bin") {
                ASSERT_EQ(wc->rename_("/s.bin", c.path), 0);
            }
            ASSERT_EQ(wc->open_(c.path, &fi), 0);
        }
        ASSERT_EQ(wc->write_(c.path, "new", 3, 0, &fi), 3);
        struct rlimit small = before;
        small.rlim_cur = 1 << 20;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const int failed = wc->write_(c.path, "far", 3, 2 << 20, &fi);
        ::setrlimit(RLIMIT_FSIZE, &before);
        EXPECT_EQ(failed, -EFBIG);
        EXPECT_EQ(wc->write_(c.path, "again", 5, 0, &fi), -EFBIG);
        EXPECT_EQ(wc->flush_(c.path, &fi), -EFBIG);
        ASSERT_EQ(wc->release_(c.path, &fi), 0);
        const RepoObject r = db->get_single_entry(c.path, "FILES").second;
        EXPECT_EQ(r.operation, c.operation);
        EXPECT_TRUE(name == "/moved.bin" || r.dirty <= 0) << r.dirty;
        if (name == "/moved.bin") {
            EXPECT_EQ(r.id, "/s.bin");
            EXPECT_EQ(row("/s.bin").operation, "rename_src");
        }
        EXPECT_EQ(read_all(c.path), c.reads);
        db->erase("/s.bin", "FILES");
        db->erase(c.path, "FILES");
    }
}

// A mode set through the mount is kept in the drive database (the store has
// none): stat shows it, a listing of the folder keeps it, and modes that
// equal the layer's own marks (0700 locks an item) lock nothing.
TEST_F(WorkingCopyTest, ModesSetHereAreKeptAndLockNothing) {
    remote("/d", 0, 1);
    for (mode_t mode : {0600, 0700, 0751, 0444, 0}) {
        SCOPED_TRACE(mode);
        remote("/d/m.txt");
        ASSERT_EQ(wc->chmod_("/d/m.txt", mode), 0);
        RepoObject listed = row("/d/m.txt");
        listed.permissions = 0755;
        db->update_dir("/d", {listed});
        struct stat st {};
        ASSERT_EQ(stat_of("/d/m.txt", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(wc->rename_("/d/m.txt", "/d/n.txt"), 0);
        EXPECT_EQ(wc->unlink_("/d/n.txt"), 0);
        db->erase("/d/m.txt", "FILES");
        db->erase("/d/n.txt", "FILES");
    }
    EXPECT_EQ(wc->chmod_("/unknown", 0600), -ENOENT);
}

TEST_F(WorkingCopyTest, ExtendedAttributesByNamespace) {
    cached("/x.txt", "abc");
    RepoObject glacier = row("/x.txt");
    glacier.sync_state = kStorageGlacier;
    db->put("/x.txt", glacier, true, "FILES");

    char buffer[256];
    struct Case {
        const char* name;
        size_t size;
        int result;
        const char* value;
    };
    ASSERT_EQ(wc->setxattr_("/x.txt", "user.color", "blue", 4, 0), 0);
    const Case cases[] = {
        {"user.com.kestrune.objectID", sizeof buffer, 6, "/x.txt"},
        {"user.com.kestrune.objectID", 0, 6, nullptr},          // size query
        {"user.com.kestrune.objectID", 3, -ERANGE, nullptr},    // short buffer
        {"user.com.kestrune.fileIconID", sizeof buffer, 1, "4"},
        {"user.color", sizeof buffer, 4, "blue"},
        {"user.com.apple.quarantine", sizeof buffer, -ENODATA, nullptr},
        {"security.capability", sizeof buffer, -ENODATA, nullptr},
        {"user.missing", sizeof buffer, -ENODATA, nullptr},
    };
    for (const Case& c : cases) {
        std::memset(buffer, 0, sizeof buffer);
        EXPECT_EQ(wc->getxattr_("/x.txt", c.name, buffer, c.size), c.result) << c.name;
        if (c.value != nullptr) {
            EXPECT_EQ(std::string(buffer), c.value) << c.name;
        }
    }
    // The cache file holds the user attribute under its user name.
    char raw[16] = {};
    EXPECT_EQ(::getxattr((root + row("/x.txt").cache_file).c_str(), "user.color", raw, sizeof raw), 4);
    EXPECT_EQ(wc->setxattr_("/x.txt", "security.selinux", "x", 1, 0), -ENOTSUP);
    EXPECT_EQ(wc->setxattr_("/x.txt", "user.color", "red", 3, XATTR_CREATE), -EEXIST);

    const std::string expected = std::string("user.color") + '\0' + "user.com.kestrune.objectID" + '\0';
    EXPECT_EQ(wc->listxattr_("/x.txt", nullptr, 0), static_cast<int>(expected.size()));
    EXPECT_EQ(wc->listxattr_("/x.txt", buffer, 5), -ERANGE);
    ASSERT_EQ(wc->listxattr_("/x.txt", buffer, sizeof buffer), static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(buffer, expected.size()), expected);

    EXPECT_EQ(wc->removexattr_("/x.txt", "user.com.kestrune.objectID"), 0);
    EXPECT_EQ(wc->removexattr_("/x.txt", "user.color"), 0);
    EXPECT_EQ(wc->removexattr_("/x.txt", "user.color"), -ENODATA);
}

} // namespace
