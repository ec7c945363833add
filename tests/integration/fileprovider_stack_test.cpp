// The whole extension stack in one process: the FUSE host over the
// extension over a messaging client that answers like a drive's engine
// (records, listings, downloads written at "toFolder" + path, uploads read
// from the staged path), its answers coming from another thread.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <vector>
#include <sstream>

#include "fileprovider/KestruneFileProvider.h"
#include "platform/dispatch/dispatch.h"
#include "platform/fileprovider/host.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
namespace fp = orbisk::fileprovider;
using namespace orbisk::kestrune;
using nlohmann::json;

namespace {

using orbisk_test::list_dir;
using orbisk_test::read_file;
using orbisk_test::run_on_path;
using orbisk_test::wait_until;
using orbisk_test::which;

// Whether nothing but folders lies below `folder` (the extension keeps
// emptied download folders for its next fetches).
bool holdsNoFile(const fs::path& folder) {
    // An empty folder gives true. This iterator throws when `folder` itself is missing, so a
    // caller must pass one that exists.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory()) return false;
    return true;
}

// One item of the drive. Its id is the key in `EngineClient::rows`, not a field, and `parent`
// holds the id of another row, so moving a folder changes one row and everything below it follows.
struct Row {
    std::string parent;  // "0" for the drive's root
    std::string name;
    bool folder = false;
    std::string data;
    // Sent on unchanged in the record. The fixture gives cold.bin 4 and the first test expects the
    // glacier decoration on that file.
    int glacier = 0;
};

// Holds the drive as a flat map of rows. A request works out its answer from the rows on the
// caller's thread, under the mutex, and hands the finished text to a background queue, where the
// completion runs. A completion therefore sees the state as it was when the request was made.
class EngineClient final : public KvClient {
public:
    // Guards the fields below; tests take it too when they change them directly. It is not
    // recursive: `add` and `find` lock it themselves and must not be called with it held, while
    // `record` and `pathOf` expect it held.
    std::mutex mutex;
    // Sorted by id as text, so "r10" comes before "r2". A listing follows this order, which is
    // neither the order of adding nor that of the names.
    std::map<std::string, Row> rows;
    // Goes up and is never turned back, so the id of a deleted row is not given out again.
    int next = 1;
    std::string pathOverride;  // a "path" to answer fetches with, when set
    // Folders are not renamed and answered as they were (an S3 drive).
    bool foldersStay = false;

    // Checks neither the name nor the parent, so tests can build what an upload would not: two
    // rows of one name in one folder, or names holding a slash.
    std::string add(const std::string& parent, const std::string& name, bool folder, const std::string& data = {},
                    int glacier = 0) {
        std::lock_guard<std::mutex> lock(mutex);
        std::string id = "r" + std::to_string(next++);
        rows[id] = Row{parent, name, folder, data, glacier};
        return id;
    }
    // Gives a copy of the row, which stays usable after the lock is released. Of several rows with
    // the same name, the first in id order is returned.
    std::optional<Row> find(const std::string& parent, const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [id, r] : rows)
            if (r.parent == parent && r.name == name) return r;
        return std::nullopt;
    }

