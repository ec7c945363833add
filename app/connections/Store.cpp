// Application state and the connections file.
#include "app/connections/Store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

// The one include from a folder above: a new Store selects the first S3
// settings pane, which the pane table builds.
#include "app/bucketpanes/BucketActions.h"
#include "engine/support_paths.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"

namespace orbisk::app {

namespace {

const char* kIndexKey = "selectedDriveIndex";
const char* kIdKey = "selectedDriveID";
const char* kBucketKey = "selectedBucketName";
constexpr std::chrono::milliseconds kFetchDelay{200};
constexpr std::chrono::milliseconds kSelectDelay{10};
// How long a fetch of a bucket list takes in later calls' completions; one
// older than this is taken to be stuck and a new one is sent.
constexpr std::chrono::seconds kFetchJoinLimit{10};

Date secondsSinceEpoch(std::uint64_t seconds) { return Date(std::chrono::seconds(seconds)); }

// Renames an unusable file to "<file>.unreadable" (or "-1", "-2", ... when
// an earlier one is kept there) without replacing anything; mode 0600.
bool keepAside(const std::string& file, std::string* kept) {
    for (int n = 0; n < 1000; ++n) {
        std::string target = file + ".unreadable" + (n ? "-" + std::to_string(n) : "");
        // link() never replaces an existing name, so an earlier kept copy survives.
        if (::link(file.c_str(), target.c_str()) == 0) {
            ::unlink(file.c_str());
            ::chmod(target.c_str(), 0600);
            *kept = target;
            return true;
        }
        if (errno != EEXIST) break;
    }
    return false;
}

bool writeAtomically(const std::string& file, const std::string& text, std::string* error) {
    std::string tmp = file + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmp.data());  // mode 0600
    if (fd < 0) {
        if (error) *error = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (error) *error = std::string("write failed: ") + std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        if (error) *error = std::string("write failed: ") + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        if (error) *error = std::string("cannot replace the file: ") + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace

DrivePtr driveFromRecord(const nlohmann::json& r) {
    if (!r.is_object()) return nullptr;
    auto text = [&](const char* key) -> const nlohmann::json* {
        auto it = r.find(key);
        return it != r.end() && it->is_string() ? &*it : nullptr;
    };
    const nlohmann::json* server = text("host");
    if (!server) server = text("server");
    const auto* id = text("id");
    const auto* name = text("name");
    const auto* type = text("type");
    const auto* user = text("username");
    if (!server || !id || !name || !type || !user) return nullptr;
    const auto* remote = text("remotePath");
    auto drive = std::make_shared<Drive>(id->get<std::string>(), name->get<std::string>(), type->get<std::string>(),
                                         user->get<std::string>(), server->get<std::string>(),
                                         remote ? remote->get<std::string>() : std::string(), r);
    if (const auto* enabled = text("enabled")) drive->enabled = enabled->get<std::string>();
    return drive;
}

Store::Store() : Store(paths::connections_file(), defaults::Defaults::standard()) {}

Store::Store(std::string connectionsFile, defaults::Defaults userDefaults)
    : selectedAction(S3Actions().front()), file_(std::move(connectionsFile)), defaults_(std::move(userDefaults)) {
    construct();
}

void Store::construct() {
    trace = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    selectedBucket_ = std::make_shared<Bucket>("", clock().wall_now(), "", std::weak_ptr<Drive>());
    editingDrive = std::make_shared<Drive>("", "", "s3", "", "", "", nlohmann::json::object());
    newDrive = std::make_shared<Drive>("", rawValue(DriveType::s3), typeName(DriveType::s3), "",
                                       typeServer(DriveType::s3), "", nlohmann::json::object());
    const nlohmann::json value = loadFavorites();
    std::vector<nlohmann::json> records;
    if (value.is_array()) {
        for (const auto& r : value) records.push_back(r);
    } else if (value.is_object()) {
        for (const auto& [k, r] : value.items()) records.push_back(r);
    }
    bool writeBack = false;
    for (const auto& r : records) {
        DrivePtr d = driveFromRecord(r);
        if (!d) {
            skipped_.push_back(r);
            continue;
        }
        // A record written by hand without an id: the engine finds its record
        // by the id it is started with, so the id the connection got is
        // written into the file.
        if (r["id"].get<std::string>().empty()) {
            d->driveJSON["id"] = d->id();
            d->driveJSON["stable_id"] = d->stableId();
            writeBack = true;
        }
        d->dirty = false;
        auto list = drives_;
        list.push_back(std::move(d));
        // A second record of a connection already loaded (same id or stable
        // id) stays in the file as it is, unused.
        if (!setDrives(std::move(list))) {
            std::printf("A second record of connection \"%s\" is left unused\n", r["id"].get<std::string>().c_str());
            std::fflush(stdout);
            skipped_.push_back(r);
        }
    }
    if (!drives_.empty()) {
        const auto& f = *drives_.front();
        editingDrive = std::make_shared<Drive>(f.id(), f.name(), f.type, f.username(), f.server(), f.remotePath(),
                                               f.driveJSON);
    }
    // The connection selected last is found by its id wherever the list put
    // it; the stored index counts only when that id is not in the list.
    const auto storedID = defaults_.string(kIdKey);
    const auto at = storedID ? indexOfDrive(*storedID) : std::nullopt;
    if (at) {
        setSelectedDriveIndex(*at);
    } else if (auto stored = defaults_.integer(kIndexKey)) {
        setSelectedDriveIndex(*stored);
        if (selectedDriveIndex_ >= static_cast<std::int64_t>(drives_.size())) setSelectedDriveIndex(0);
    }
    loading_ = false;
    followSelectedIndex();
    newDrive->dirty = true;
    if (writeBack) {
        std::string error;
        if (!saveFavorites(&error)) {
            std::printf("The ids given to connections without one were not written: %s\n", error.c_str());
            std::fflush(stdout);
        }
    }
}

bool Store::setDrives(std::vector<DrivePtr> drives) {
    std::set<std::string> ids, stableIds;
    for (const auto& d : drives)
        if (!ids.insert(d->id()).second || !stableIds.insert(d->stableId()).second) return false;
    objectWillChange();
    drives_ = std::move(drives);
    if (drives_.empty()) return true;
    // A new order keeps the selected connection selected.
    if (auto at = loading_ ? std::nullopt : indexOfDrive(selectedDriveID_); at && *at != selectedDriveIndex_) {
        selectedDriveIndex_ = *at;
        storeIndex();
    }
    const auto count = static_cast<std::int64_t>(drives_.size());
    if (selectedDriveIndex_ < 0 || selectedDriveIndex_ >= count) setSelectedDriveIndex(count - 1);
    accountLabel_ = drives_[static_cast<std::size_t>(selectedDriveIndex_)]->name();
    if (!loading_) followSelectedIndex();
    return true;
}

void Store::setSelectedDriveIndex(std::int64_t index) {
    objectWillChange();
    selectedDriveIndex_ = index < 0 ? 0 : index;
    storeIndex();
    if (!loading_) followSelectedIndex();
}

std::optional<std::int64_t> Store::indexOfDrive(const std::string& id) const {
    for (std::size_t i = 0; i < drives_.size(); ++i)
        if (drives_[i]->id() == id) return static_cast<std::int64_t>(i);
    return std::nullopt;
}

void Store::followSelectedIndex() {
    const DrivePtr selected = selectedDrive();
    if (!selected || selected->id() == selectedDriveID_) return;
    selectedDriveID_ = selected->id();
    defaults_.set(kIdKey, selectedDriveID_);
}

void Store::storeIndex() { defaults_.set(kIndexKey, selectedDriveIndex_); }

DrivePtr Store::selectedDrive() const {
    if (selectedDriveIndex_ < 0 || selectedDriveIndex_ >= static_cast<std::int64_t>(drives_.size())) return nullptr;
    return drives_[static_cast<std::size_t>(selectedDriveIndex_)];
}

nlohmann::json Store::loadFavorites() {
    std::FILE* f = std::fopen(file_.c_str(), "rb");
    if (!f) {
        if (errno == ENOENT) {
            std::printf("There was an error!\n");
            std::fflush(stdout);
            return nlohmann::json::object();
        }
    }
    std::string text;
    bool readOk = f != nullptr;
    if (f) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        readOk = !std::ferror(f);
        std::fclose(f);
    }
    if (readOk) {
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (!parsed.is_discarded() && (parsed.is_array() || parsed.is_object())) return parsed;
    } else {
        std::printf("There was an error!\n");
        std::fflush(stdout);
    }
    // The file holds something we cannot use: put it aside so no save erases it.
    if (!keepAside(file_, &keptAside_)) keepAsideFailed_ = true;
    return nlohmann::json::object();
}

bool Store::saveFavorites(std::string* error) {
    if (keepAsideFailed_) {
        if (error) *error = "the connections file could not be read or kept aside; it is left unchanged";
        return false;
    }
    std::string text = "[";
    std::vector<const nlohmann::json*> records;
    for (const auto& d : drives_) records.push_back(&d->driveJSON);
    for (const auto& r : skipped_) records.push_back(&r);
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i) text += ", ";
        text += records[i]->dump(2);
    }
    text += "]";
    return writeAtomically(file_, text, error);
}

