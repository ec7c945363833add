// The extension against a scriptable messaging client: domain parsing, item
// records, attributes and decorations, lookup, paging, changes and anchors,
// fetch, create, delete and each row of modify.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "fileprovider/KestruneFileProvider.h"
#include "fileprovider/KestruneFileProviderItemEnumerator.h"
#include "platform/clock/clock.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
namespace fp = orbisk::fileprovider;
using namespace orbisk::kestrune;
using nlohmann::json;

namespace {

// Records every command and answers from a script, at once, on the calling
// thread. A command without a scripted answer is never answered.
class FakeClient final : public KvClient {
public:
    // One received command. The command text is the engine's name for it, which is also the key
    // into replies and can differ from the method's name: itemJSON is recorded as
    // "itemForIdentifier" and enumerateChanges as "enumerateDeletedJSON". A new test must script
    // and count by the recorded text.
    struct Call {
        std::string command;
        std::map<std::string, std::string> args;
    };
    // Commands in the order they arrived. A command is recorded before it is answered, so held or
    // unanswered ones count too, and tests can check both how often and in which order the
    // provider asked.
    std::vector<Call> calls;
    // One entry holds the answers to one request, given one after another within that call, which
    // is how progress messages followed by a result are scripted. Two entries in the list are
    // therefore two messages to the same request, not answers to two requests.
    std::map<std::string, std::vector<std::optional<std::string>>> replies;  // by command
    // Handed to the completion of a delete as it stands, so unset means success. It is not used up
    // by a delete: a test that sets it gets the same error until it changes the field.
    std::optional<KvClientError> deleteError;
    bool deleteAnswers = true;
    std::string kind;
    // Runs before the fetch's answers, with the "toFolder" text (to write the file).
    std::function<void(const std::string&)> onFetch;
    // While set, listings are kept unanswered in `heldListings` (an engine
    // still at work on them); the test answers them when it chooses.
    bool holdListings = false;
    // Holds the completions themselves, moved out of the call. The test must call them and then
    // clear the list, since nothing here does so, and a leftover completion would be taken for one
    // of the next round.
    std::vector<TextCompletion> heldListings;

    // Adding the comparison counts 1 for a match and 0 otherwise. Most caching checks rest on this
    // number: if it has not grown after a request, the answer came from the provider's caches.
    std::size_t count(const std::string& command) const {
        std::size_t n = 0;
        for (auto& c : calls) n += c.command == command;
        return n;
    }

    void setKvMessagesName(const std::string& name) override { kind = name; }
    bool port(const std::string&) override { return true; }
    // The script is used up by the first lookup, so a second lookup without a new script is
    // recorded but gets no answer. A missing text in the script is passed on as an empty one,
    // because this completion takes plain text.
    void itemJSON(const std::string& identifier, const std::string&, TextCompletion completion) override {
        calls.push_back({"itemForIdentifier", {{"identifier", identifier}}});
        for (auto& r : take("itemForIdentifier")) completion(r.value_or(""), std::nullopt);
    }
    void enumerateItemsJSON(const std::string& itemID, const std::string& from, const std::string&,
                            TextCompletion completion) override {
        calls.push_back({"enumerateItemsJSON", {{"identifier", itemID}, {"from", from}}});
        // The hold comes after the call is recorded and before the script is looked at, so a held
        // listing counts as asked while its scripted answers are left for later listings.
        if (holdListings) return heldListings.push_back(std::move(completion));
        // Listings are answered with peek, not take: the same script answers again and again. A
        // test can thus list twice without scripting twice, and tells a cached answer from a new
        // one by the number of calls.
        for (auto& r : peek("enumerateItemsJSON")) completion(r.value_or(""), std::nullopt);
    }
    void enumerateChanges(const std::string&, const std::string& withID, const std::string&,
                          TextCompletion completion) override {
        calls.push_back({"enumerateDeletedJSON", {{"identifier", withID}}});
        for (auto& r : take("enumerateDeletedJSON")) completion(r.value_or(""), std::nullopt);
    }
    void fetchItem(const std::string& identifier, const std::string& toFolder, const std::string&,
                   ReturningCompletion completion) override {
        calls.push_back({"fetchItem", {{"identifier", identifier}, {"toFolder", toFolder}}});
        // The hook runs before the script is taken, so it may still set the answers of the very
        // fetch it was called for. The test with one fetch nested in another depends on this
        // order.
        if (onFetch) onFetch(toFolder);
        // Keeps what the completion returned for each message. The tests expect 1 after a progress
        // message, asking for more, and 0 after the message that ends the request.
        for (auto& r : take("fetchItem")) returns.push_back(completion(r.value_or(""), std::nullopt));
    }
    void uploadItem(const std::string& atPath, const std::string& parentID, const std::string& name,
                    std::optional<Date> mtime, const std::string&, OptionalTextReturningCompletion completion) override {
        // The cast drops the fraction of a second: a date of 1'700'000'000'900 ms is noted as
        // "1700000000". No date is noted as "0", so an upload's arguments have an mtime in either
        // case, unlike those of updateItem.
        std::string seconds =
            mtime ? std::to_string(std::chrono::duration_cast<std::chrono::seconds>(mtime->time_since_epoch()).count())
                  : "0";
        // The file has to be read during the call, because the provider removes its staged copy
        // once the upload has been answered. For a folder the body stays empty, and
        // uploadedWasFolder tells that apart from an empty file.
        std::ifstream in(atPath);
        uploadedWasFolder = fs::is_directory(atPath);
        std::stringstream body;
        body << in.rdbuf();
        uploadedBody = body.str();
        calls.push_back({"uploadItemAtPath", {{"path", atPath}, {"parentID", parentID}, {"name", name}, {"mtime", seconds}}});
        // The optional text is passed on unchanged here, so a completion can see the difference
        // between no text and an empty one. The lookup, listing and fetch answers above turn the
        // first into the second.
        for (auto& r : take("uploadItemAtPath")) returns.push_back(completion(r, std::nullopt));
    }
    void updateItem(const std::string& identifier, const std::string& parentID, const std::string& name,
                    std::optional<Date> mtime, std::optional<int> mode, const std::string&,
                    OptionalTextReturningCompletion completion) override {
        calls.push_back({"updateItem", {{"identifier", identifier}, {"parentID", parentID}, {"name", name}}});
        // The keys for mtime and mode are added just when the provider passed a value. Comparing
        // the whole argument map therefore also proves that a rename sent neither a date nor a
        // mode.
        if (mtime)
            calls.back().args["mtime"] = std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(mtime->time_since_epoch()).count());
        if (mode) calls.back().args["mode"] = std::to_string(*mode);
        for (auto& r : take("updateItem")) returns.push_back(completion(r, std::nullopt));
    }
    void deleteItem(const std::string& identifier, bool recursive, const std::string&,
                    ErrorReturningCompletion completion) override {
        // The recursive flag is noted as text since the arguments are a map of strings. It is the
        // flag the provider sent, which the delete test shows to differ from the one its caller
        // gave.
        calls.push_back({"deleteItem", {{"identifier", identifier}, {"recursive", recursive ? "true" : "false"}}});
        if (deleteAnswers) completion(deleteError);
    }

    // Grows across requests and is not cleared by the client. A test that compares the whole list
    // has to clear it first if an earlier request in the same test was answered.
    std::vector<int> returns;
    std::string uploadedBody;
    bool uploadedWasFolder = false;

private:
    // The entry is copied and erased before the first answer is given. A completion may then start
    // another request or set a new script for the same command without disturbing the loop that is
    // still running over the copy.
    std::vector<std::optional<std::string>> take(const std::string& c) {
        auto r = replies[c];
        replies.erase(c);
        return r;
    }
    // Returns a copy for the same reason as take, but leaves the script in place. For a command
    // with no script the lookup creates an empty list, so the loop over it gives no answer.
    std::vector<std::optional<std::string>> peek(const std::string& c) { return replies[c]; }
};