    void setKvMessagesName(const std::string&) override {}
    bool port(const std::string&) override { return true; }
    void itemJSON(const std::string& identifier, const std::string&, TextCompletion c) override {
        std::string id = root(identifier);
        std::string answer;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The root is mapped to "0", which has no row, so asking for it gets the same empty
            // object as an unknown id.
            answer = rows.count(id) ? record(id).dump() : "{}";
        }
        // Captured by copy, because the task runs after this call has returned and its locals are
        // gone.
        later([=] { c(answer, std::nullopt); });
    }
    // Answers with the whole folder in one array and ignores the other arguments, so any paging
    // seen through the mount is done above this client.
    void enumerateItemsJSON(const std::string& itemID, const std::string&, const std::string&,
                            TextCompletion c) override {
        std::string id = root(itemID);
        json arr = json::array();
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& [rid, r] : rows)
                if (r.parent == id) {
                    json rec = record(rid);
                    // A listed record carries no path, unlike the records answered by the other
                    // calls, so the extension has to manage a listing without one.
                    rec.erase("path");
                    arr.push_back(rec);
                }
        }
        later([=] { c(arr.dump(), std::nullopt); });
    }
    // No change is ever announced. A row altered directly by a test can be noticed only by listing
    // or asking again.
    void enumerateChanges(const std::string&, const std::string&, const std::string&, TextCompletion c) override {
        later([=] { c("[]", std::nullopt); });
    }
    // Puts the file in place first and answers afterwards, so whoever receives "success" can open
    // the file at once. The completion is called twice: for progress, then with the item.
    void fetchItem(const std::string& identifier, const std::string& toFolder, const std::string&,
                   ReturningCompletion c) override {
        json rec;
        std::string data;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // An unknown id writes no file and gets an empty object with no status in it.
            if (!rows.count(identifier)) return later([=] { c("{}", std::nullopt); });
            rec = record(identifier);
            data = rows[identifier].data;
            // The override goes into the record before the target is worked out, so the bytes
            // really land where the answer says they are.
            if (!pathOverride.empty()) rec["path"] = pathOverride;
        }
        // Joined as text on purpose: the path starts with a slash, and `fs::path`'s `/` operator
        // would drop `toFolder` before an absolute path. "/t" and "/bucket/a.txt" give
        // "/t/bucket/a.txt".
        fs::path target = toFolder + rec["path"].get<std::string>();
        fs::create_directories(target.parent_path());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before any answer is queued.
        std::ofstream(target, std::ios::binary) << data;
        later([=] {
            // Both answers are sent from one task, which keeps the progress ahead of the success.
            c(R"({"status": "progress", "progressPercentage" : 50})", std::nullopt);
            c(json{{"status", "success"}, {"item", rec}}.dump(), std::nullopt);
        });
    }
    // Creates or replaces one item. A folder is stored by its name alone, and nothing inside
    // `atPath` is read for it; a file is read in full before the lock is taken.
    void uploadItem(const std::string& atPath, const std::string& parentID, const std::string& name,
                    std::optional<Date>, const std::string&, OptionalTextReturningCompletion c) override {
        std::string parent = root(parentID);
        bool folder = fs::is_directory(atPath);
        std::string data;
        if (!folder) {
            std::ifstream in(atPath, std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            data = s.str();
        }
        std::string answer;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The root has no row and is let through by its id. Any other parent without a row
            // stores nothing and gets plain text instead of a record.
            if (parent != "0" && !rows.count(parent)) {
                answer = "ok";
            } else {
                std::string id;
                for (auto& [rid, r] : rows)
                    if (r.parent == parent && r.name == name) id = rid;  // an upload replaces
                if (id.empty()) id = "r" + std::to_string(next++);
                // A replaced item keeps its id, while its data is overwritten and its glacier
                // value goes back to 0.
                rows[id] = Row{parent, name, folder, data, 0};
                answer = record(id).dump();
            }
        }
        later([=] { c(answer, std::nullopt); });
    }
    // Rename and move are the same step, since parent and name are both set each time. An unknown
    // id changes nothing and gets an empty object.
    void updateItem(const std::string& identifier, const std::string& parentID, const std::string& name,
                    std::optional<Date>, std::optional<int>, const std::string&,
                    OptionalTextReturningCompletion c) override {
        std::string answer = "{}";
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (rows.count(identifier) && foldersStay && rows[identifier].folder) {
                // The unchanged record is a normal answer without an error, so only the old name
                // or parent in it shows that the folder was not renamed.
                answer = record(identifier).dump();
            } else if (rows.count(identifier)) {
                rows[identifier].parent = root(parentID);
                rows[identifier].name = name;
                answer = record(identifier).dump();
            }
        }
        later([=] { c(answer, std::nullopt); });
    }
    void deleteItem(const std::string& identifier, bool, const std::string&, ErrorReturningCompletion c) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Removes this row alone, not the rows below it. An id that is not there is no error
            // either.
            rows.erase(identifier);
        }
        later([=] { c(std::nullopt); });
    }