BucketRequests BucketRequests::messagingClient() {
    BucketRequests r;
    r.getBuckets = [](const std::string& domain, KvMessages::TextCompletion completion) {
        KvMessages::sharedInstance().getBuckets(domain, std::move(completion));
    };
    r.searchBucket = [](const std::string& bucket, const std::string& text, const std::string& domain,
                        KvMessages::ReturningCompletion handler) {
        KvMessages::sharedInstance().searchBucket(bucket, text, domain, std::move(handler));
    };
    r.cancelSearch = [](const std::string& domain) { KvMessages::sharedInstance().cancelSearch(domain); };
    r.createBucket = [](const std::string& name, const std::string& region, const std::string& domain,
                        KvMessages::TextCompletion completion) {
        KvMessages::sharedInstance().createBucket(name, region, domain, std::move(completion));
    };
    r.pathForIdentifier = [](const std::string& identifier, const std::string& domain,
                             KvMessages::TextCompletion completion) {
        KvMessages::sharedInstance().pathForIdentifier(identifier, domain, std::move(completion));
    };
    return r;
}

SearchPage parseSearchPage(const std::string& text) {
    SearchPage page;
    auto parsed = parseAnswer(text);
    if (!parsed || !parsed->is_object()) return page;
    auto more = parsed->find("more");
    page.more = more != parsed->end() && more->is_boolean() && more->get<bool>();
    auto items = parsed->find("items");
    if (items == parsed->end() || !items->is_array()) return page;
    page.items.reserve(items->size());
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        std::string name;
        if (auto n = item.find("name"); n != item.end() && n->is_string()) name = n->get<std::string>();
        // A missing or non-numeric mtime counts as 1970-01-01: the hit is kept.
        std::uint32_t mtime = 0;
        if (auto m = item.find("mtime"); m != item.end() && m->is_number())
            mtime = m->is_number_float() ? static_cast<std::uint32_t>(static_cast<std::int64_t>(m->get<double>()))
                                         : static_cast<std::uint32_t>(m->get<std::int64_t>());
        std::uint64_t size = 0;
        if (auto z = item.find("size"); z != item.end() && z->is_number_unsigned()) size = z->get<std::uint64_t>();
        page.items.emplace_back(name, name, secondsSinceEpoch(mtime), size);
    }
    return page;
}