// A complete record that the tests then bend by changing or erasing one key. Parent "0" stands for
// the root, and glacier 0 gives the storage class STANDARD. The folder flag is a number here; the
// record tests also try it as true and left out.
json record(const std::string& id, const std::string& name, const std::string& parent = "0", int folder = 0) {
    return json{{"itemID", id}, {"name", name}, {"parentID", parent}, {"folder", folder},
                {"mtime", 1'700'000'000}, {"size", 5}, {"glacier", 0}};
}

// Notes what one listing request reports. The two counters separate an empty folder (no items
// call, one finish) from a failure (no finish, error set), which would look alike if just the
// names were kept.
struct Collect final : fp::EnumerationObserver {
    // The page size the observer suggests. Without a value, or with one below 1, the provider
    // falls back to its default, which the paging test shows to be 200 items.
    std::optional<std::int64_t> pageSize;
    std::vector<std::string> names;
    int didCalls = 0, finishCalls = 0;
    std::optional<fp::Page> next;
    std::optional<fp::Error> error;
    void didEnumerateItems(std::vector<fp::ItemPtr> items) override {
        ++didCalls;
        for (auto& i : items) names.push_back(i->filename());
    }
    void finishEnumerating(std::optional<fp::Page> page) override {
        ++finishCalls;
        // The token for the page after this one, or nothing after the last page. It is assigned on
        // each finish, so it belongs to the latest one.
        next = page;
    }
    void finishEnumeratingWithError(fp::Error e) override { error = e; }
    std::optional<std::int64_t> suggestedPageSize() const override { return pageSize; }
};

// Notes what one change enumeration reports. Both lists keep one inner list per call, so a call
// with no items ({{}}) can be told from no call at all ({}): an empty folder does the first, an
// unreachable engine the second.
struct Changes final : fp::ChangeObserver {
    std::vector<std::vector<std::string>> updated;  // names, one list per call
    std::vector<std::vector<std::string>> deleted;
    std::vector<std::pair<fp::SyncAnchor, bool>> finished;
    void didUpdateItems(std::vector<fp::ItemPtr> items) override {
        updated.emplace_back();
        for (auto& i : items) updated.back().push_back(i->filename());
    }
    void didDeleteItems(std::vector<fp::ItemIdentifier> ids) override { deleted.push_back(ids); }
    void finishEnumeratingChanges(fp::SyncAnchor a, bool more) override { finished.emplace_back(a, more); }
    // An error is not kept, but it still shows: `finished` stays empty then, and the tests expect
    // one entry in it.
    void finishEnumeratingWithError(fp::Error) override {}
};

// An anchor has exactly five letters or digits. The cast is needed because isalnum is undefined
// for a negative char, which a byte above 127 can be where char is signed.
bool isAnchor(const fp::SyncAnchor& a) {
    if (a.data.size() != 5) return false;
    for (char c : a.data)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// Gives each test its own clock, temporary folder, client and provider. As the client answers
// inside the call, a result can be checked right after the request; a test must hold listings on
// purpose to see the time in between.
class ExtensionTest : public ::testing::Test {
protected:
    orbisk::VirtualClock vclock;
    // Declared after the clock it installs and before the provider. Members are destroyed in
    // reverse, so the provider goes first, while the virtual clock is still installed, and the
    // clock itself goes last. Reordering these members would break that.
    orbisk::ScopedClock scoped{vclock};
    orbisk_test::TempDir dir;
    std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
    std::shared_ptr<KestruneFileProvider> provider;

    // The identifier ends in the drive and the access mode, so the provider works on "drive42"
    // with a writable root. Tests that expect writableRoot to be true rely on this choice.
    void SetUp() override { make("com.tarnwell.Photos.drive42.rw"); }
    // The provider's temporary files go below "tmp" in the test's own folder, so tests can count
    // what is left there without meeting files of their own, such as upload sources written next
    // to it.
    void make(const std::string& identifier) {
        auto manager = std::make_shared<fp::Manager>(fp::Domain{identifier, "x"}, dir.path() / "tmp");
        provider = KestruneFileProvider::create(fp::Domain{identifier, "x"}, client, manager);
    }
    // Takes a new enumerator for each call. Whatever a second listing reuses must therefore be
    // kept by the provider, not by an enumerator, and that is what the caching tests look at.
    std::shared_ptr<Collect> list(const fp::ItemIdentifier& container, fp::Page page,
                                  std::optional<std::int64_t> size = 200) {
        auto obs = std::make_shared<Collect>();
        obs->pageSize = size;
        provider->enumerator(container)->enumerateItems(obs, page);
        return obs;
    }
    // Makes records "i0", "i1" and so on, named "n0", "n1" and so on, so a name shows its place in
    // the list. It replaces the earlier script, and it stays in force for later listings.
    void scriptListing(int n) {
        json arr = json::array();
        for (int i = 0; i < n; ++i) arr.push_back(record("i" + std::to_string(i), "n" + std::to_string(i)));
        client->replies["enumerateItemsJSON"] = {arr.dump()};
    }
    // Counts folders as well as regular files. Use this one to prove that nothing at all is left
    // behind; the next one ignores working folders that the provider may keep for later fetches.
    std::size_t filesBelow(const fs::path& p) {
        std::size_t n = 0;
        for (auto& e : fs::recursive_directory_iterator(p)) n += e.is_regular_file() || e.is_directory();
        return n;
    }
    std::size_t regularFilesBelow(const fs::path& p) {
        std::size_t n = 0;
        for (auto& e : fs::recursive_directory_iterator(p)) n += e.is_regular_file();
        return n;
    }
};

// ---- domain ----------------------------------------------------------------

TEST(KestruneDomain, IdentifierIsReadFromItsEnd) {
    // The last part must be exactly "rw" for a writable root: "RW" and "rw" with a trailing blank
    // are read-only. The drive is the part before it, so further dots or an empty part in front do
    // not matter. An identifier without a dot gives an empty drive and is read-only.
    struct Case {
        std::string identifier, drive;
        bool writable;
    } cases[] = {
        {"com.tarnwell.Photos.abc123.rw", "abc123", true},
        {"com.tarnwell.my.photos.abc123.rw", "abc123", true},
        {"com.tarnwell..abc123.ro", "abc123", false},
        {"com.tarnwell.x.abc123.RW", "abc123", false},
        {"com.tarnwell.x.abc123.rw ", "abc123", false},
        {"com.tarnwell.x.abc123.ro", "abc123", false},
        {"drive.rw", "drive", true},
        {"drive.ro", "drive", false},
        {"nodots", "", false},
    };
    for (auto& c : cases) {
        auto parts = parseDomainIdentifier(c.identifier);
        EXPECT_EQ(parts.driveId, c.drive) << c.identifier;
        EXPECT_EQ(parts.writableRoot, c.writable) << c.identifier;
    }
}

TEST(KestruneNames, UniqueTextsDifferAcrossThreadsAndKeepTheirForm) {
    // 8 threads making 500 texts each must end as 4000 different entries in the set. One text made
    // twice, in the same thread or in two, would leave the set smaller.
    constexpr int threads = 8;
    constexpr int per_thread = 500;
    std::mutex mutex;
    std::set<std::string> seen;
    std::vector<std::string> malformed;
    std::vector<std::thread> workers;
    const std::regex form("[0-9A-F]{16}-[0-9A-F]{16}-[0-9]+");
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            // Each thread gathers its texts without the shared lock, so the threads really call
            // uniqueText() at the same time. Taking the lock around the calls would line them up
            // and hide a clash between threads.
            std::vector<std::string> mine;
            for (int i = 0; i < per_thread; ++i) mine.push_back(uniqueText());
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& text : mine) {
                // Bad texts are collected here and judged after the threads have been joined, so
                // the assertion is made once, on the test's own thread.
                if (!std::regex_match(text, form)) malformed.push_back(text);
                seen.insert(text);
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
    // Reading front() is fine although the list is expected to be empty: GoogleTest evaluates the
    // streamed message only when the check fails, and then the list has an entry.
    EXPECT_TRUE(malformed.empty()) << malformed.front();
    // The random parts differ too, not only the count at the end.
    std::set<std::string> heads;
    // The first 33 characters are the two groups of 16 hexadecimal digits and the dash between
    // them. Leaving out the count behind them shows that the texts would differ even without it.
    for (const auto& text : seen) heads.insert(text.substr(0, 33));
    EXPECT_EQ(heads.size(), seen.size());
}

TEST_F(ExtensionTest, ConstructionSetsKindFieldsAndTemporaryFolder) {
    EXPECT_EQ(client->kind, "kvclient");
    EXPECT_EQ(provider->domain, "drive42");
    EXPECT_TRUE(provider->writableRoot);
    // tempURL is optional, so it is asserted before it is read. The folder must exist as soon as
    // the provider does, because fetches and uploads put their files there.
    ASSERT_TRUE(provider->tempURL);
    EXPECT_TRUE(fs::is_directory(*provider->tempURL));
    EXPECT_EQ(provider->storage->count(), 0u);
}

// ---- item record -------------------------------------------------------------

TEST(KestruneItem, RecordsBecomeItems) {
    // A record without an atime gets the current time as its last-use date. With a virtual clock
    // that nobody advances, that time can be compared exactly.
    orbisk::VirtualClock vc;
    orbisk::ScopedClock sc(vc);
    auto base = record("k1", "a.txt");
    // Each row edits a copy of the plain record and checks the item made from it. The rows mark
    // where a rule ends: parent "0" becomes the root's identifier, but "00" and " 0" stay as they
    // are; glacier 4 and 5 name a class, while 1 and 3 fall back to STANDARD.
    struct Case {
        std::string what;
        std::function<void(json&)> change;
        std::function<void(const KestruneFileProviderItem&)> check;
    } cases[] = {
        {"root parent and glacier", [](json& j) { j["glacier"] = 4; },
         [](auto& i) {
             EXPECT_EQ(i.parentID(), fp::kRootContainerItemIdentifier);
             EXPECT_EQ(i.storageClass(), "GLACIER");
             EXPECT_FALSE(i.folder);
             EXPECT_EQ(i.mTime, fp::Date(std::chrono::seconds(1'700'000'000)));
         }},
        {"parent 00 kept", [](json& j) { j["parentID"] = "00"; }, [](auto& i) { EXPECT_EQ(i.parentID(), "00"); }},
        {"parent blank 0 kept", [](json& j) { j["parentID"] = " 0"; }, [](auto& i) { EXPECT_EQ(i.parentID(), " 0"); }},
        {"glacier 1", [](json& j) { j["glacier"] = 1; }, [](auto& i) { EXPECT_EQ(i.storageClass(), "STANDARD"); }},
        {"glacier 3", [](json& j) { j["glacier"] = 3; }, [](auto& i) { EXPECT_EQ(i.storageClass(), "STANDARD"); }},
        {"glacier 5", [](json& j) { j["glacier"] = 5; }, [](auto& i) { EXPECT_EQ(i.storageClass(), "DEEP_ARCHIVE"); }},
        {"no glacier", [](json& j) { j.erase("glacier"); }, [](auto& i) { EXPECT_EQ(i.storageClass(), "STANDARD"); }},
        {"folder true", [](json& j) { j["folder"] = true; }, [](auto& i) { EXPECT_TRUE(i.folder); }},
        {"folder 1", [](json& j) { j["folder"] = 1; }, [](auto& i) { EXPECT_TRUE(i.folder); }},
        {"no folder", [](json& j) { j.erase("folder"); }, [](auto& i) { EXPECT_FALSE(i.folder); }},
        {"5 GiB", [](json& j) { j["size"] = 5368709120LL; }, [](auto& i) { EXPECT_EQ(i.size, 5368709120LL); }},
        {"size as text", [](json& j) { j["size"] = "5"; }, [](auto& i) { EXPECT_EQ(i.size, 0); }},
        {"no atime", [](json&) {}, [&](auto& i) { EXPECT_EQ(i.aTime, vc.wall_now()); }},
        {"atime 0", [](json& j) { j["atime"] = 0; }, [](auto& i) { EXPECT_EQ(i.aTime, fp::Date{}); }},
        {"largest mtime", [](json& j) { j["mtime"] = 4294967295LL; },
         [](auto& i) { EXPECT_EQ(i.mTime, fp::Date(std::chrono::seconds(4294967295LL))); }},
        {"item id never translated", [](json& j) { j["itemID"] = "0"; }, [](auto& i) { EXPECT_EQ(i.itemID(), "0"); }},
        {"no mode", [](json&) {},
         [](auto& i) { EXPECT_EQ(i.fileSystemFlags(), std::uint32_t{fp::kUserReadable | fp::kUserWritable}); }},
        {"mode set through a mount", [](json& j) { j["mode"] = 0751; },
         [](auto& i) {
             // Of the mode 0751 just the owner's digit counts: 7 gives read, write and execute,
             // while 5 and 1 for the group and others have no effect. Likewise 0444 leaves the
             // owner readable alone, and a record without a mode is readable and writable.
             EXPECT_EQ(i.fileSystemFlags(),
                       std::uint32_t{fp::kUserReadable | fp::kUserWritable | fp::kUserExecutable});
         }},
        {"read-only mode", [](json& j) { j["mode"] = 0444; },
         [](auto& i) { EXPECT_EQ(i.fileSystemFlags(), std::uint32_t{fp::kUserReadable}); }},
    };
    for (auto& c : cases) {
        // A fresh copy for each row, so that one row's change does not reach the next.
        json j = base;
        c.change(j);
        auto item = KestruneFileProviderItem::fromJSON(j, "d", false);
        ASSERT_TRUE(item) << c.what;
        SCOPED_TRACE(c.what);
        c.check(*item);
        // The version identifiers are fixed texts that do not depend on the record. A changed size
        // or date can therefore not be recognised by comparing versions.
        EXPECT_EQ(item->versionContentID(), "content-id");
        EXPECT_EQ(item->versionMetadataID(), "metadata-id");
    }
    // These four keys are required, and without one there is no item. The rows above show the
    // opposite for glacier, folder, atime and mode, which have defaults, and for a size of the
    // wrong type, which becomes 0.
    for (const char* key : {"name", "parentID", "itemID", "mtime"}) {
        json j = base;
        j.erase(key);
        EXPECT_FALSE(KestruneFileProviderItem::fromJSON(j, "d", false)) << key;
    }
    json numeric = base;
    // A required key must also have the right type: a numeric identifier is refused and not turned
    // into text. The line after the check does the same for JSON that is no object.
    numeric["itemID"] = 7;
    EXPECT_FALSE(KestruneFileProviderItem::fromJSON(numeric, "d", false));
    EXPECT_FALSE(KestruneFileProviderItem::fromJSON(json("ok"), "d", false));
}

// A record given as text (as listings carry them) makes the item its JSON
// makes, whether it is in the plain form the engine writes, read directly,
// or not; text that is no JSON is told apart from JSON that is no record.
TEST(KestruneItem, RecordTextsMakeTheItemsOfTheirJSON) {
    // Records without an atime take the time from the clock, and the two ways of reading a record
    // are compared field by field. If real time passed between the two, equal records would give
    // different items.
    orbisk::VirtualClock vc;
    orbisk::ScopedClock sc(vc);
    // The end of a record without its opening brace. Rows put their own keys in front of it, so
    // the extra keys come before the required ones.
    const std::string plain = R"("itemID":"A1","mtime":1700000000,"name":"a.txt","parentID":"0","size":5)";
    // No row states its expected item: the JSON parser's reading is the measure. The rows collect
    // what a direct reader could get wrong, such as escapes, raw UTF-8, blanks, a name given
    // twice, -0, fractions, exponents, a number too large for 64 bits, a leading zero and a
    // trailing comma.
    const std::vector<std::string> texts = {
        R"({"folder":0,"glacier":0,)" + plain + "}",
        R"({"folder":1,"glacier":4,"mode":420,)" + plain + "}",
        R"({"folder":true,"glacier":5,"atime":12,)" + plain + "}",
        " \n{ \"size\" : -3 , \"name\":\"b\",\"itemID\":\"B\" ,\"parentID\":\"P\",\"mtime\":0}\t",
        R"({"extra":null,"more":"x","n":7,"f":false,)" + plain + "}",
        R"({"nested":{"a":[1,2]},)" + plain + "}",
        R"({"name":"a\"b\\c\u00e9","itemID":"E","parentID":"0","mtime":1})",
        "{\"name\":\"caf\xc3\xa9\",\"itemID\":\"U\",\"parentID\":\"0\",\"mtime\":1}",
        R"({"name":"f","itemID":"F","parentID":"0","mtime":1.7e9,"size":2.5})",
        R"({"name":"g","itemID":"G","parentID":"0","mtime":-0,"size":"5","mode":null,"glacier":true})",
        R"({"name":"first","name":"second","itemID":"D","parentID":"0","mtime":1})",
        R"({"name":"big","itemID":"H","parentID":"0","mtime":1,"size":99999999999999999999})",
        R"({"name":"h","itemID":"H","parentID":"0","mtime":123456789012345678})",
        R"({"name":null,"itemID":"N","parentID":"0","mtime":1})",
        R"({"name":"x","itemID":7,"parentID":"0","mtime":1})",
        R"({"name":"x","itemID":"I","parentID":"0"})",
        "{}",
        "[]",
        "\"text\"",
        "5",
        // Not JSON at all.
        R"({"name":"x","itemID":"I","parentID":"0","mtime":01})",
        R"({"name":"x","itemID":"I","parentID":"0","mtime":1,})",
        R"({"name":"x","itemID":"I","parentID":"0","mtime":1)",
        R"({"name":"x","itemID":"I","parentID":"0","mtime":1.})",
        R"({"name":"x","itemID":"I","parentID":"0","mtime":-})",
        R"({"name":"x","itemID":"I","parentID":"0","mtime":1} x)",
        "{\"name\":\"\xff\",\"itemID\":\"I\",\"parentID\":\"0\",\"mtime\":1}",
        "{\"name\":\"tab\there\",\"itemID\":\"I\",\"parentID\":\"0\",\"mtime\":1}",
        "",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // The last argument turns exceptions off, so bad text gives a discarded value instead of a
        // throw. That value decides below whether the text counts as well formed.
        const auto parsed = json::parse(text, nullptr, false);
        bool wellFormed = false;
        auto item = KestruneFileProviderItem::fromJSONText(text, "d", true, nullptr, &wellFormed);
        // wellFormed speaks of the text, not of the record: "[]" and "5" are well formed yet make
        // no item. A caller can thus tell a broken answer from a proper one that holds no record.
        EXPECT_EQ(wellFormed, !parsed.is_discarded());
        auto expected = parsed.is_discarded() ? nullptr : KestruneFileProviderItem::fromJSON(parsed, "d", true);
        // Either both ways give an item or neither does. The assertion has to come first, since
        // the comparisons below read both pointers after testing just one of them.
        ASSERT_EQ(static_cast<bool>(item), static_cast<bool>(expected));
        if (!item) continue;
        EXPECT_EQ(item->encode(), expected->encode());
        // Mode, writableRoot and domain are compared on their own. The last two do not survive
        // encode() and decode(), as the next test shows, so equal encoded forms alone would not
        // prove them equal.
        EXPECT_EQ(item->mode, expected->mode);
        EXPECT_EQ(item->writableRoot, expected->writableRoot);
        EXPECT_EQ(item->domain(), expected->domain());
    }
}

TEST(KestruneItem, RootTrashAndSerialisableForm) {
    auto root = KestruneFileProviderItem::root("d", true);
    EXPECT_EQ(root->name(), "Kestrune");
    EXPECT_TRUE(root->folder && root->isRoot);
    EXPECT_EQ(root->itemID(), fp::kRootContainerItemIdentifier);
    // The root is its own parent. Code that climbs from an item to its ancestors has to stop at
    // the root's identifier, as there is no empty parent to end on.
    EXPECT_EQ(root->parentID(), fp::kRootContainerItemIdentifier);
    auto trash = KestruneFileProviderItem::trash(fp::kTrashContainerItemIdentifier, "d", true);
    EXPECT_EQ(trash->name(), "trash");
    EXPECT_FALSE(trash->isRoot);

    auto item = KestruneFileProviderItem::fromJSON(record("k", "file.bin", "p9"), "d", true);
    // Set to something other than the default, so that the check after decoding shows the class
    // was carried over and not just filled in again.
    item->setStorageClass("GLACIER");
    json form = item->encode();
    EXPECT_EQ(form.size(), 10u);
    auto back = KestruneFileProviderItem::decode(form);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name(), "file.bin");
    EXPECT_EQ(back->itemID(), "k");
    EXPECT_EQ(back->parentID(), "p9");
    EXPECT_EQ(back->size, 5);
    EXPECT_EQ(back->mTime, item->mTime);
    EXPECT_EQ(back->storageClass(), "GLACIER");
    // What belongs to the provider's domain is not restored: a decoded item has an empty domain
    // and is not writable, although this one was made with "d" and true.
    EXPECT_EQ(back->domain(), "");
    EXPECT_FALSE(back->writableRoot);
    // One missing key is enough for decode() to give no item; it does not fill in a default as
    // fromJSON does for a missing atime.
    form.erase("aTime");
    EXPECT_FALSE(KestruneFileProviderItem::decode(form));
}

TEST(KestruneItem, ItemsWithoutADateHaveNone) {
    // A record with an mtime of 0 or below still makes an item, but one without a date, so 1970 is
    // not shown as its age. The smallest value that counts is 1. The creation date follows the
    // modification date in each row.
    auto dated = [](json mtime, bool folder) {
        json j = record("k", "x", "p", folder ? 1 : 0);
        j["mtime"] = mtime;
        return KestruneFileProviderItem::fromJSON(j, "d", false);
    };
    const auto when = fp::Date(std::chrono::seconds(1'700'000'000));
    struct Case {
        std::string what;
        ItemRef item;
        std::optional<fp::Date> date;
    } cases[] = {
        {"root", KestruneFileProviderItem::root("d", false), std::nullopt},
        {"trash", KestruneFileProviderItem::trash(fp::kTrashContainerItemIdentifier, "d", false), std::nullopt},
        {"folder with mtime 0", dated(0, true), std::nullopt},
        {"file with mtime 0", dated(0, false), std::nullopt},
        {"negative mtime", dated(-5, true), std::nullopt},
        {"folder with a date", dated(1'700'000'000, true), when},
        {"one second after 1970", dated(1, false), fp::Date(std::chrono::seconds(1))},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.item);
        EXPECT_EQ(c.item->contentModificationDate(), c.date);
        EXPECT_EQ(c.item->creationDate(), c.date);
    }
}

// ---- attributes and decorations ---------------------------------------------

TEST(KestruneItem, AttributesAndDecorations) {
    auto make = [](const std::string& parent, bool folder, const std::string& cls, bool writable) {
        auto i = KestruneFileProviderItem::fromJSON(record("x", "x", parent, folder ? 1 : 0), "d", writable);
        i->setStorageClass(cls);
        return i;
    };
    using Info = fp::UserInfo;
    using Decs = std::optional<std::vector<std::string>>;
    // In these rows capabilities are 127 except for the read-only root, which has 1. "isBucket"
    // goes to the read-only root and to a folder directly under it. The bucket badge wins over the
    // storage class: a deep archive file under the root shows the badge, and one further down
    // shows its class.
    struct Case {
        std::string what;
        ItemRef item;
        std::uint32_t caps;
        Info info;
        Decs decs;
    } cases[] = {
        {"read-only root", KestruneFileProviderItem::root("d", false), 1, Info{{"isBucket", 1LL}, {"isFolder", 1LL}},
         Decs{{kBucketBadge}}},
        {"writable root", KestruneFileProviderItem::root("d", true), 127, Info{{"isFolder", 1LL}}, Decs{{kBucketBadge}}},
        {"bucket", make("0", true, "STANDARD", false), 127, Info{{"isBucket", 1LL}, {"isFolder", 1LL}},
         Decs{{kBucketBadge}}},
        {"file under writable root", make("0", false, "STANDARD", true), 127, Info{}, Decs{{kBucketBadge}}},
        {"glacier below", make("p", false, "GLACIER", true), 127, Info{{"storageClass", std::string("GLACIER")}},
         Decs{{kGlacierDecoration}}},
        {"deep archive under root", make("0", false, "DEEP_ARCHIVE", true), 127,
         Info{{"storageClass", std::string("GLACIER_DEEP_ARCHIVE")}}, Decs{{kBucketBadge}}},
        {"deep archive below", make("p", false, "DEEP_ARCHIVE", false), 127,
         Info{{"storageClass", std::string("GLACIER_DEEP_ARCHIVE")}}, Decs{{kDeepArchiveDecoration}}},
        {"standard below", make("p", false, "STANDARD", false), 127, Info{}, std::nullopt},
        {"trash", KestruneFileProviderItem::trash(fp::kTrashContainerItemIdentifier, "d", false), 127,
         Info{{"isFolder", 1LL}}, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.item->capabilities(), c.caps);
        EXPECT_EQ(c.item->userInfo(), c.info);
        EXPECT_EQ(c.item->decorations(), c.decs);
        // 6 is readable plus writable, the flags the record test above names for an item without a
        // mode. No row here sets a mode.
        EXPECT_EQ(c.item->fileSystemFlags(), 6u);
        EXPECT_EQ(c.item->childItemCount(), 0);
        EXPECT_EQ(c.item->creationDate(), c.item->contentModificationDate());
        EXPECT_EQ(c.item->symlinkTargetPath(), std::string());
        EXPECT_FALSE(c.item->tagData());
        EXPECT_EQ(c.item->itemVersion(), (fp::ItemVersion{"content-id", "metadata-id"}));
    }
    EXPECT_EQ(make("p", true, "STANDARD", true)->contentType(), fp::ContentType::directory);
}

// ---- item lookup -------------------------------------------------------------

TEST_F(ExtensionTest, ItemLookupAnswers) {
    // Shared between the lookup helper and its completion, since a lookup may also stay
    // unanswered. The counter shows a completion called twice, which the item alone would not.
    struct Outcome {
        fp::ItemPtr item;
        std::optional<fp::Error> error;
        int calls = 0;
    };
    auto lookup = [&](const std::string& id) {
        auto out = std::make_shared<Outcome>();
        auto progress = provider->item(id, [out](fp::ItemPtr i, std::optional<fp::Error> e) {
            out->item = i;
            out->error = e;
            out->calls++;
        });
        // The progress is complete when the call returns, even for the last lookup of this test,
        // which gets no answer. It must not be taken as a sign that the completion has run.
        EXPECT_EQ(progress->completedUnitCount(), 1);
        return out;
    };
    auto root = lookup(fp::kRootContainerItemIdentifier);
    EXPECT_EQ(root->item->filename(), "Kestrune");
    EXPECT_EQ(lookup(fp::kTrashContainerItemIdentifier)->item->filename(), "trash");
    // The root and the trash are built in the provider, so neither lookup may reach the engine.
    EXPECT_EQ(client->calls.size(), 0u);

    client->replies["itemForIdentifier"] = {""};
    auto gone = lookup("a");
    EXPECT_TRUE(gone->error && gone->error->is(fp::kFileProviderErrorDomain, -1004));
    client->replies["itemForIdentifier"] = {"{}"};
    auto missing = lookup("a");
    EXPECT_TRUE(missing->error && missing->error->is(fp::kFileProviderErrorDomain, fp::kErrorNoSuchItem));
    client->replies["itemForIdentifier"] = {"ok"};
    EXPECT_TRUE(lookup("a")->error) << "an answer that is no record is an error";
    // Two messages for one request. The first settles it, so the item must be "a.txt" and the
    // completion must have run once.
    client->replies["itemForIdentifier"] = {record("a", "a.txt").dump(), record("a", "twice").dump()};
    auto found = lookup("a");
    EXPECT_EQ(found->calls, 1) << "a second message changes nothing";
    EXPECT_EQ(found->item->filename(), "a.txt");
    EXPECT_EQ(client->count("itemForIdentifier"), 4u) << "a lookup never fills the cache";

    // An enumeration fills the item cache for 10 seconds.
    scriptListing(3);
    list(fp::kRootContainerItemIdentifier, fp::Page::initialPageSortedByName());
    EXPECT_EQ(lookup("i1")->item->filename(), "n1");
    EXPECT_EQ(client->count("itemForIdentifier"), 4u);
    // One second past the 10 seconds an entry lives. The lookup after it has no scripted answer;
    // what counts is that it was asked, which brings the number of requests from 4 to 5.
    vclock.advance(std::chrono::seconds(11));
    lookup("i1");
    EXPECT_EQ(client->count("itemForIdentifier"), 5u);
}

// ---- paging ------------------------------------------------------------------

TEST_F(ExtensionTest, PagesCoverTheListWithoutGapOrOverlap) {
    // The expected sizes leave out pages without items. 201 items by 200 give pages of 200 and 1,
    // while 200 by 200 give one page and no empty page after it. An empty list gives no sizes,
    // though its single request still finishes once.
    struct Case {
        int items;
        std::optional<std::int64_t> size;
        std::vector<std::size_t> pages;
    } cases[] = {
        {201, 1, std::vector<std::size_t>(201, 1)},
        {201, 200, {200, 1}},
        {201, 201, {201}},
        {200, 200, {200}},
        {450, 200, {200, 200, 50}},
        {3, 0, {3}},             // a size below 1 falls back to the default
        {250, std::nullopt, {200, 50}},
        {0, 200, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.items) + " items");
        provider->emptyCaches();
        client->calls.clear();
        scriptListing(c.items);
        std::vector<std::string> all;
        std::vector<std::size_t> sizes;
        fp::Page page = fp::Page::initialPageSortedByDate();
        // The limit ends the loop if a token kept leading to another page. The longest row needs
        // 201 rounds, well below 1000.
        for (int guard = 0; guard < 1000; ++guard) {
            auto obs = list(fp::kRootContainerItemIdentifier, page, c.size);
            ASSERT_FALSE(obs->error);
            EXPECT_EQ(obs->finishCalls, 1);
            if (!obs->names.empty()) sizes.push_back(obs->names.size());
            EXPECT_LE(obs->didCalls, 1);
            all.insert(all.end(), obs->names.begin(), obs->names.end());
            if (!obs->next) break;
            page = *obs->next;
        }
        EXPECT_EQ(sizes, c.pages);
        ASSERT_EQ(all.size(), static_cast<std::size_t>(c.items));
        // Comparing each name with its place also catches items that were repeated or put in
        // another order, which the total alone would miss.
        for (int i = 0; i < c.items; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)], "n" + std::to_string(i));
        // The first page's request brings the whole list, and the later pages are cut from the
        // cache. The virtual clock stands still here, so the list cannot expire between two pages.
        EXPECT_EQ(client->count("enumerateItemsJSON"), 1u) << "one engine request serves every page";
    }
    // The second page's token of a 201-item list is offset 200.
    provider->emptyCaches();
    scriptListing(201);
    auto first = list(fp::kRootContainerItemIdentifier, fp::Page::initialPageSortedByName());
    ASSERT_TRUE(first->next);
    // The token is the offset as eight bytes, lowest first: 200 is C8 followed by seven zero
    // bytes. The length has to be given, because the literal would otherwise end at its first zero
    // byte.
    EXPECT_EQ(first->next->data, std::string("\xC8\0\0\0\0\0\0\0", 8));
    // Offsets 0 and below give the first page again; one past the end gives nothing.
    EXPECT_EQ(list(fp::kRootContainerItemIdentifier, fp::Page::fromOffset(-5))->names.size(), 200u);
    auto beyond = list(fp::kRootContainerItemIdentifier, fp::Page::fromOffset(500));
    EXPECT_TRUE(beyond->names.empty());
    EXPECT_FALSE(beyond->next);
}

TEST_F(ExtensionTest, ListingsAreCachedTenSecondsAndFailuresNever) {
    scriptListing(2);
    list("folder", fp::Page::initialPageSortedByName());
    list("folder", fp::Page::initialPageSortedByName());
    EXPECT_EQ(client->count("enumerateItemsJSON"), 1u);
    // Lists expire by the virtual clock: 11 seconds is just past their lifetime of 10, so the next
    // listing asks the engine again.
    vclock.advance(std::chrono::seconds(11));
    list("folder", fp::Page::initialPageSortedByName());
    EXPECT_EQ(client->count("enumerateItemsJSON"), 2u);

    for (std::string failure : {"", "{}", "not json"}) {
        SCOPED_TRACE("reply '" + failure + "'");
        provider->emptyCaches();
        client->calls.clear();
        client->replies["enumerateItemsJSON"] = {failure};
        auto obs = list("folder", fp::Page::initialPageSortedByName());
        ASSERT_TRUE(obs->error) << "a failed listing is an error, not an empty folder";
        EXPECT_EQ(obs->error->code, fp::kErrorServerUnreachable);
        EXPECT_EQ(obs->finishCalls, 0);
        list("folder", fp::Page::initialPageSortedByName());
        // The script stays in place, so the second listing fails the same way. Two requests show
        // that it did ask again; a cached failure would have kept the folder unreadable for the
        // whole lifetime.
        EXPECT_EQ(client->count("enumerateItemsJSON"), 2u) << "failures are not cached";
    }
    // An empty folder ("[]", or null as the engine answers it) is a success
    // and is cached.
    for (std::string reply : {"[]", "null"}) {
        SCOPED_TRACE("reply '" + reply + "'");
        provider->emptyCaches();
        client->calls.clear();
        client->replies["enumerateItemsJSON"] = {reply};
        auto empty = list("folder", fp::Page::initialPageSortedByName());
        EXPECT_FALSE(empty->error);
        // An empty folder makes no items call, just the finish. An observer that waits for items
        // before it takes a listing as done would wait in vain.
        EXPECT_EQ(empty->didCalls, 0);
        EXPECT_EQ(empty->finishCalls, 1);
        list("folder", fp::Page::initialPageSortedByName());
        EXPECT_EQ(client->count("enumerateItemsJSON"), 1u);
    }

    // Trash and working set are empty without asking.
    for (auto* c : {&fp::kTrashContainerItemIdentifier, &fp::kWorkingSetContainerItemIdentifier}) {
        auto obs = list(*c, fp::Page::initialPageSortedByName());
        EXPECT_EQ(obs->didCalls, 0);
        EXPECT_EQ(obs->finishCalls, 1);
        EXPECT_FALSE(obs->next);
    }
    // Still the one request of the last round above, since the calls were cleared at its start.
    // The trash and the working set added none.
    EXPECT_EQ(client->count("enumerateItemsJSON"), 1u);
}

TEST_F(ExtensionTest, AListingIsReadRecordByRecordWhateverItsTextHolds) {
    // Names with the characters that delimit records, and records laid out
    // with blanks between every token.
    const std::vector<std::string> names = {"a,b", "c]d", "e}f", "g\"h", "i\\j", "[k]", "{l}", "m\\\",n", "ünï"};
    json arr = json::array();
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Folders alternate with files and sizes count up from 100. If a record were cut at the
        // wrong place or read with its neighbour's fields, some item would show the wrong kind,
        // size or identifier.
        json r = record("id" + std::to_string(i), names[i], "0", i % 2 == 0 ? 1 : 0);
        r["size"] = 100 + static_cast<int>(i);
        arr.push_back(r);
    }
    // The same records three ways: without blanks, indented over several lines, and with blanks
    // around the whole list. All three must give the same items.
    for (const std::string& text : {arr.dump(), arr.dump(2), " \n" + arr.dump() + "\n "}) {
        SCOPED_TRACE(text.substr(0, 40));
        provider->emptyCaches();
        client->replies["enumerateItemsJSON"] = {text};
        std::vector<fp::ItemPtr> items;
        // Keeps the items themselves, as Collect keeps just their names. The pointer leads to a
        // list local to this round, which is enough because the listing is answered before
        // enumerateItems returns.
        struct Keep final : fp::EnumerationObserver {
            std::vector<fp::ItemPtr>* items;
            bool failed = false;
            void didEnumerateItems(std::vector<fp::ItemPtr> got) override {
                items->insert(items->end(), got.begin(), got.end());
            }
            void finishEnumerating(std::optional<fp::Page>) override {}
            void finishEnumeratingWithError(fp::Error) override { failed = true; }
            std::optional<std::int64_t> suggestedPageSize() const override { return 200; }
        };
        auto keep = std::make_shared<Keep>();
        keep->items = &items;
        provider->enumerator("folder")->enumerateItems(keep, fp::Page::initialPageSortedByName());
        ASSERT_FALSE(keep->failed);
        ASSERT_EQ(items.size(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(items[i]->filename(), names[i]);
            EXPECT_EQ(items[i]->itemIdentifier(), "id" + std::to_string(i));
            EXPECT_EQ(items[i]->documentSize(), 100 + static_cast<std::int64_t>(i));
            EXPECT_EQ(items[i]->contentType() == fp::ContentType::directory, i % 2 == 0);
        }
    }
    // A text cut short or with more after the list is no list: an error,
    // and nothing cached.
    const std::string whole = arr.dump();
    const std::string plain = record("p", "plain").dump();  // read without the JSON parser
    // Each text breaks the list at a different place: no closing bracket, cut in half, text after
    // the end, a stray comma, a missing comma between records. The last four put the break right
    // behind a plain record, where the direct reader has to notice it.
    for (const std::string& broken : {whole.substr(0, whole.size() - 1), whole.substr(0, whole.size() / 2),
                                      whole + "x", whole.substr(0, whole.size() - 1) + ",]", std::string("[,]"),
                                      std::string("[{\"itemID\":\"x\"} {}]"), "[" + plain + " x]",
                                      "[" + plain + plain + "]", "[" + plain + ",", "[" + plain}) {
        // Shows the last 30 characters, because most of these texts start alike and differ at
        // their end.
        SCOPED_TRACE(broken.substr(broken.size() > 30 ? broken.size() - 30 : 0));
        provider->emptyCaches();
        client->calls.clear();
        client->replies["enumerateItemsJSON"] = {broken};
        auto obs = list("folder", fp::Page::initialPageSortedByName());
        EXPECT_TRUE(obs->error);
        // Good records before the break must not be handed over. The whole text has to be read
        // before the first item goes to the observer, or half a folder would look like all of it.
        EXPECT_EQ(obs->didCalls, 0);
        list("folder", fp::Page::initialPageSortedByName());
        EXPECT_EQ(client->count("enumerateItemsJSON"), 2u) << "a broken listing is not cached";
    }
}

// ---- changes and anchors ----------------------------------------------------

TEST_F(ExtensionTest, ChangesReportDeletionsAndEmptyTheCaches) {
    for (auto* c : {&fp::kTrashContainerItemIdentifier, &fp::kWorkingSetContainerItemIdentifier}) {
        auto obs = std::make_shared<Changes>();
        provider->enumerator(*c)->enumerateChanges(obs, fp::SyncAnchor{"whatever"});
        ASSERT_EQ(obs->finished.size(), 1u);
        // The answer is a newly made anchor, not the one passed in: "whatever" has eight
        // characters and would fail this check.
        EXPECT_TRUE(isAnchor(obs->finished[0].first));
        EXPECT_FALSE(obs->finished[0].second);
    }
    EXPECT_EQ(client->count("enumerateDeletedJSON"), 0u);

    scriptListing(2);
    list(fp::kRootContainerItemIdentifier, fp::Page::initialPageSortedByName());
    // Makes sure there is something in the cache. Without this the check for zero further down
    // would pass even if the deletions emptied nothing.
    EXPECT_GT(provider->storage->count(), 0u);
    client->replies["enumerateDeletedJSON"] = {R"(["A","B"])"};
    auto obs = std::make_shared<Changes>();
    provider->enumerator(fp::kRootContainerItemIdentifier)->enumerateChanges(obs, fp::SyncAnchor{});
    ASSERT_EQ(obs->deleted.size(), 1u);
    EXPECT_EQ(obs->deleted[0], (std::vector<std::string>{"A", "B"}));
    ASSERT_EQ(obs->finished.size(), 1u);
    EXPECT_FALSE(obs->finished[0].second);
    // Deletions are reported by identifier alone, with no word of the folders they were in, so
    // both caches are emptied as a whole: the lists and the single items.
    EXPECT_EQ(provider->storage->count(), 0u);
    EXPECT_EQ(provider->itemStorage->count(), 0u);

    // No deletions and a failed request end alike: nothing is reported as deleted, the enumeration
    // still finishes, and the caches stay. The two bytes passed as an anchor are no valid one, and
    // that does not matter either.
    for (std::string reply : {"[]", ""}) {
        list(fp::kRootContainerItemIdentifier, fp::Page::initialPageSortedByName());
        client->replies["enumerateDeletedJSON"] = {reply};
        auto quiet = std::make_shared<Changes>();
        provider->enumerator("folder")->enumerateChanges(quiet, fp::SyncAnchor{"\x01\x02"});
        EXPECT_TRUE(quiet->deleted.empty());
        EXPECT_EQ(quiet->finished.size(), 1u);
        EXPECT_GT(provider->storage->count(), 0u) << "no deletion leaves the caches alone";
    }

    std::optional<fp::SyncAnchor> a, b;
    auto e = provider->enumerator(fp::kRootContainerItemIdentifier);
    // The completion runs before the call returns, so capturing local variables by reference is
    // sound. The two anchors are not compared, because they are random and could be equal.
    e->currentSyncAnchor([&](std::optional<fp::SyncAnchor> x) { a = x; });
    e->currentSyncAnchor([&](std::optional<fp::SyncAnchor> x) { b = x; });
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(isAnchor(*a) && isAnchor(*b));
    EXPECT_EQ(randomString(0), "");
    // A long text makes it likely that a character from outside the 62 letters and digits would
    // show, for instance from an index one past the end.
    auto s = randomString(5000);
    EXPECT_EQ(s.size(), 5000u);
    EXPECT_EQ(s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
}

TEST_F(ExtensionTest, FolderChangesReportTheChildrenListedAfreshThenTheDeletions) {
    scriptListing(1);
    list("folder", fp::Page::initialPageSortedByName());
    ASSERT_EQ(client->count("enumerateItemsJSON"), 1u);

    // The peer changed: the change enumeration lists past the cache.
    scriptListing(3);
    client->replies["enumerateDeletedJSON"] = {"[]"};
    auto obs = std::make_shared<Changes>();
    provider->enumerator("folder")->enumerateChanges(obs, fp::SyncAnchor{});
    // The calls are the first listing, the new listing and the deletions. The order of the last
    // two matters: children are reported first, so an item deleted meanwhile is removed after the
    // update and not brought back by it.
    ASSERT_EQ(client->calls.size(), 3u);
    EXPECT_EQ(client->calls[1].command, "enumerateItemsJSON");
    EXPECT_EQ(client->calls[1].args["identifier"], "folder");
    EXPECT_EQ(client->calls[2].command, "enumerateDeletedJSON");
    EXPECT_EQ(obs->updated, (std::vector<std::vector<std::string>>{{"n0", "n1", "n2"}}));
    EXPECT_TRUE(obs->deleted.empty());
    ASSERT_EQ(obs->finished.size(), 1u);
    // The next listing comes from the refreshed cache.
    EXPECT_EQ(list("folder", fp::Page::initialPageSortedByName())->names,
              (std::vector<std::string>{"n0", "n1", "n2"}));
    // The listing made for the changes replaced the cached one, so reading the folder right after
    // a change round costs no further request.
    EXPECT_EQ(client->count("enumerateItemsJSON"), 2u);

    // An empty folder is one call with no items.
    client->replies["enumerateItemsJSON"] = {"null"};
    client->replies["enumerateDeletedJSON"] = {"[]"};
    auto empty = std::make_shared<Changes>();
    provider->enumerator("folder")->enumerateChanges(empty, fp::SyncAnchor{});
    EXPECT_EQ(empty->updated, (std::vector<std::vector<std::string>>{{}}));

    // No engine: nothing reported as updated, and nothing cached is trusted.
    client->replies["enumerateItemsJSON"] = {""};
    client->replies["enumerateDeletedJSON"] = {""};
    auto unreachable = std::make_shared<Changes>();
    provider->enumerator("folder")->enumerateChanges(unreachable, fp::SyncAnchor{});
    EXPECT_TRUE(unreachable->updated.empty());
    // A failed listing does not stop the enumeration from finishing. The caches are emptied,
    // however, so the next reader asks the engine instead of getting the old children.
    EXPECT_EQ(unreachable->finished.size(), 1u);
    EXPECT_EQ(provider->storage->count(), 0u);
    EXPECT_EQ(provider->itemStorage->count(), 0u);
}

// A listing the engine answers after a local change was made may show the
// folder as it was before it: it must serve neither later listings nor
// item lookups. A listing asked after the change is cached as usual.
TEST_F(ExtensionTest, AListingAnsweredAfterALocalChangeIsNotCached) {
    auto item = std::make_shared<fp::BasicItem>();
    item->identifier = "k";
    item->parent = "folder";
    item->name = "moved.txt";
    auto trashed = fp::BasicItem::copyOf(*item);
    // A new parent of the trash is what makes modifyItem send a delete, so this copy leads to a
    // second way of deleting.
    trashed->parent = fp::kTrashContainerItemIdentifier;
    auto source = dir.path() / "contents";
    std::ofstream(source) << "v2";
    const std::string before = json::array({record("k", "old.txt", "folder")}).dump();
    const std::string after = json::array({record("k", "moved.txt", "folder")}).dump();
    // Takes whatever arguments come, so one object serves as the completion of delete, modify and
    // create, whose signatures differ.
    auto ignore = [](auto...) {};
    struct Case {
        std::string change;
        std::function<void()> make;
    } changes[] = {
        {"delete", [&] { provider->deleteItem("k", {}, false, ignore); }},
        {"move to the trash", [&] { provider->modifyItem(trashed, {}, fp::kFieldParentItemIdentifier, {}, ignore); }},
        {"rename", [&] {
             // The answer has to carry the new name. A record with the old one would be read as a
             // refused rename, and this row would no longer stand for a change that was made.
             client->replies["updateItem"] = {record("k", "moved.txt", "folder").dump()};
             provider->modifyItem(item, {}, fp::kFieldFilename, {}, ignore);
         }},
        {"new contents", [&] {
             client->replies["uploadItemAtPath"] = {record("k", "moved.txt", "folder").dump()};
             provider->modifyItem(item, {}, fp::kFieldContents, source, ignore);
         }},
        {"create", [&] {
             client->replies["uploadItemAtPath"] = {record("n", "moved.txt", "folder").dump()};
             provider->createItem(item, 0, source, ignore);
         }},
    };
    for (bool byChanges : {false, true}) {
        for (auto& c : changes) {
            SCOPED_TRACE(c.change + (byChanges ? ", listed for changes" : ", listed"));
            provider->emptyCaches();
            client->calls.clear();
            client->replies.clear();
            client->holdListings = true;
            if (byChanges) {
                // An answer without deletions matters here. Reported deletions would empty the
                // caches by themselves, and the zero counts below would then prove nothing about
                // the late listing.
                client->replies["enumerateDeletedJSON"] = {"[]"};
                provider->enumerator("folder")->enumerateChanges(std::make_shared<Changes>(), fp::SyncAnchor{});
            } else {
                list("folder", fp::Page::initialPageSortedByName());
            }
            // The change is made while the listing is still open, the moment under test: the
            // engine's answer was asked for before the change and arrives after it.
            c.make();
            // Has to be switched off before the listings below, or they would be held as well and
            // give no names.
            client->holdListings = false;
            ASSERT_EQ(client->heldListings.size(), 1u);
            client->heldListings[0](before, std::nullopt);
            // Dropped after use, so the next round again finds exactly one held listing.
            client->heldListings.clear();
            EXPECT_EQ(provider->storage->count(), 0u);
            EXPECT_EQ(provider->itemStorage->count(), 0u);

            client->replies["enumerateItemsJSON"] = {after};
            EXPECT_EQ(list("folder", fp::Page::initialPageSortedByName())->names,
                      (std::vector<std::string>{"moved.txt"}));
            EXPECT_EQ(list("folder", fp::Page::initialPageSortedByName())->names,
                      (std::vector<std::string>{"moved.txt"}));
            // The two requests are the held listing and the first one after the change. The second
            // listing after the change adds none, so the provider goes back to caching at once.
            EXPECT_EQ(client->count("enumerateItemsJSON"), 2u) << "asked again once, then cached";
        }
    }
}

// ---- fetch -------------------------------------------------------------------

TEST_F(ExtensionTest, FetchHandsOverItsOwnFileAndFollowsProgress) {
    // Plays the engine's part: it writes the file below the folder it was given, at the path that
    // the final message then names relative to that folder.
    client->onFetch = [](const std::string& toFolder) {
        fs::create_directories(toFolder + "/docs");
        std::ofstream(toFolder + "/docs/a.txt") << "contents";
    };
    json item = record("a", "a.txt", "p");
    item["path"] = "/docs/a.txt";
    client->replies["fetchItem"] = {R"({"status":"progress","progressPercentage":10})",
                                    R"({"status":"progress","progressPercentage":42.7})",
                                    json{{"status", "success"}, {"item", item}}.dump()};
    std::optional<fs::path> file;
    fp::ItemPtr got;
    int calls = 0;
    auto progress = provider->fetchContents("a", std::nullopt, [&](auto f, auto i, auto e) {
        EXPECT_FALSE(e);
        file = f;
        got = i;
        ++calls;
    });
    // Two progress messages ask for more and the success ends the request. The fraction in 42.7
    // must not make a message unreadable, and the progress stands at 100 at the end.
    EXPECT_EQ(client->returns, (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(progress->completedUnitCount(), 100);
    ASSERT_TRUE(file);
    std::ifstream in(*file);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "contents");
    // The file lies directly in the temporary folder, no longer in the download folder the engine
    // wrote to. It was moved out, which lets the download folder serve another fetch without
    // touching it.
    EXPECT_EQ(file->parent_path(), *provider->tempURL);
    EXPECT_EQ(got->filename(), "a.txt");
    // No file is left but the handed one.
    EXPECT_EQ(regularFilesBelow(*provider->tempURL), 1u);

    // Two fetches of one item download into different folders.
    client->replies["fetchItem"] = {""};
    provider->fetchContents("a", std::nullopt, [](auto, auto, auto) {});
    client->replies["fetchItem"] = {""};
    provider->fetchContents("a", std::nullopt, [](auto, auto, auto) {});
    auto n = client->calls.size();
    EXPECT_NE(client->calls[n - 1].args["toFolder"], client->calls[n - 2].args["toFolder"]);
}

TEST_F(ExtensionTest, FetchFoldersAreUsedAgainOnlyOnceTheirFileIsHandedOver) {
    // A copy, because the provider is gone by the time the folder is counted at the end of the
    // test.
    const fs::path temp = *provider->tempURL;
    // Each fetch writes its item's file; the second starts while the first
    // is under way.
    auto answer = [](const std::string& id) {
        json item = record(id, id + ".txt", "p");
        item["path"] = "/docs/" + id + ".txt";
        return json{{"status", "success"}, {"item", item}}.dump();
    };
    std::vector<fs::path> handed;
    auto keep = [&](auto f, auto, auto e) {
        EXPECT_FALSE(e);
        if (f) handed.push_back(*f);
    };
    // Tells the two fetches apart. The outer call finds it false, writes "a", sets it and starts
    // the fetch of "b" from within; the inner call finds it true, writes "b" and starts nothing
    // more.
    bool nested = false;
    client->onFetch = [&](const std::string& toFolder) {
        fs::create_directories(toFolder + "/docs");
        const std::string id = nested ? "b" : "a";
        std::ofstream(toFolder + "/docs/" + id + ".txt") << id;
        if (!nested) {
            nested = true;
            client->replies["fetchItem"] = {answer("b")};
            provider->fetchContents("b", std::nullopt, keep);
            // Set after the inner fetch has used up its own script. The outer fetch takes its
            // answers when this hook returns, so it finds the answer for "a".
            client->replies["fetchItem"] = {answer("a")};
        }
    };
    provider->fetchContents("a", std::nullopt, keep);
    ASSERT_EQ(client->calls.size(), 2u);
    const std::string first = client->calls[0].args["toFolder"], second = client->calls[1].args["toFolder"];
    EXPECT_NE(first, second);

    // Once handed over, a folder serves the next fetches, one at a time.
    nested = true;
    client->replies["fetchItem"] = {answer("b")};
    provider->fetchContents("b", std::nullopt, keep);
    const std::string third = client->calls.back().args["toFolder"];
    EXPECT_TRUE(third == first || third == second) << third;
    // The inner fetch ends first, so the files arrive as "b", "a", "b". The texts read below also
    // show that using a folder again did not overwrite a file handed over earlier.
    ASSERT_EQ(handed.size(), 3u);
    std::vector<std::string> texts;
    for (const auto& f : handed) {
        std::ifstream in(f);
        texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(regularFilesBelow(temp), 3u);

    // The provider leaves the handed files and nothing else behind.
    provider.reset();
    // Folders are counted too, so a count of three means the provider removed its download folders
    // when it was destroyed and left the files, which belong to the receiver now.
    EXPECT_EQ(filesBelow(temp), 3u);
}

TEST_F(ExtensionTest, FetchFailuresAndEscapingPathsAreErrors) {
    json escape = record("a", "a.txt", "p");
    // The path climbs out of the download folder. The other one stays close: added to the folder's
    // text without a separator it names a file beside it, so comparing the beginning of the text
    // alone would let it pass.
    escape["path"] = "/../../outside.txt";
    json sibling = record("a", "a.txt", "p");
    sibling["path"] = "x.txt";  // no leading "/": a sibling of the download folder
    struct Case {
        std::string what, reply;
        int code;
    } cases[] = {
        {"no port", "", fp::kErrorServerUnreachable},
        {"unknown item", "{}", fp::kErrorNoSuchItem},
        {"not json", "ok", fp::kErrorServerUnreachable},
        {"escaping path", json{{"status", "success"}, {"item", escape}}.dump(), EACCES},
        {"sibling path", json{{"status", "success"}, {"item", sibling}}.dump(), EACCES},
    };
    // Puts real files at both outside places. The refusal then has to come from the path itself
    // and cannot be a mere failure to find the file.
    client->onFetch = [&](const std::string& toFolder) {
        std::ofstream(fs::path(toFolder) / "../../outside.txt") << "x";
        std::ofstream(toFolder + "x.txt") << "x";
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        client->replies["fetchItem"] = {c.reply};
        std::optional<fp::Error> error;
        std::optional<fs::path> file;
        provider->fetchContents("a", std::nullopt, [&](auto f, auto, auto e) {
            error = e;
            file = f;
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, c.code);
        EXPECT_FALSE(file);
        // After a failure the completion asks for no further messages. The list grows over the
        // rows, so its last entry belongs to the current one.
        EXPECT_TRUE(client->returns.empty() || client->returns.back() == 0);
    }
}

// ---- create and delete -------------------------------------------------------

TEST_F(ExtensionTest, CreateUploadsAStagedCopyAndRemovesIt) {
    auto source = dir.path() / "src.txt";
    std::ofstream(source) << "payload";
    auto tmpl = std::make_shared<fp::BasicItem>();
    tmpl->parent = fp::kRootContainerItemIdentifier;
    tmpl->name = "new.txt";
    tmpl->modified = fp::Date(std::chrono::milliseconds(1'700'000'000'900));

    // Fills the cache with the parent's list, so that the zero count after the upload shows that
    // creating an item drops it.
    scriptListing(1);
    list(fp::kRootContainerItemIdentifier, fp::Page::initialPageSortedByName());
    // Two messages: the one with a status is progress, and the plain record ends the upload. The
    // returned values below, 1 and then 0, follow from that.
    client->replies["uploadItemAtPath"] = {R"({"status":"progress","progressPercentage":30.5})",
                                           record("n1", "new.txt").dump()};
    fp::ItemPtr created;
    std::optional<fp::Error> error;
    auto progress = provider->createItem(tmpl, 0, source, [&](auto i, auto pending, bool fetch, auto e) {
        created = i;
        error = e;
        EXPECT_EQ(pending, 0u);
        EXPECT_FALSE(fetch);
    });
    EXPECT_FALSE(error);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->itemIdentifier(), "n1");
    EXPECT_EQ(progress->completedUnitCount(), 100);
    EXPECT_EQ(client->returns, (std::vector<int>{1, 0}));
    EXPECT_EQ(client->uploadedBody, "payload");
    auto& call = client->calls.back();
    // The root goes out under its own identifier and is not turned back into the "0" that records
    // use for it.
    EXPECT_EQ(call.args["parentID"], fp::kRootContainerItemIdentifier);
    EXPECT_EQ(call.args["mtime"], "1700000000");
    EXPECT_EQ(fs::path(call.args["path"]).parent_path(), *provider->tempURL);
    EXPECT_FALSE(fs::exists(call.args["path"])) << "the staged copy is removed after the upload";
    EXPECT_EQ(provider->storage->count(), 0u);

    // A folder: no contents, an empty folder is uploaded.
    client->returns.clear();
    tmpl->name = "dir";
    tmpl->modified.reset();
    // Without contents the provider stages an empty folder and uploads that. The date was cleared
    // as well, which the client notes as "0".
    client->replies["uploadItemAtPath"] = {record("n2", "dir", "0", 1).dump()};
    provider->createItem(tmpl, 0, std::nullopt, [&](auto i, auto, auto, auto) { created = i; });
    EXPECT_TRUE(client->uploadedWasFolder);
    EXPECT_EQ(client->calls.back().args["mtime"], "0");
    EXPECT_EQ(created->contentType(), fp::ContentType::directory);

    // The meaning of an answer depends on the command. Here "{}" is a failed upload and gives
    // kErrorServerUnreachable, whereas for updateItem the same answer means an unknown item.
    struct Case {
        std::string what;
        std::optional<std::string> reply;
        int code;
    } failures[] = {
        {"upload failed", "{}", fp::kErrorServerUnreachable},
        {"no port", "", fp::kErrorServerUnreachable},
        {"unknown parent", "ok", fp::kErrorNoSuchItem},
    };
    for (auto& c : failures) {
        SCOPED_TRACE(c.what);
        client->replies["uploadItemAtPath"] = {c.reply};
        error.reset();
        provider->createItem(tmpl, 0, source, [&](auto, auto, auto, auto e) { error = e; });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, c.code);
        // The staged copy has to go on failure too, or each failed upload would leave a full copy
        // of the file behind.
        EXPECT_FALSE(fs::exists(client->calls.back().args["path"]));
    }

    // Contents that cannot be read: the file system's error, nothing sent.
    auto before = client->calls.size();
    error.reset();
    provider->createItem(tmpl, 0, dir.path() / "missing", [&](auto, auto, auto, auto e) { error = e; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, fp::kPosixErrorDomain);
    // The contents are copied before the engine is asked, so a missing source stops the creation
    // before a command is sent.
    EXPECT_EQ(client->calls.size(), before);

    // "Icon\r" is answered with the template, not uploaded.
    tmpl->name = "Icon\r";
    fp::ItemPtr same;
    provider->createItem(tmpl, 0, source, [&](auto i, auto, auto, auto) { same = i; });
    // The very object passed in comes back, not a copy. The system takes the file as created,
    // while the engine hears nothing of it.
    EXPECT_EQ(same.get(), tmpl.get());
    EXPECT_EQ(client->calls.size(), before);
    EXPECT_EQ(filesBelow(*provider->tempURL), 0u) << "nothing is left in the temporary folder";
}

TEST_F(ExtensionTest, DeleteSendsRecursiveFalseAndReportsTheOutcome) {
    // Starts with an error in it, so finding none afterwards proves that the completion ran and
    // reported success.
    std::optional<fp::Error> error{fp::Error{}};
    provider->deleteItem("x", {}, true, [&](auto e) { error = e; });
    EXPECT_FALSE(error);
    // The caller asked for a recursive delete, yet the command says "false": the provider does not
    // pass that option on.
    EXPECT_EQ(client->calls.back().args["recursive"], "false");
    client->deleteError = KvClientError{fp::kFileProviderErrorDomain, -1004};
    provider->deleteItem("x", {}, false, [&](auto e) { error = e; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, -1004);
}

// ---- modify ------------------------------------------------------------------

TEST_F(ExtensionTest, EachChangedFieldRowOfModify) {
    auto source = dir.path() / "new-contents";
    std::ofstream(source) << "v2";
    auto sys = std::make_shared<fp::BasicItem>();
    sys->identifier = "k";
    sys->parent = "folderB";
    sys->name = "renamed.txt";
    sys->modified = fp::Date(std::chrono::milliseconds(1'700'000'000'900));
    sys->lastUsed = fp::Date(std::chrono::milliseconds(1'600'000'000'250));
    auto trashed = fp::BasicItem::copyOf(*sys);
    trashed->parent = fp::kTrashContainerItemIdentifier;
    auto folder = fp::BasicItem::copyOf(*sys);
    folder->name = "renamed";
    // The kind of item decides how a refused rename is reported: EXDEV for a folder, EIO for a
    // file, as the rows below show.
    folder->type = fp::ContentType::directory;

    using F = fp::ItemFieldSet;
    const std::string rec = record("k", "renamed.txt", "folderB").dump();
    // The rows fix which rule wins when several fields change. The trash comes before contents, so
    // nothing is uploaded; contents come before the name, so one upload carries both; extended
    // attributes alone send nothing, and together with a name they do not hold up the rename.
    struct Case {
        std::string what;
        F fields;
        std::shared_ptr<fp::BasicItem> item;
        std::string command;  // "" when nothing is sent
        std::optional<std::string> reply;
        bool expectItem;
        std::optional<int> errorCode;
    } cases[] = {
        {"last used alone", fp::kFieldLastUsedDate, sys, "itemForIdentifier", rec, true, std::nullopt},
        {"flags alone", fp::kFieldFileSystemFlags, sys, "updateItem", rec, true, std::nullopt},
        {"flags alone, unknown", fp::kFieldFileSystemFlags, sys, "updateItem", "{}", false, fp::kErrorNoSuchItem},
        {"flags alone, no port", fp::kFieldFileSystemFlags, sys, "updateItem", "", false,
         fp::kErrorServerUnreachable},
        {"to the trash with contents", fp::kFieldParentItemIdentifier | fp::kFieldContents, trashed, "deleteItem",
         std::nullopt, false, std::nullopt},
        {"xattrs alone", fp::kFieldExtendedAttributes, sys, "", std::nullopt, true, std::nullopt},
        {"contents and name", fp::kFieldContents | fp::kFieldFilename, sys, "uploadItemAtPath", rec, true,
         std::nullopt},
        {"contents, upload failed", fp::kFieldContents, sys, "uploadItemAtPath", "{}", false,
         fp::kErrorServerUnreachable},
        {"parent and name", fp::kFieldParentItemIdentifier | fp::kFieldFilename, sys, "updateItem", rec, true,
         std::nullopt},
        {"xattrs and name", fp::kFieldExtendedAttributes | fp::kFieldFilename, sys, "updateItem", rec, true,
         std::nullopt},
        {"modification date alone", fp::kFieldContentModificationDate, sys, "updateItem", rec, true, std::nullopt},
        {"rename, unknown", fp::kFieldFilename, sys, "updateItem", "{}", false, fp::kErrorNoSuchItem},
        {"rename, no port", fp::kFieldFilename, sys, "updateItem", "", false, fp::kErrorServerUnreachable},
        // The engine answers a refused rename with the item as it was.
        {"rename refused", fp::kFieldFilename, sys, "updateItem", record("k", "old.txt", "folderB").dump(), false, EIO},
        {"move refused", fp::kFieldParentItemIdentifier | fp::kFieldFilename, sys, "updateItem",
         record("k", "renamed.txt", "folderA").dump(), false, EIO},
        {"folder rename refused", fp::kFieldFilename, folder, "updateItem",
         record("k", "old", "folderB", 1).dump(), false, EXDEV},
        {"last used and flags", fp::kFieldLastUsedDate | fp::kFieldFileSystemFlags, sys, "updateItem", rec, true,
         std::nullopt},
        {"nothing", 0, sys, "", std::nullopt, false, ENOTSUP},
        {"tags alone", fp::kFieldTagData, sys, "", std::nullopt, false, ENOTSUP},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        client->calls.clear();
        client->replies.clear();
        // A script is set just for the command the row expects. If the provider sent another one
        // it would go unanswered, and both the count of completions and the command check would
        // show it.
        if (c.reply && !c.command.empty()) client->replies[c.command] = {*c.reply};
        fp::ItemPtr got;
        std::optional<fp::Error> error;
        int calls = 0;
        // The contents file is offered in every row, also where contents are not among the changed
        // fields. The fields alone must decide whether there is an upload.
        provider->modifyItem(c.item, {}, c.fields, source, [&](auto i, auto pending, bool fetch, auto e) {
            got = i;
            error = e;
            ++calls;
            EXPECT_EQ(pending, 0u);
            EXPECT_FALSE(fetch);
        });
        EXPECT_EQ(calls, 1) << "every change is answered once";
        if (c.command.empty()) {
            EXPECT_TRUE(client->calls.empty());
        } else {
            // One command at most for a change, even when several fields changed. The row that
            // moves an item to the trash ends with neither an item nor an error, which is how a
            // completed delete is reported.
            ASSERT_EQ(client->calls.size(), 1u);
            EXPECT_EQ(client->calls[0].command, c.command);
        }
        EXPECT_EQ(static_cast<bool>(got), c.expectItem);
        if (c.errorCode) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, *c.errorCode);
        } else {
            EXPECT_FALSE(error);
        }
    }
}

TEST_F(ExtensionTest, ModifyCarriesDatesAndNamesAsTheRowsSay) {
    auto source = dir.path() / "c";
    std::ofstream(source) << "v2";
    auto sys = std::make_shared<fp::BasicItem>();
    sys->identifier = "k";
    sys->parent = "folderB";
    sys->name = "renamed.txt";
    sys->modified = fp::Date(std::chrono::milliseconds(1'700'000'000'900));
    sys->lastUsed = fp::Date(std::chrono::milliseconds(1'600'000'000'250));
    const std::string rec = record("k", "renamed.txt", "folderB").dump();

    // Last used alone: the record with the system's last-use date, in full.
    client->replies["itemForIdentifier"] = {rec};
    ItemRef got;
    provider->modifyItem(sys, {}, fp::kFieldLastUsedDate, std::nullopt, [&](auto i, auto, auto, auto) {
        // The completion hands out a constant base item. The dynamic cast gives null if it is some
        // other class, such as the object passed in, and the assertion below catches that.
        got = std::const_pointer_cast<KestruneFileProviderItem>(std::dynamic_pointer_cast<const KestruneFileProviderItem>(i));
    });
    ASSERT_TRUE(got);
    // The quarter of a second is kept here, as the date comes straight from the system's item.
    // After an upload it is cut to whole seconds, which the check on aTime further down shows.
    EXPECT_EQ(got->aTime, *sys->lastUsed);

    // Rename: new parent and name, and no date or mode, which the user did
    // not set. A date set: its whole seconds. Permissions set: the mode.
    struct Update {
        const char* what;
        fp::ItemFieldSet fields;
        std::map<std::string, std::string> args;
    } updates[] = {
        {"rename", fp::kFieldFilename | fp::kFieldParentItemIdentifier,
         {{"identifier", "k"}, {"parentID", "folderB"}, {"name", "renamed.txt"}}},
        {"date", fp::kFieldContentModificationDate,
         {{"identifier", "k"}, {"parentID", "folderB"}, {"name", "renamed.txt"}, {"mtime", "1700000000"}}},
        {"permissions", fp::kFieldFileSystemFlags,
         {{"identifier", "k"}, {"parentID", "folderB"}, {"name", "renamed.txt"}, {"mode", "493"}}},
    };
    // Set for all three rows, not just the one for permissions. The first two thereby show that a
    // mode the item has, but that did not change, is not sent.
    sys->flags = fp::kUserReadable | fp::kUserWritable | fp::kUserExecutable;
    for (const auto& u : updates) {
        SCOPED_TRACE(u.what);
        client->replies["updateItem"] = {rec};
        provider->modifyItem(sys, {}, u.fields, std::nullopt, [](auto, auto, auto, auto) {});
        EXPECT_EQ(client->calls.back().args, u.args);
    }
    sys->flags = fp::kUserReadable | fp::kUserWritable;

    // Upload: progress counts, then the record completed from the system's item.
    client->returns.clear();
    client->replies["uploadItemAtPath"] = {R"({"status":"progress","progressPercentage":10})",
                                           R"({"status":"progress","progressPercentage":55.5})", rec};
    auto progress = provider->modifyItem(sys, {}, fp::kFieldContents, source, [&](auto i, auto, auto, auto) {
        got = std::const_pointer_cast<KestruneFileProviderItem>(std::dynamic_pointer_cast<const KestruneFileProviderItem>(i));
    });
    EXPECT_EQ(client->returns, (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(progress->completedUnitCount(), 100);
    EXPECT_EQ(client->uploadedBody, "v2");
    EXPECT_EQ(client->calls.back().args["name"], "renamed.txt");
    ASSERT_TRUE(got);
    // The record carries whole seconds, 1'700'000'000, while the item's date has 900 ms more.
    // Equality with the item's date shows that it was taken from there and not from the engine's
    // answer.
    EXPECT_EQ(got->mTime, *sys->modified) << "mTime keeps the fraction";
    EXPECT_EQ(got->aTime, fp::Date(std::chrono::seconds(1'600'000'000))) << "aTime from whole seconds";
    // The record says nothing about access; this comes from the domain, whose identifier ends in
    // "rw".
    EXPECT_TRUE(got->writableRoot);
    EXPECT_FALSE(fs::exists(client->calls.back().args["path"]));

    // Row 4 answers with the very object passed.
    fp::ItemPtr same;
    provider->modifyItem(sys, {}, fp::kFieldExtendedAttributes, std::nullopt, [&](auto i, auto, auto, auto) { same = i; });
    EXPECT_EQ(same.get(), sys.get());
}

} // namespace

// The caches keep at most their limit: a store past it drops the entry that
// expires first (the first by key among equals), also after entries were
// stored again with a new lifetime or removed; expired entries go at once.
TEST(ExpiringCacheTest, AStorePastTheLimitDropsWhatExpiresFirst) {
    orbisk::VirtualClock vc;
    orbisk::ScopedClock scoped(vc);
    using ms = std::chrono::milliseconds;
    // With room for three, the stores below give "a" 5000 ms, "c" 3000 ms and "b" 1000 ms, later
    // raised to 9000. The new lifetime must replace the old one in the order of expiry too, or "b"
    // would be dropped first when "d" arrives.
    ExpiringCache<int> cache(3);
    cache.set("a", 1, ms(5000));
    cache.set("b", 2, ms(1000));
    cache.set("c", 3, ms(3000));
    cache.set("b", 4, ms(9000));  // stored again: now the last to expire
    cache.set("d", 5, ms(4000));  // past the limit: "c" expires first
    EXPECT_FALSE(cache.get("c"));
    EXPECT_EQ(cache.get("b"), 4);
    EXPECT_EQ(cache.count(), 3u);
    // Leaves "b" and "d", so "e" fits without dropping an entry and "f" is the one past the limit.
    // A removed entry must leave the order of expiry as well, or "f" might find "a" there in place
    // of a real one.
    cache.remove("a");
    cache.set("e", 6, ms(4000));
    cache.set("f", 7, ms(4000));  // "d" and "e" expire together: "d" goes
    EXPECT_FALSE(cache.get("d"));
    EXPECT_EQ(cache.get("e"), 6);
    EXPECT_EQ(cache.get("f"), 7);
    // At 5000 ms "e" and "f" are past their 4000, and "b" has until 9000, so exactly one entry is
    // left to count.
    vc.advance(ms(5000));
    cache.removeExpired();
    EXPECT_EQ(cache.count(), 1u);
    EXPECT_EQ(cache.get("b"), 4);

    // Many stores into a small cache keep the newest entries.
    ExpiringCache<int> small(10);
    // Each entry lives a millisecond longer than the one before, so the one that expires first is
    // also the oldest. Of the 100'000 stored, "k99990" to "k99999" remain, and "k99989" is the
    // last that was dropped.
    for (int i = 0; i < 100'000; ++i) small.set("k" + std::to_string(i), i, ms(60'000 + i));
    EXPECT_EQ(small.count(), 10u);
    EXPECT_EQ(small.get("k99999"), 99999);
    EXPECT_FALSE(small.get("k99989"));
}
