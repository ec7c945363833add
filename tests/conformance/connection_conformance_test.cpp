// The conformance suite of the storage backends: the same operations and
// failures checked through the Connection interface of every backend in
// conformance_backends(), each on its own store. Objects are seeded and read
// back through the store directly, so each operation is checked on its own.
// Where stores legitimately differ, the backend's traits say what to expect.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>

#include "conformance/backend_registry.h"
#include "connections/cache_fd.h"
#include "core/logging.h"
#include "fakes/fake_s3_drive.h"
#include "platform/clock/clock.h"
#include "support/test_support.h"

namespace conformance {
namespace {

using orbisk_test::LocalFile;
using orbisk_test::pattern_bytes;
using orbisk_test::TempDir;

// Runs one set of storage checks against each registered backend, with the backend's name as the
// test parameter, which this lookup turns back into its factory (null for an unknown name). SetUp
// starts a backend's store on first use and keeps it in a static map for later tests, then
// connects a new drive; TearDown drops that drive. A test acts through the connection `c`, seeds
// and checks through `drive`, and picks the expected outcome from the traits in `t`. A backend
// whose store cannot start has its tests skipped, while a running store that gives no drive fails
// them.
const BackendFactory* factory_named(const std::string& name) {
    for (const auto& f : conformance_backends()) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

// Names rather than factories are the test parameters, so they can serve directly as test-name
// suffixes and as keys of the store maps.
std::vector<std::string> backend_names() {
    std::vector<std::string> names;
    for (const auto& f : conformance_backends()) names.push_back(f.name);
    return names;
}

// The system clock with its pauses cut short: a first sign-in pauses two
// seconds before it lists the root (and a refused one a second or two before
// trying again), which would be most of a case's time. Deadlines stay real,
// so a slow peer still gets its time.
class ShortPauses final : public orbisk::Clock {
public:
    steady_time now() const override { return system_.now(); }
    wall_time wall_now() const override { return system_.wall_now(); }
    // Whole-millisecond division: a pause of 2000 ms becomes 100 ms, and one below 20 ms becomes
    // 0.
    void sleep_for(std::chrono::milliseconds duration) override { system_.sleep_for(duration / 20); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, steady_time deadline,
                    const std::function<bool()>& ready) override {
        return system_.wait_until(lock, cv, deadline, ready);
    }

private:
    orbisk::SystemClock system_;
};

// GoogleTest builds a new fixture object for each test, so the drive, the scratch directory and
// the upload counter start afresh, while the static maps carry the started stores from one test to
// the next.
class Conformance : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() { kvlog::configure_logging(); }
    // Every backend's store runs until the last test of the suite is done.
    static void TearDownTestSuite() {
        // Stops the stores here instead of at static destruction. No drive is left by now, since
        // TearDown has dropped each one; that order matters because a drive may refer to its
        // store, as the B2 drive does to the store's fake.
        stores().clear();
        unavailable().clear();
    }

    void SetUp() override {
        const BackendFactory* factory = factory_named(GetParam());
        ASSERT_NE(factory, nullptr);
        // Both maps are checked so that a start is tried once per backend: a failed one is
        // remembered with its reason, and later tests skip without trying again.
        if (!stores().count(GetParam()) && !unavailable().count(GetParam())) {
            std::string why_not;
            std::unique_ptr<Store> store = factory->start(why_not);
            if (store) {
                stores()[GetParam()] = std::move(store);
            } else {
                // ctest counts a backend's cases as skipped on this line
                // (they run in one process per backend).
                std::cout << "[ UNAVAILABLE ] " << GetParam() << ": " << why_not << std::endl;
                unavailable()[GetParam()] = why_not;
            }
        }
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so no test meets the
        // null `drive` and `c` left here.
        if (unavailable().count(GetParam())) GTEST_SKIP() << unavailable()[GetParam()];
        std::string why_not;
        {
            // Declared before the scoped clock that refers to it, so it is destroyed after it. The
            // block confines both to connect; the test itself runs without the shortened pauses.
            ShortPauses short_pauses;
            orbisk::ScopedClock scoped(short_pauses);
            drive = stores()[GetParam()]->connect(why_not);
        }
        // The store did start, so a missing drive is a failure and not a skip. A fatal failure in
        // SetUp also keeps the test body from running.
        ASSERT_NE(drive, nullptr) << why_not;
        c = &drive->connection();
        t = drive->traits;
    }
    // Runs after a skipped or failed SetUp too, where the drive is null and the reset does
    // nothing. After it `c` dangles, as the connection belongs to the drive.
    void TearDown() override { drive.reset(); }

    // Started stores by backend name. An entry exists only after a successful start, so a name is
    // in this map or in unavailable(), not in both.
    static std::map<std::string, std::unique_ptr<Store>>& stores() {
        static std::map<std::string, std::unique_ptr<Store>> all;
        return all;
    }
    static std::map<std::string, std::string>& unavailable() {
        static std::map<std::string, std::string> all;
        return all;
    }

    // Expects a drive path with a leading slash: "/docs/b.txt" gives "/docs". For "/note.txt" the
    // slash is at 0 and the cut would leave an empty string, so the root is returned by name.
    static std::string parent_of(const std::string& path) {
        const size_t slash = path.rfind('/');
        return slash == 0 ? "/" : path.substr(0, slash);
    }
    static std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

    // Uploads as a new object: the id argument stays empty even when the path is taken, which is
    // what the upload_over_existing traits describe. The parent's id is looked up in the store, so
    // the folder should exist first. The counter gives each local file its own name in `dir`.
    ConnectionResult upload(const std::string& path, const std::string& bytes) {
        LocalFile file(dir, "upload" + std::to_string(++uploads), bytes);
        bool cancel = false;
        return c->upload(path, "", drive->id_of(parent_of(path)), file.fd(), &cancel);
    }
    ConnectionResult list(const std::string& path, std::vector<RepoObject>& out) {
        out.clear();
        ConnectionResult listed = c->listdir(path, drive->id_of(path), out);
        // Takes out the marker file some stores show in folders made by mkdir (".bzEmpty" on B2),
        // so that tests can compare exact names and expect a new folder to be empty on any
        // backend.
        if (!t.listed_folder_marker.empty()) {
            std::erase_if(out, [&](const RepoObject& r) { return r.name == t.listed_folder_marker; });
        }
        return listed;
    }
    // The entry of a listing with the name, or nullopt.
    static std::optional<RepoObject> entry(const std::vector<RepoObject>& listing, const std::string& name) {
        auto it = std::find_if(listing.begin(), listing.end(), [&](const RepoObject& r) { return r.name == name; });
        if (it == listing.end()) return std::nullopt;
        return *it;
    }
    // Sorted because the order of a listing is not part of what is checked. Duplicates are kept,
    // so an object listed twice makes the comparison fail.
    static std::vector<std::string> names(const std::vector<RepoObject>& listing) {
        std::vector<std::string> out;
        for (const auto& r : listing) out.push_back(r.name);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Reads `length` bytes at `offset` through the backend's download.
    ConnectionResult read(const std::string& path, off_t offset, off_t length, off_t size, std::string& out) {
        // The download writes straight into this buffer, so it must have its full length before
        // the call.
        out.assign(static_cast<size_t>(length), '\0');
        int received = 0;
        ConnectionResult r = c->download(path, drive->id_of(path), out.data(), offset, length, size, &received);
        // Cuts the buffer to what arrived, so a short read shows up as a shorter string. A
        // negative count is taken as 0; cast unchanged, it would become a huge size.
        out.resize(static_cast<size_t>(std::max(received, 0)));
        return r;
    }

    std::unique_ptr<Drive> drive;
    Connection* c = nullptr;
    BackendTraits t;
    TempDir dir;
    int uploads = 0;
};

// The folders are not made by mkdir but follow from the seeded paths, and must be listed all the
// same. Listings go one level deep: the root shows "docs" but not "b.txt", and "/docs" shows
// "deep" but not "c.txt".
TEST_P(Conformance, ListsObjectsAndFolders) {
    ASSERT_TRUE(drive->seed("/a.txt", "hello"));
    ASSERT_TRUE(drive->seed("/docs/b.txt", "xy"));
    ASSERT_TRUE(drive->seed("/docs/deep/c.txt", "z"));

    std::vector<RepoObject> top;
    ASSERT_TRUE(list("/", top).success());
    EXPECT_EQ(names(top), (std::vector<std::string>{"a.txt", "docs"}));
    EXPECT_EQ(entry(top, "a.txt")->size, 5);
    EXPECT_EQ(entry(top, "a.txt")->isdir, 0);
    // A lower bound, as the exact time depends on when the object was seeded; an mtime left at 0
    // fails.
    EXPECT_GT(entry(top, "a.txt")->mtime, 1'600'000'000);
    EXPECT_EQ(entry(top, "docs")->isdir, 1);

    std::vector<RepoObject> docs;
    ASSERT_TRUE(list("/docs", docs).success());
    EXPECT_EQ(names(docs), (std::vector<std::string>{"b.txt", "deep"}));
    EXPECT_EQ(entry(docs, "b.txt")->size, 2);
    EXPECT_EQ(entry(docs, "deep")->isdir, 1);

    std::vector<RepoObject> missing;
    ConnectionResult none = list("/no-such-folder", missing);
    if (t.list_missing == Outcome::Succeeds) {
        EXPECT_TRUE(none.success());
        EXPECT_TRUE(missing.empty());
    } else {
        EXPECT_EQ(none.error_code(), t.list_missing_code);
    }
}

TEST_P(Conformance, MakesFolders) {
    ConnectionResult made = c->mkdir("photos", drive->id_of("/"), 0755);
    ASSERT_TRUE(made.success());
    EXPECT_EQ(made.ro().name, "photos");
    EXPECT_EQ(made.ro().isdir, 1);
    // Uses the id that the first mkdir returned instead of asking id_of, which checks that a
    // returned id is usable as a parent straight away.
    ConnectionResult nested = c->mkdir("2021", made.ro().id, 0755);
    ASSERT_TRUE(nested.success());
    EXPECT_EQ(nested.ro().name, "2021");

    std::vector<RepoObject> listing;
    ASSERT_TRUE(list("/", listing).success());
    EXPECT_EQ(names(listing), std::vector<std::string>{"photos"});
    EXPECT_EQ(entry(listing, "photos")->isdir, 1);
    ASSERT_TRUE(list("/photos", listing).success());
    EXPECT_EQ(names(listing), std::vector<std::string>{"2021"});
    EXPECT_EQ(entry(listing, "2021")->isdir, 1);
    ASSERT_TRUE(list("/photos/2021", listing).success());
    EXPECT_TRUE(listing.empty()) << "a new folder is empty";

    // The same folder again: made once more or refused, never listed twice.
    ConnectionResult again = c->mkdir("photos", drive->id_of("/"), 0755);
    if (t.mkdir_existing == Outcome::Succeeds) {
        EXPECT_TRUE(again.success());
    } else {
        EXPECT_EQ(again.error_code(), t.mkdir_existing_code);
    }
    // Checked whichever way the second mkdir went: one "photos" must remain, and a twin would
    // appear as a second name.
    ASSERT_TRUE(list("/", listing).success());
    EXPECT_EQ(names(listing), std::vector<std::string>{"photos"});
}

TEST_P(Conformance, UploadsSmallObjects) {
    ASSERT_TRUE(c->mkdir("docs", drive->id_of("/"), 0755).success());
    struct Case {
        const char* path;
        std::string bytes;
    } cases[] = {
        {"/note.txt", "a short note\n"},
        {"/docs/empty.bin", ""},
        {"/docs/report.pdf", pattern_bytes(300'000, 3)},
        {"/docs/with space & more.txt", "odd name"},
    };
    // Covers the root and a subfolder, an empty file, and a name with characters that need
    // escaping in a URL. The 300,000 bytes already go up in parts where the threshold is lower, as
    // on the B2 fake with 200,001.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        ConnectionResult up = upload(k.path, k.bytes);
        ASSERT_TRUE(up.success()) << up.data();
        EXPECT_EQ(up.ro().size, static_cast<int64_t>(k.bytes.size()));
        EXPECT_EQ(up.ro().name, name_of(k.path));
        const std::optional<std::string> stored = drive->fetch(k.path);
        ASSERT_TRUE(stored.has_value());
        // Compared inside EXPECT_TRUE so that a mismatch does not print the whole contents, here
        // up to 300,000 bytes.
        EXPECT_TRUE(*stored == k.bytes);
    }
    std::vector<RepoObject> docs;
    ASSERT_TRUE(list("/docs", docs).success());
    EXPECT_EQ(names(docs), (std::vector<std::string>{"empty.bin", "report.pdf", "with space & more.txt"}));
    EXPECT_EQ(entry(docs, "report.pdf")->size, 300'000);
    EXPECT_EQ(entry(docs, "empty.bin")->size, 0);

    // Onto an existing object: replaced, or refused with the old bytes kept.
    ConnectionResult over = upload("/note.txt", "replacement");
    if (t.upload_over_existing == Outcome::Succeeds) {
        EXPECT_TRUE(over.success());
        EXPECT_EQ(drive->fetch("/note.txt"), std::optional<std::string>("replacement"));
    } else if (t.upload_over_existing == Outcome::Beside) {
        // Two objects now share the path, so nothing is asserted about which one's bytes a fetch
        // would return.
        EXPECT_TRUE(over.success());
    } else {
        EXPECT_EQ(over.error_code(), t.upload_over_existing_code);
        EXPECT_EQ(drive->fetch("/note.txt"), std::optional<std::string>("a short note\n"));
    }
}

TEST_P(Conformance, UploadsLargeObjectsInParts) {
    if (t.multipart_threshold == 0) GTEST_SKIP() << GetParam() << " has no multipart upload";
    // Exactly one part, and several parts with a short last one.
    for (const int64_t size : {t.multipart_threshold, 2 * t.multipart_threshold + 12'345}) {
        SCOPED_TRACE(size);
        const std::string bytes = pattern_bytes(static_cast<size_t>(size), static_cast<unsigned>(size));
        // The size in the name gives the second round a path of its own; a repeated one would be
        // refused by stores that do not replace. With the B2 fake's threshold of 200,001 the sizes
        // are 200,001 and 412,347.
        const std::string path = "/big-" + std::to_string(size) + ".bin";
        ConnectionResult up = upload(path, bytes);
        ASSERT_TRUE(up.success()) << up.data();
        EXPECT_EQ(up.ro().size, size);
        const std::optional<std::string> stored = drive->fetch(path);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->size(), bytes.size());
        EXPECT_TRUE(*stored == bytes);
    }
}

TEST_P(Conformance, DownloadsRanges) {
    const off_t size = 3'000'000;
    const std::string bytes = pattern_bytes(static_cast<size_t>(size), 11);
    ASSERT_TRUE(drive->seed("/data.bin", bytes));

    // Forward, across a 1 MiB boundary, back to the start, and up to the end.
    struct Range {
        off_t offset;
        off_t length;
    } ranges[] = {{2'500'000, 100'000}, {1'048'576 - 500, 1'000}, {0, 4'096}, {size - 1'000, 1'000}};
    // The order matters as much as the ranges: a backend that keeps a download open for reading
    // ahead has to cope with jumps forward and back. The second range covers 1,048,076 up to
    // 1,049,076, with 500 bytes on either side of the boundary.
    for (const auto& range : ranges) {
        SCOPED_TRACE(range.offset);
        std::string got;
        ConnectionResult r = read("/data.bin", range.offset, range.length, size, got);
        ASSERT_TRUE(r.success());
        ASSERT_EQ(got.size(), static_cast<size_t>(range.length));
        EXPECT_TRUE(got == bytes.substr(static_cast<size_t>(range.offset), static_cast<size_t>(range.length)));
    }
    c->close("/data.bin");

    // The whole object in the reader's piece size, after the close.
    std::string whole;
    // Four pieces of 640,000 bytes reach 2,560,000; the fifth is capped at the remaining 440,000,
    // so no read asks for bytes past the end.
    for (off_t offset = 0; offset < size; offset += 640'000) {
        std::string piece;
        ASSERT_TRUE(read("/data.bin", offset, std::min<off_t>(640'000, size - offset), size, piece).success());
        whole += piece;
    }
    c->close("/data.bin");
    EXPECT_TRUE(whole == bytes);

    std::string none;
    // The code differs between stores: the Box traits, for one, expect kResultGenericError here
    // instead of kResultNotFound.
    EXPECT_EQ(read("/missing.bin", 0, 10, 10, none).error_code(), t.download_missing);
    c->close("/missing.bin");
}

TEST_P(Conformance, RenamesObjects) {
    ASSERT_TRUE(drive->seed("/old.txt", "content"));
    ASSERT_TRUE(c->mkdir("sub", drive->id_of("/"), 0755).success());
    if (!t.renames) {
        // Refused, and nothing changes.
        EXPECT_EQ(c->rename("/old.txt", drive->id_of("/old.txt"), drive->id_of("/"), "/new.txt", drive->id_of("/"),
                            false)
                      .error_code(),
                  kResultGenericError);
        EXPECT_EQ(drive->fetch("/old.txt"), std::optional<std::string>("content"));
        EXPECT_EQ(drive->fetch("/new.txt"), std::nullopt);
        return;
    }

    // Ids are looked up anew for each rename and not carried over from the last one, because an id
    // need not belong to the path for good: on B2 it is that of the current version.
    ConnectionResult moved =
        c->rename("/old.txt", drive->id_of("/old.txt"), drive->id_of("/"), "/new.txt", drive->id_of("/"), false);
    ASSERT_TRUE(moved.success()) << moved.data();
    EXPECT_EQ(moved.ro().name, "new.txt");
    EXPECT_EQ(drive->fetch("/new.txt"), std::optional<std::string>("content"));
    EXPECT_EQ(drive->fetch("/old.txt"), std::nullopt);

    // Into another folder.
    moved = c->rename("/new.txt", drive->id_of("/new.txt"), drive->id_of("/"), "/sub/new.txt", drive->id_of("/sub"),
                      false);
    ASSERT_TRUE(moved.success()) << moved.data();
    std::vector<RepoObject> listing;
    ASSERT_TRUE(list("/", listing).success());
    EXPECT_EQ(names(listing), std::vector<std::string>{"sub"});
    ASSERT_TRUE(list("/sub", listing).success());
    EXPECT_EQ(names(listing), std::vector<std::string>{"new.txt"});
    EXPECT_EQ(entry(listing, "new.txt")->size, 7);

    // A missing source fails and creates nothing.
    ConnectionResult ghost = c->rename("/ghost.txt", drive->id_of("/ghost.txt"), drive->id_of("/"), "/ghost2.txt",
                                       drive->id_of("/"), false);
    // The error alone is not enough: the fetch after it makes sure that the failed rename left no
    // object at the destination.
    EXPECT_EQ(ghost.error_code(), t.rename_missing);
    EXPECT_EQ(drive->fetch("/ghost2.txt"), std::nullopt);

    // Onto an existing object: replaced, or refused with both kept.
    ASSERT_TRUE(drive->seed("/a.txt", "A"));
    ASSERT_TRUE(drive->seed("/b.txt", "B"));
    ConnectionResult over =
        c->rename("/a.txt", drive->id_of("/a.txt"), drive->id_of("/"), "/b.txt", drive->id_of("/"), false);
    if (t.rename_over_existing == Outcome::Succeeds) {
        EXPECT_TRUE(over.success());
        EXPECT_EQ(drive->fetch("/b.txt"), std::optional<std::string>("A"));
        EXPECT_EQ(drive->fetch("/a.txt"), std::nullopt);
    } else {
        EXPECT_EQ(over.error_code(), t.rename_over_existing_code);
        EXPECT_EQ(drive->fetch("/b.txt"), std::optional<std::string>("B"));
        EXPECT_EQ(drive->fetch("/a.txt"), std::optional<std::string>("A"));
    }
}

TEST_P(Conformance, DeletesObjectsAndFolders) {
    ASSERT_TRUE(drive->seed("/x.txt", "x"));
    ASSERT_TRUE(drive->seed("/keep.txt", "k"));
    ASSERT_TRUE(c->mkdir("empty", drive->id_of("/"), 0755).success());

    EXPECT_TRUE(c->unlink("/x.txt", drive->id_of("/x.txt"), false).success());
    EXPECT_EQ(drive->fetch("/x.txt"), std::nullopt);
    EXPECT_TRUE(c->unlink("/empty", drive->id_of("/empty"), true).success());
    std::vector<RepoObject> listing;
    ASSERT_TRUE(list("/", listing).success());
    EXPECT_EQ(names(listing), std::vector<std::string>{"keep.txt"});

    // Removed again (a removal replayed after a restart): a file, a folder,
    // and a file below a folder that is gone too.
    for (const auto& [path, isdir] : std::vector<std::pair<std::string, bool>>{
             {"/x.txt", false}, {"/empty", true}, {"/empty/inner.txt", false}}) {
        SCOPED_TRACE(path);
        ConnectionResult again = c->unlink(path, drive->id_of(path), isdir);
        // The folder trait wins where it is set, otherwise folders follow the rule for objects.
        // The B2 drive leaves it unset and has Succeeds for objects, so the three repeated
        // removals must succeed there.
        const Outcome outcome = isdir ? t.unlink_missing_folder.value_or(t.unlink_missing) : t.unlink_missing;
        if (outcome == Outcome::Succeeds) {
            EXPECT_TRUE(again.success());
        } else {
            EXPECT_EQ(again.error_code(), t.unlink_missing_code);
        }
    }
    // Guards against a repeated removal that reaches too far, such as one that falls back to the
    // parent folder.
    EXPECT_EQ(drive->fetch("/keep.txt"), std::optional<std::string>("k"));
}

TEST_P(Conformance, ReportsUsage) {
    const auto [available, total] = c->usage();
    EXPECT_GT(total, 0u);
    EXPECT_LE(available, total);
    // A fixed answer would not move after an upload, so the comparison below would fail for it.
    if (!t.usage_counts_bytes) return;
    ASSERT_TRUE(upload("/space.bin", pattern_bytes(1'000'000)).success());
    const auto [available_after, total_after] = c->usage();
    EXPECT_EQ(total_after, total);
    // Written as a sum because the values are unsigned: if the free space had grown, a subtraction
    // would wrap to a huge number and pass. "At most" leaves room for a store that counts more
    // than the bare bytes.
    EXPECT_LE(available_after + 1'000'000, available);
}

TEST_P(Conformance, SearchesBelowAFolder) {
    // The four objects have sizes 1 to 4, so a result can be told by its size alone, however the
    // backend writes its name.
    ASSERT_TRUE(drive->seed("/photos/2021/a.jpg", "1"));
    ASSERT_TRUE(drive->seed("/photos/2021/raw/b.jpg", "22"));
    ASSERT_TRUE(drive->seed("/photos/notes.txt", "333"));
    ASSERT_TRUE(drive->seed("/other/c.jpg", "4444"));
    if (!t.searches) {
        // A store without search refuses it (a server without SEARCH), or
        // answers "done" at once with nothing of the store, so that a caller
        // repeating until "done" ends.
        std::vector<RepoObject> found;
        std::string marker;
        // A refusal passes without further checks; a success must end at once and bring none of
        // the seeded pictures.
        if (c->searchBucket("/photos", "jpg", marker, found).success()) {
            EXPECT_EQ(marker, "done");
            for (const RepoObject& r : found) EXPECT_EQ(r.name.find(".jpg"), std::string::npos) << r.name;
        }
        return;
    }

    // The caller repeats the call with the returned marker until it reads "done".
    auto search = [&](const std::string& folder, const std::string& query, std::vector<RepoObject>& found) {
        found.clear();
        std::string marker;
        // The limit of 100 calls keeps a backend that does not reach "done" from hanging the
        // suite; the check after the loop then reports it. Results gather in `found` over the
        // calls, as it is cleared once at the start.
        for (int call = 0; call < 100 && marker != "done"; ++call) {
            ConnectionResult r = c->searchBucket(folder, query, marker, found);
            if (!r.success()) return r;
        }
        EXPECT_EQ(marker, "done");
        return ConnectionResult(kResultSuccess);
    };
    auto ends_with = [](const std::string& text, const std::string& tail) {
        // The length is compared first: for a text shorter than the tail the unsigned difference
        // would wrap, and compare would throw out_of_range.
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };

    std::vector<RepoObject> found;
    ASSERT_TRUE(search("/photos", "jpg", found).success());
    // "notes.txt" lies below the folder but does not match, and "/other/c.jpg" matches but lies
    // outside it, so two remain, one of them a level deeper.
    ASSERT_EQ(found.size(), 2u);
    std::sort(found.begin(), found.end(), [](const RepoObject& a, const RepoObject& b) { return a.size < b.size; });
    EXPECT_TRUE(ends_with(found[0].name, "a.jpg")) << found[0].name;
    EXPECT_EQ(found[0].size, 1);
    EXPECT_TRUE(ends_with(found[1].name, "b.jpg")) << found[1].name;
    EXPECT_EQ(found[1].size, 2);

    ASSERT_TRUE(search("/photos", "no-such-text", found).success());
    EXPECT_TRUE(found.empty());
    // A search below a folder that does not exist must succeed with nothing found, even on stores
    // whose listing of such a folder fails.
    ASSERT_TRUE(search("/nowhere", "jpg", found).success());
    EXPECT_TRUE(found.empty());
}

// The parameter itself becomes the suffix, giving names such as
// Backends/Conformance.MakesFolders/B2OnFake, by which one backend can be filtered. GoogleTest
// requires these suffixes to be unique, so two factories must not share a name.
INSTANTIATE_TEST_SUITE_P(Backends, Conformance, ::testing::ValuesIn(backend_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
} // namespace conformance