std::vector<BucketPtr> parseBucketList(const std::string& text, const DrivePtr& drive) {
    std::vector<BucketPtr> buckets;
    auto parsed = parseAnswer(text);
    if (!parsed || !parsed->is_array()) return buckets;
    for (const auto& e : *parsed) {
        if (!e.is_object()) continue;
        auto name = e.find("name");
        if (name == e.end() || !name->is_string()) continue;
        double ctime = 0;
        if (auto c = e.find("ctime"); c != e.end() && c->is_number()) ctime = c->get<double>();
        const auto when = Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(ctime)));
        buckets.push_back(std::make_shared<Bucket>(name->get<std::string>(), when, drive->id(), drive));
    }
    return buckets;
}

namespace {
// A search that held this many hits frees enough to give back when it ends.
constexpr std::size_t kManyHits = 10'000;
} // namespace

void Store::setSearchText(std::string text) {
    objectWillChange();
    searchText_ = std::move(text);
    const std::uint64_t number = ++searchNumber_;
    newestSearch_->store(number);  // earlier searches' handlers end at their next page
    const BucketPtr bucket = selectedBucket_;
    // A search that ends without a newer one on the same engine: that engine
    // stops listing (a newer search there stops the one before by itself).
    if (const BucketPtr before = searchedBucket_;
        before && !before->bucketDomain.empty() && requests.cancelSearch &&
        (searchText_.empty() || before->bucketDomain != bucket->bucketDomain))
        requests.cancelSearch(before->bucketDomain);
    searchedBucket_ = searchText_.empty() ? nullptr : bucket;
    if (searchText_.empty()) {
        if (window.setTitle) window.setTitle(bucket->name);
        // The count of the ended search goes with it: the bucket's region again.
        if (window.setSubtitle) window.setSubtitle(bucket->friendlyRegion());
        const bool many = searchResults_.size() >= kManyHits;
        setSearchResults({});
        // Many small blocks freed: hand the room back to the system once the
        // windows have let go of their rows too.
        if (many) dispatch::main_queue().after(std::chrono::seconds(1), [] { ::malloc_trim(0); });
        searchSelection.clear();
        return;
    }
    if (window.setTitle) window.setTitle("Searching \"" + bucket->name + "\"");
    std::weak_ptr<int> alive = alive_;
    dispatch::main_queue().async([this, alive, number] {
        if (!alive.expired() && searchNumber_ == number) setSearchResults({});
    });
    if (bucket->bucketDomain.empty() || !requests.searchBucket) return;  // no bucket to search yet
    requests.searchBucket(
        bucket->name, searchText_, bucket->bucketDomain,
        [this, alive, number, newest = newestSearch_](const std::string& page, const KvMessages::Error&) -> int {
            // A newer search (the next key stroke) ends this one at once:
            // its pages are not even read, so the engine is free sooner.
            if (newest->load() != number) return 0;
            SearchPage parsed = parseSearchPage(page);
            if (!parsed.items.empty())
                dispatch::main_queue().async([this, alive, number, items = std::move(parsed.items)]() mutable {
                    // Read on the main queue: only the newest search appends.
                    if (alive.expired() || searchNumber_ != number) return;
                    appendSearchResults(std::move(items));
                });
            return parsed.more && newest->load() == number ? 1 : 0;
        });
}