private:
    static std::string root(const std::string& id) { return id == fp::kRootContainerItemIdentifier ? "0" : id; }
    std::string pathOf(const std::string& id) {  // caller holds mutex
        std::string path;
        // Walks up to the root and puts each name in front: for a.txt in bucket the path is
        // "/a.txt", then "/bucket/a.txt". An unknown id gives an empty string.
        for (std::string cur = id; cur != "0" && rows.count(cur); cur = rows[cur].parent) path = "/" + rows[cur].name + path;
        return path;
    }
    json record(const std::string& id) {  // caller holds mutex
        // Indexing the map would add an empty row for an unknown id, so callers make sure that the
        // row exists first.
        auto& r = rows[id];
        // The folder flag is sent as the number 1 or 0, not as a JSON boolean. The time is the
        // same for each item, so a test can compare it with what `stat` returns.
        return json{{"itemID", id}, {"parentID", r.parent}, {"name", r.name}, {"folder", r.folder ? 1 : 0},
                    {"size", r.data.size()}, {"mtime", 1'650'000'000}, {"path", pathOf(id)}, {"glacier", r.glacier}};
    }
    void later(std::function<void()> f) {
        orbisk::dispatch::global_queue(orbisk::dispatch::Priority::background).async(std::move(f));
    }
};

// Mounts a drive holding one bucket for each test. The engine is kept at hand so that a test can
// look behind the mount or change rows without going through it.
class StackTest : public ::testing::Test {
protected:
    orbisk_test::TempDir dir;
    fs::path mnt = dir.path() / "mnt";
    std::shared_ptr<EngineClient> engine = std::make_shared<EngineClient>();
    std::shared_ptr<KestruneFileProvider> provider;
    std::unique_ptr<fp::Host> host;
    std::string bucket;

    void SetUp() override {
        // Skipping leaves `host` null, and TearDown still runs afterwards, which is why it checks
        // the pointer.
        if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
        fs::create_directories(mnt);
        bucket = engine->add("0", "bucket", true);
        engine->add(bucket, "a.txt", false, "alpha");
        engine->add(bucket, "cold.bin", false, "ice", 4);
        // This row and the next two have names that cannot be a single entry of a folder: two
        // contain a slash and one is the folder itself. Listings of the bucket must show a.txt and
        // cold.bin only.
        engine->add(bucket, "../escape", false, "x");
        engine->add(bucket, "sub/dir", false, "x");
        engine->add(bucket, ".", true);
        auto domain = fp::Domain{"com.tarnwell.S3.drive1.ro", "S3"};
        auto manager = std::make_shared<fp::Manager>(domain, dir.path() / "tmp");
        provider = KestruneFileProvider::create(domain, engine, manager);
        fp::HostOptions o;
        o.mountPoint = mnt;
        o.stagingFolder = dir.path() / "stage";
        // The host has to be told the extension's own temporary folder, as that is where the
        // downloads arrive.
        o.fetchFolder = *provider->tempURL;
        o.requestTimeout = std::chrono::seconds(10);
        o.cacheSeconds = 0;
        host = std::make_unique<fp::Host>(provider, o);
        if (auto err = host->mount()) GTEST_SKIP() << "cannot mount: " << err->message;
    }
    void TearDown() override {
        // The mount goes first, while the queues that carry the engine's answers still run; they
        // are shut down last.
        if (host) host->unmount();
        host.reset();
        // A fallback for a mount that is still there; with `-z` it is detached even while
        // something holds it open.
        if (fp::isMountPoint(mnt)) orbisk_test::run_program({"/usr/bin/fusermount3", "-u", "-z", mnt.string()});
        orbisk::dispatch::shutdown_global_queues();
    }
};

TEST_F(StackTest, TheDriveIsARealFolder) {
    EXPECT_EQ(list_dir(mnt), (std::set<std::string>{"bucket"}));
    EXPECT_EQ(list_dir(mnt / "bucket"), (std::set<std::string>{"a.txt", "cold.bin"})) << "hostile names are left out";
    EXPECT_EQ(read_file(mnt / "bucket/a.txt"), "alpha");
    EXPECT_EQ(read_file(mnt / "bucket/a.txt"), "alpha") << "a second fetch of the same item";

    char buf[256];
    ssize_t n = ::getxattr((mnt / "bucket/cold.bin").c_str(), "user.orbisk.decorations", buf, sizeof buf);
    ASSERT_GT(n, 0);
    // `getxattr` returns a length and adds no terminating zero, so the string is built from `n`.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "[\"com.kestrune.kvfs.KestruneFileProvider.glacier\"]");
    n = ::getxattr((mnt / "bucket").c_str(), "user.orbisk.userinfo", buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), R"({"isBucket":1,"isFolder":1})");

    // The read-only root takes no new buckets.
    EXPECT_EQ(::mkdir((mnt / "newbucket").c_str(), 0755), -1);
    EXPECT_EQ(errno, EACCES);

    // Write, rename, remove; each change is seen at once in the listing.
    { std::ofstream(mnt / "bucket/new.txt", std::ios::binary) << "fresh bytes"; }
    // Looked up right after the stream closed, with no waiting, so the upload must have reached
    // the engine by the time the close returns.
    EXPECT_EQ(engine->find(bucket, "new.txt")->data, "fresh bytes");
    EXPECT_EQ(read_file(mnt / "bucket/new.txt"), "fresh bytes");
    ASSERT_EQ(::mkdir((mnt / "bucket/folder").c_str(), 0755), 0);
    // Changes folder and name in one call, which reaches the engine as one update with both a new
    // parent and a new name.
    ASSERT_EQ(::rename((mnt / "bucket/new.txt").c_str(), (mnt / "bucket/folder/moved.txt").c_str()), 0);
    EXPECT_EQ(list_dir(mnt / "bucket/folder"), (std::set<std::string>{"moved.txt"}));
    EXPECT_FALSE(list_dir(mnt / "bucket").count("new.txt"));
    ASSERT_EQ(::unlink((mnt / "bucket/folder/moved.txt").c_str()), 0);
    EXPECT_TRUE(list_dir(mnt / "bucket/folder").empty());
    ASSERT_EQ(::rmdir((mnt / "bucket/folder").c_str()), 0);
    EXPECT_EQ(list_dir(mnt / "bucket"), (std::set<std::string>{"a.txt", "cold.bin"}));

    // Nothing fetched or staged is left behind.
    bool empty = false;
    // Cleaning up may trail the last call, so this polls for up to 200 times 10 ms, about two
    // seconds.
    for (int i = 0; i < 200 && !empty; ++i) {
        empty = holdsNoFile(*provider->tempURL) && fs::is_empty(dir.path() / "stage");
        if (!empty) ::usleep(10'000);
    }
    EXPECT_TRUE(empty);
}

// A folder the engine does not rename is reported as a move across file
// systems, and mv copies it and deletes the original.
TEST_F(StackTest, AFolderTheEngineDoesNotRenameIsCopiedAndDeletedByMv) {
    {
        std::lock_guard<std::mutex> lock(engine->mutex);
        engine->foldersStay = true;
    }
    auto folder = engine->add(bucket, "album", true);
    engine->add(folder, "photo.jpg", false, "pixels");
    errno = 0;
    EXPECT_EQ(::rename((mnt / "bucket/album").c_str(), (mnt / "bucket/album2").c_str()), -1);
    EXPECT_EQ(errno, EXDEV);
    // On EXDEV `mv` falls back to copying and deleting. Uploads and deletions are not affected by
    // `foldersStay`, so this way succeeds.
    ASSERT_EQ(run_on_path({"mv", (mnt / "bucket/album").string(), (mnt / "bucket/album2").string()}), 0);
    EXPECT_EQ(list_dir(mnt / "bucket"), (std::set<std::string>{"a.txt", "album2", "cold.bin"}));
    EXPECT_EQ(read_file(mnt / "bucket/album2/photo.jpg"), "pixels");
    EXPECT_FALSE(engine->find(bucket, "album"));
    ASSERT_TRUE(engine->find(bucket, "album2"));
}

TEST_F(StackTest, AFetchOutsideTheTemporaryFolderIsRefused) {
    {
        std::lock_guard<std::mutex> lock(engine->mutex);
        // Steps two levels up from the download folder. The engine writes the file there and names
        // that same path, so the refusal must come from a check of the path, not from a missing
        // file.
        engine->pathOverride = "/../../outside";  // lands in the test folder
    }
    EXPECT_EQ(::open((mnt / "bucket/a.txt").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EACCES);
}

// Every entry of a folder in listing order, repeats included.
std::vector<std::string> entries(const fs::path& folder) {
    // A vector rather than the set `list_dir` gives, since a set would hide a name shown twice. A
    // folder that cannot be opened looks like an empty one.
    std::vector<std::string> out;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return out;
    while (auto* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
    return out;
}

// A folder of several listing pages: each child shows once, under its own
// name and with its own attributes, however its name sorts against the
// order of the listing; of a name listed twice the first stands.
TEST_F(StackTest, AListingOfSeveralPagesShowsEveryItemOnceWithItsAttributes) {
    auto folder = engine->add(bucket, "many", true);
    std::map<std::string, std::pair<bool, std::size_t>> expected;  // name: folder, size
    for (int i = 0; i < 450; ++i) {
        // Names whose order is not the listing's, some sharing long beginnings.
        std::string name = (i % 3 ? "z" : "a") + std::to_string((i * 7919) % 1000) + (i % 5 ? "" : std::string(40, 'q'));
        const bool isFolder = i % 11 == 0;
        // Each file is as long as its round number, so attributes given to the wrong name show up
        // as a wrong size.
        engine->add(folder, name, isFolder, isFolder ? std::string() : std::string(static_cast<std::size_t>(i), 'x'));
        expected[name] = {isFolder, isFolder ? 0 : static_cast<std::size_t>(i)};
    }
    // The ids of these two rows follow each other, r458 and r459, so "first" is listed first. The
    // sizes 5 and 10 tell which one was taken.
    engine->add(folder, "twice", false, "first");
    engine->add(folder, "twice", false, "the second");
    expected["twice"] = {false, 5};

    auto listed = entries(mnt / "bucket/many");
    std::map<std::string, int> seen;
    for (const auto& name : listed) ++seen[name];
    // Counts the raw entries, so a repeated name fails here even when no name is missing.
    EXPECT_EQ(listed.size(), expected.size());
    for (const auto& [name, want] : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(seen[name], 1);
        struct stat st{};
        ASSERT_EQ(::stat((mnt / "bucket/many" / name).c_str(), &st), 0);
        EXPECT_EQ(S_ISDIR(st.st_mode), want.first);
        if (!want.first) {
            EXPECT_EQ(static_cast<std::size_t>(st.st_size), want.second);
        }
        EXPECT_EQ(st.st_mtim.tv_sec, 1'650'000'000);
    }
    EXPECT_EQ(read_file(mnt / "bucket/many/twice"), "first");
    struct stat none{};
    // Resembles the listed names but is not one of them, so a lookup must compare whole names.
    EXPECT_EQ(::stat((mnt / "bucket/many/a1q").c_str(), &none), -1);
}

// Items renamed or removed elsewhere between two listings of a large folder
// leave its listing; the renamed one shows under its new name only.
TEST_F(StackTest, ItemsRenamedOrRemovedElsewhereLeaveTheListing) {
    auto folder = engine->add(bucket, "many", true);
    std::string renamed, removed;
    for (int i = 0; i < 450; ++i) {
        auto id = engine->add(folder, "f" + std::to_string(i), false, "x");
        if (i == 7) renamed = id;
        if (i == 300) removed = id;
    }
    // Listed once before the change, so the mount has already seen the old names when they go
    // away.
    auto before = entries(mnt / "bucket/many");
    ASSERT_EQ(before.size(), 450u);
    {
        std::lock_guard<std::mutex> lock(engine->mutex);
        // Changed in the rows directly, so neither the mount nor the extension takes part in it.
        engine->rows[renamed].name = "renamed elsewhere";
        engine->rows.erase(removed);
    }
    std::vector<std::string> after;
    // The mount may go on showing the earlier listing for a while, so each try lists anew until
    // both old names are gone. `after` keeps the last listing for the checks below.
    auto settled = [&] {
        after = entries(mnt / "bucket/many");
        return std::find(after.begin(), after.end(), "f7") == after.end() &&
               std::find(after.begin(), after.end(), "f300") == after.end();
    };
    ASSERT_TRUE(wait_until(settled, std::chrono::seconds(15)));
    // The removal takes one of the 450 away; the rename leaves the number as it is.
    EXPECT_EQ(after.size(), 449u);
    EXPECT_EQ(std::count(after.begin(), after.end(), "renamed elsewhere"), 1);
    EXPECT_EQ(std::set<std::string>(after.begin(), after.end()).size(), after.size()) << "a name shown twice";
    struct stat st{};
    EXPECT_EQ(::stat((mnt / "bucket/many/f300").c_str(), &st), -1);
    EXPECT_EQ(::stat((mnt / "bucket/many/renamed elsewhere").c_str(), &st), 0);
}

} // namespace
