// The application's connection model, keychain items and state: kinds,
// identifiers, the copy Save stores, the connections file (its form, mode,
// unusable files kept aside, skipped records written back) and the
// selection index.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/connections/Drive.h"
#include "app/connections/KeyChain.h"
#include "app/connections/Store.h"
#include "platform/keychain/keychain.h"
#include "support/test_support.h"

using namespace orbisk::app;
using nlohmann::json;

namespace {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { orbisk::keychain::set_default_store(&keys); }
    void TearDown() override { orbisk::keychain::set_default_store(nullptr); }

    std::string file() const { return (dir.path() / "favorites.json").string(); }
    orbisk::defaults::Defaults defaults() const { return orbisk::defaults::Defaults(dir.path() / "defaults.json"); }
    void write(const std::string& text) const { std::ofstream(file()) << text; }
    std::unique_ptr<Store> make() { return std::make_unique<Store>(file(), defaults()); }

    static json record(const std::string& id, const std::string& name) {
        return {{"id", id}, {"name", name}, {"type", "s3"}, {"username", "u"}, {"host", "h"}};
    }

    orbisk::keychain::MemoryStore keys;
    orbisk_test::TempDir dir;
};

} // namespace

TEST(DriveTypeTest, RawValuesAreExactAndTagsRoundTrip) {
    struct Case {
        std::string raw;
        std::optional<DriveType> kind;
    };
    const std::vector<Case> cases{{"Sharepoint", DriveType::sharepoint}, {"sftp", DriveType::sftp},
                                  {"Amazon S3", DriveType::s3},          {"SharePoint", std::nullopt},
                                  {"Sftp", std::nullopt},                {" Amazon S3", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(driveTypeFromRaw(c.raw), c.kind) << c.raw;
    for (DriveType t : allDriveTypes()) {
        EXPECT_EQ(driveTypeFromTag(driveTypeTag(t)), t);
        EXPECT_EQ(driveTypeFromRaw(rawValue(t)), t);
    }
    for (DriveType t : {DriveType::b2, DriveType::sftp, DriveType::webdav, DriveType::nextcloud})
        EXPECT_EQ(typeServer(t), "");
    EXPECT_EQ(driveTypeFromTag(-1), std::nullopt);
    EXPECT_EQ(driveTypeFromTag(12), std::nullopt);
}

TEST_F(StoreTest, ChangeRuleMarksOnlyRealChangesOfSetFields) {
    Drive d("id1", "n", "sftp", "", "srv", "", json::object());
    EXPECT_FALSE(d.dirty);
    d.setUsername("alice");  // into an empty field
    EXPECT_FALSE(d.dirty);
    d.setUsername("alice");  // the same value
    EXPECT_FALSE(d.dirty);
    d.setServer("other");  // sftp: renamed after the server
    EXPECT_TRUE(d.dirty);
    EXPECT_EQ(d.name(), "other");
    Drive w("id2", "keep", "webdav", "", "srv", "", json::object());
    w.setServer("other");
    EXPECT_EQ(w.name(), "keep");
}

TEST_F(StoreTest, IdentifierIsDerivedOnlyWhenDirtyOrEmpty) {
    Drive fresh("", "n", "s3", "", "", "", json::object());
    EXPECT_EQ(fresh.id().size(), 36u);  // a UUID text, kept by the constructor
    Drive loaded("stored", "n", "s3", "u", "srv", "", json::object());
    loaded.generateID();
    EXPECT_EQ(loaded.id(), "stored");
    // Same server, user, path and port: same id whatever the name; a port of
    // "22" differs from an empty one.
    Drive a("x", "A", "s3", "u", "srv", "p", json::object());
    Drive b("y", "B", "sftp", "u", "srv", "p", json{{"port", 22}});
    EXPECT_EQ(b.port(), "22");
    auto ca = Drive::copyOf(a);
    auto cb = Drive::copyOf(b);
    EXPECT_EQ(ca->id().size(), 32u);
    EXPECT_NE(ca->id(), cb->id());
    Drive c("z", "C", "s3", "u", "srv", "p", json{{"port", ""}});
    EXPECT_EQ(Drive::copyOf(c)->id(), ca->id());
}

TEST_F(StoreTest, CopyHasItsOwnRecordWithUnknownKeysButNeverThePassword) {
    keys.add("srv", "u", "secret");
    Drive src("old", "Name", "s3", "u", "srv", "", json{{"mountpoint", "/m"}});
    EXPECT_EQ(src.password(), "secret");
    src.setRemotePath("bucket");
    src.statusMessage = "Connected";
    auto copy = Drive::copyOf(src);
    EXPECT_FALSE(copy->dirty);
    EXPECT_TRUE(*copy == src);
    EXPECT_EQ(src.id(), "old");
    // The source's record is left as it was: no unsaved field and no new id
    // reaches it (a later save of the list would store them).
    EXPECT_EQ(src.driveJSON, json({{"mountpoint", "/m"}}));
    EXPECT_EQ(copy->driveJSON["id"], copy->id());
    EXPECT_EQ(copy->driveJSON["stable_id"], src.stableId());
    EXPECT_EQ(copy->driveJSON["host"], "srv");
    EXPECT_EQ(copy->driveJSON["mountpoint"], "/m");
    EXPECT_FALSE(copy->driveJSON.contains("password"));
    EXPECT_EQ(copy->statusMessage, "Connected");
}

TEST_F(StoreTest, KeyChainSaveReplacesTheSecret) {
    EXPECT_EQ(KeyChain::load("acct", "svc"), std::nullopt);
    EXPECT_EQ(KeyChain::save("acct", "svc", "one"), 0);
    EXPECT_EQ(KeyChain::save("acct", "svc", "two"), 0);
    EXPECT_EQ(KeyChain::load("acct", "svc"), "two");
    EXPECT_EQ(KeyChain::save("", "svc", "empty account"), 0);
    EXPECT_EQ(KeyChain::load("", "svc"), "empty account");
}

TEST_F(StoreTest, ConstructionFromFileContents) {
    struct Case {
        std::string name;
        std::optional<std::string> content;  // none: no file
        std::vector<std::string> names;
        bool keptAside;
    };
    const std::string two = "[" + record("a", "A").dump() + ", " + record("b", "B").dump() + "]";
    const std::vector<Case> cases{
        {"missing", std::nullopt, {}, false},
        {"empty object", "{}", {}, false},
        {"empty array", "[]", {}, false},
        {"two", two, {"A", "B"}, false},
        {"object of records", json{{"k", record("a", "A")}}.dump(), {"A"}, false},
        {"invalid json", "[{\"id\": ", {}, true},
        {"top level number", "42", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        if (c.content) write(*c.content);
        auto store = make();
        std::vector<std::string> names;
        for (const auto& d : store->drives()) names.push_back(d->name());
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(!store->keptAside().empty(), c.keptAside);
        EXPECT_TRUE(store->newDrive->dirty);
        EXPECT_EQ(store->newDrive->name(), "Amazon S3");
        if (!c.names.empty()) {
            EXPECT_EQ(store->editingDrive->id(), store->drives()[0]->id());
            EXPECT_NE(store->editingDrive, store->drives()[0]);
        }
    }
}

TEST_F(StoreTest, UnusableFileIsKeptAsideAndNeverErasedBySaves) {
    write("not json");
    {
        auto store = make();
        ASSERT_EQ(store->keptAside(), file() + ".unreadable");
        EXPECT_TRUE(store->drives().empty());
        ASSERT_TRUE(store->saveFavorites());
    }
    EXPECT_EQ(orbisk_test::read_file(file() + ".unreadable"), "not json");
    struct stat st{};
    ASSERT_EQ(::stat((file() + ".unreadable").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(orbisk_test::read_file(file()), "[]");
    // A second damaged file goes beside the first, which stays.
    write("also bad");
    auto again = make();
    EXPECT_EQ(again->keptAside(), file() + ".unreadable-1");
    EXPECT_EQ(orbisk_test::read_file(file() + ".unreadable"), "not json");
}

TEST_F(StoreTest, SaveWritesTheExactFormWithMode0600AndSkippedRecordsBack) {
    json bad = {{"name", "no id"}, {"type", "s3"}};
    json numberHost = {{"id", "c"}, {"name", "C"}, {"type", "s3"}, {"username", "u"}, {"host", 5}, {"server", "s"},
                       {"remotePath", 7}, {"enabled", "false"}, {"extra", {1, 2}}};
    write("[" + record("a", "A").dump() + ", " + bad.dump() + ", " + numberHost.dump() + "]");
    auto store = make();
    ASSERT_EQ(store->drives().size(), 2u);
    const auto& c = *store->drives()[1];
    EXPECT_EQ(c.server(), "s");
    EXPECT_EQ(c.remotePath(), "");
    EXPECT_EQ(c.enabled, "false");
    EXPECT_EQ(store->drives()[0]->enabled, "true");
    ASSERT_EQ(store->skippedRecords().size(), 1u);
    ASSERT_TRUE(store->saveFavorites());
    const std::string text = orbisk_test::read_file(file());
    EXPECT_EQ(text, "[" + store->drives()[0]->driveJSON.dump(2) + ", " + store->drives()[1]->driveJSON.dump(2) +
                        ", " + bad.dump(2) + "]");
    struct stat st{};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto reread = make();
    EXPECT_EQ(reread->drives()[1]->driveJSON["extra"], json({1, 2}));
    EXPECT_EQ(reread->skippedRecords().size(), 1u);
}

TEST_F(StoreTest, SelectionIndexIsKeptInsideTheList) {
    struct Case {
        int connections;
        std::optional<std::int64_t> stored;
        std::int64_t expected;
        std::optional<std::int64_t> written;
    };
    const std::vector<Case> cases{{0, std::nullopt, 0, std::nullopt}, {3, 1, 1, 1}, {2, 5, 0, 0},
                                  {0, 2, 0, 0},                       {3, -4, 0, 0}, {3, 2, 2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.connections) + " / " + (c.stored ? std::to_string(*c.stored) : "none"));
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        json list = json::array();
        for (int i = 0; i < c.connections; ++i) list.push_back(record("id" + std::to_string(i), "N" + std::to_string(i)));
        write(list.dump());
        if (c.stored) defaults().set("selectedDriveIndex", *c.stored);
        auto store = make();
        EXPECT_EQ(store->selectedDriveIndex(), c.expected);
        EXPECT_EQ(defaults().integer("selectedDriveIndex"), c.written);
        if (c.connections) {
            EXPECT_EQ(store->accountLabel(), "N0");  // labelled while the list was built
            ASSERT_TRUE(store->selectedDrive());
        } else {
            EXPECT_EQ(store->selectedDrive(), nullptr);
        }
    }
}

TEST_F(StoreTest, ShorteningTheListMovesTheSelectionToTheLastConnection) {
    json list = json::array({record("a", "A"), record("b", "B"), record("c", "C")});
    write(list.dump());
    auto store = make();
    store->setSelectedDriveIndex(2);
    auto drives = store->drives();
    drives.pop_back();
    store->setDrives(drives);
    EXPECT_EQ(store->selectedDriveIndex(), 1);
    EXPECT_EQ(defaults().integer("selectedDriveIndex"), 1);
    EXPECT_EQ(store->accountLabel(), "B");
    store->setDrives({});
    EXPECT_EQ(store->selectedDriveIndex(), 1);
    EXPECT_EQ(store->accountLabel(), "B");
    EXPECT_EQ(store->selectedDrive(), nullptr);  // checked, not read past the end
}

// The selection follows its connection: a new order keeps the same
// connection selected, at its new index, and the next launch selects it
// again even when the stored index names another place.
TEST_F(StoreTest, TheSelectionFollowsItsConnectionThroughANewOrder) {
    write(json::array({record("a", "A"), record("b", "B"), record("c", "C")}).dump());
    auto store = make();
    store->setSelectedDriveIndex(2);
    EXPECT_EQ(store->selectedDriveID(), "c");
    struct Case {
        std::vector<std::string> order;
        std::int64_t index;
    };
    const std::vector<Case> cases{{{"c", "a", "b"}, 0}, {{"a", "c", "b"}, 1}, {{"b", "a", "c"}, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order[0] + c.order[1] + c.order[2]);
        std::vector<DrivePtr> reordered;
        for (const auto& id : c.order)
            for (const auto& d : store->drives())
                if (d->id() == id) reordered.push_back(d);
        store->setDrives(reordered);
        EXPECT_EQ(store->selectedDriveIndex(), c.index);
        EXPECT_EQ(store->selectedDrive()->id(), "c");
        EXPECT_EQ(defaults().integer("selectedDriveIndex"), c.index);
        EXPECT_EQ(defaults().string("selectedDriveID"), "c");
    }
    // The file in the new order with an index that another run left behind.
    ASSERT_TRUE(store->saveFavorites());
    defaults().set("selectedDriveIndex", 0);
    auto next = make();
    EXPECT_EQ(next->selectedDrive()->id(), "c");
    EXPECT_EQ(next->selectedDriveIndex(), 2);
    // The selected connection gone: the index stays in range and the id
    // names the connection now selected.
    auto list = next->drives();
    list.pop_back();
    next->setDrives(list);
    EXPECT_EQ(next->selectedDriveIndex(), 1);
    EXPECT_EQ(next->selectedDriveID(), list[1]->id());

    // Connections added after a launch without any follow the same way.
    write("[]");
    std::filesystem::remove(dir.path() / "defaults.json");
    auto empty = make();
    empty->setDrives({next->drives()[0]});
    empty->setDrives({next->drives()[0], next->drives()[1]});
    empty->setSelectedDriveIndex(1);
    empty->setDrives({next->drives()[1], next->drives()[0]});
    EXPECT_EQ(empty->selectedDriveIndex(), 0);
    EXPECT_EQ(empty->selectedDriveID(), next->drives()[1]->id());
}

// A record written by hand with an empty id gets the id its connection runs
// under, in the file too (the engine finds its record by that id); a second
// record of a connection already loaded stays in the file unused; a list
// with two connections of one id or stable id is refused.
TEST_F(StoreTest, AnEmptyIdIsWrittenBackAndOneConnectionHasOneRecord) {
    json blank = record("", "Hand");
    json twin = record("a", "A again");
    write(json::array({record("a", "A"), blank, twin}).dump());
    auto store = make();
    ASSERT_EQ(store->drives().size(), 2u);
    const DrivePtr hand = store->drives()[1];
    EXPECT_EQ(hand->id().size(), 36u);
    const json saved = json::parse(orbisk_test::read_file(file()));
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[1]["id"], hand->id());
    EXPECT_EQ(saved[1]["stable_id"], hand->stableId());
    EXPECT_EQ(saved[2]["name"], "A again");  // kept as it was
    // The next launch finds the same connection under the same id.
    auto next = make();
    ASSERT_EQ(next->drives().size(), 2u);
    EXPECT_EQ(next->drives()[1]->id(), hand->id());
    EXPECT_EQ(next->drives()[1]->stableId(), hand->stableId());

    auto list = store->drives();
    list.push_back(Drive::copyOf(*list[0]));  // the same stable id
    EXPECT_FALSE(store->setDrives(list));
    list.back() = std::make_shared<Drive>("a", "Other", "s3", "u2", "h", "", json::object());  // the same id
    EXPECT_FALSE(store->setDrives(list));
    EXPECT_EQ(store->drives().size(), 2u);
    list.back() = std::make_shared<Drive>("b", "Other", "s3", "u2", "h", "", json::object());
    EXPECT_TRUE(store->setDrives(list));
    EXPECT_EQ(store->drives().size(), 3u);
}