void Store::setSearchResults(std::vector<SearchResult> results) {
    objectWillChange();
    searchResults_.assign(std::move(results));
    showResultCount();
}

void Store::appendSearchResults(std::vector<SearchResult> more) {
    objectWillChange();
    searchResults_.append(std::move(more));
    showResultCount();
}

void Store::showResultCount() {
    if (!searchText_.empty() && window.setSubtitle)
        window.setSubtitle("Found " + std::to_string(searchResults_.size()) + " results");
}

void Store::setSelectedBucket(BucketPtr bucket) {
    if (!bucket) return;
    objectWillChange();
    selectedBucket_ = std::move(bucket);
    defaults_.set(kBucketKey, selectedBucket_->name);
    if (window.setTitle) window.setTitle(selectedBucket_->name);
    // The toolbar's search field shows searchText (a binding), so ending
    // the search empties the field too.
    if (!searchText_.empty()) setSearchText("");
}

std::string Store::storedBucketName() const {
    auto stored = defaults_.string(kBucketKey);
    return stored ? *stored : std::string();
}

void Store::fetchBuckets(std::function<void()> completion) { fetchBuckets(selectedDrive(), std::move(completion)); }

void Store::fetchBuckets(DrivePtr drive, std::function<void()> completion, bool anew) {
    if (drives_.empty() || !drive) return;
    std::weak_ptr<int> alive = alive_;
    // A fetch of the connection's list from its engine that is on its way
    // (and not stuck) takes this call's completion too: one list and one set
    // of bucket objects for the refreshes that meet at start-up, so the
    // selected bucket's settings are asked for once.
    const std::string key = drive->id();
    const auto now = clock().now();
    if (drive->remotePath().empty()) {
        auto running = fetching_.find(key);
        if (!anew && running != fetching_.end() && now - running->second.started < kFetchJoinLimit) {
            running->second.completions.push_back(std::move(completion));
            return;
        }
        fetching_[key] = Fetching{now, {std::move(completion)}};
        completion = nullptr;
    }
    dispatch::main_queue().after(kFetchDelay, [this, alive, drive, key, completion = std::move(completion)] {
        if (alive.expired()) return;
        if (drive->remotePath().empty()) {
            requests.getBuckets(drive->id(), [this, alive, drive, key](const std::string& text,
                                                                      const KvMessages::Error& error) {
                if (alive.expired()) return;
                std::vector<std::function<void()>> completions;
                if (auto running = fetching_.find(key); running != fetching_.end()) {
                    completions = std::move(running->second.completions);
                    fetching_.erase(running);
                }
                if (error && *error == noPortError()) return;  // no engine: the list stays as it was
                // Into the connection asked for, whichever is selected now.
                drive->buckets = parseBucketList(text, drive);
                dispatch::main_queue().after(kSelectDelay, [alive, completions] {
                    for (const auto& completion : completions)
                        if (!alive.expired() && completion) completion();
                });
                objectWillChange();
                drive->objectWillChange();
                if (trace) trace("updated buckets");
            });
            return;
        }
        auto bucket = std::make_shared<Bucket>(drive->remotePath(), clock().wall_now(), drive->id(), drive);
        objectWillChange();
        drive->buckets = {bucket};
        dispatch::main_queue().after(kSelectDelay, [this, alive, drive, bucket, completion] {
            if (alive.expired()) return;
            // The one bucket of the connection asked for; selected only while
            // that connection still is.
            if (selectedDrive() == drive) {
                setSelectedBucket(bucket);
                bucket->cleanBucket = bucket->copy();
            }
            if (completion) completion();
        });
    });
}

void Store::loadBucketSettings(const std::vector<BucketLoad>& only) {
    auto drive = selectedDrive();
    if (!drive || drive->type != "s3") return;
    // Every completion acts on the bucket the loads were started for.
    const BucketPtr bucket = selectedBucket_;
    std::weak_ptr<int> alive = alive_;
    auto announce = [this, alive, bucket, drive](const std::string&, const KvMessages::Error&) {
        if (alive.expired()) return;
        objectWillChange();
        bucket->objectWillChange();
        // Deleted on the service: the list is read again, once per bucket
        // object (the refreshed list holds new ones).
        if (bucket->gone && goneBucket_.lock() != bucket) {
            goneBucket_ = bucket;
            goneBucketNotice = "The bucket \u201c" + bucket->name +
                               "\u201d no longer exists on the service; the list of buckets was read again.";
            fetchBuckets(drive, {});
        }
    };
    for (BucketLoad load : kAllBucketLoads) {
        if (!only.empty() && std::find(only.begin(), only.end(), load) == only.end()) continue;
        // A load of the whole bucket asks only for what is not on its way
        // already (the list's choice of a bucket and the refresh that
        // follows it meet at start-up).
        if (only.empty() && bucket->inFlight(load)) continue;
        if (load == BucketLoad::region) {
            bucket->loadRegion([this, alive, bucket, announce](const std::string& text, const KvMessages::Error& error) {
                if (alive.expired()) return;
                if (selectedBucket_ == bucket && window.setSubtitle) window.setSubtitle(bucket->friendlyRegion());
                announce(text, error);
            });
        } else if (load == BucketLoad::versioning) {
            bucket->loadVersioning([alive, bucket, announce](const std::string& text, const KvMessages::Error& error) {
                if (alive.expired()) return;
                if (bucket->cleanBucket) bucket->cleanBucket->versioningEnabled = *bucket->versioningEnabled;
                announce(text, error);
            });
        } else {
            bucket->load(load, announce);
        }
    }
}

void Store::setSelectedDrive(std::int64_t index) {
    goneBucketNotice.clear();  // it spoke of the other connection's list
    setSelectedDriveIndex(index);
    setSearchText("");  // empties the toolbar's bound search field as well
    if (trace) trace("Set selected drive");
}

} // namespace orbisk::app
