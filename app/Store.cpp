// Application state and the connections file.
#include "app/Store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/support_paths.h"

namespace orbisk::app {

namespace {

// Loads the saved connections into shared state, keeps the selection in the user defaults, and
// writes the records back as one JSON array. Both constructors end in construct(), which parses
// the file, turns usable records into drives, holds the others in skipped_ and only then restores
// the stored selection. Saving joins both groups again, so a record that could not become a drive
// is not lost. An unusable file is renamed first; if that fails, keepAsideFailed_ blocks later
// saves.
const char* kIndexKey = "selectedDriveIndex";
const char* kIdKey = "selectedDriveID";

// Renames an unusable file to "<file>.unreadable" (or "-1", "-2", ... when
// an earlier one is kept there) without replacing anything; mode 0600.
bool keepAside(const std::string& file, std::string* kept) {
    // The first try carries no number, so the names run "x.unreadable", "x.unreadable-1" and so on
    // up to "x.unreadable-999".
    for (int n = 0; n < 1000; ++n) {
        std::string target = file + ".unreadable" + (n ? "-" + std::to_string(n) : "");
        // link() never replaces an existing name, so an earlier kept copy survives.
        if (::link(file.c_str(), target.c_str()) == 0) {
            ::unlink(file.c_str());
            ::chmod(target.c_str(), 0600);
            *kept = target;
            return true;
        }
        // Only a taken name is worth another number; another error, such as a directory without
        // write permission, would just repeat.
        if (errno != EEXIST) break;
    }
    return false;
}

bool writeAtomically(const std::string& file, const std::string& text, std::string* error) {
    // The temporary file sits beside the target because rename() cannot move a file across file
    // systems.
    std::string tmp = file + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmp.data());  // mode 0600
    if (fd < 0) {
        if (error) *error = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        // write() may take fewer bytes than asked: if 4 of 10 are accepted, the next call sends 6
        // from offset 4.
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
    // Flushing comes before the rename, so the real name is not switched to contents still waiting
    // to be written.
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
    // Gives a pointer into r, or null when the key is missing or its value is not text, so callers
    // need one test for both.
    auto text = [&](const char* key) -> const nlohmann::json* {
        auto it = r.find(key);
        return it != r.end() && it->is_string() ? &*it : nullptr;
    };
    // "host" wins when both are text; with "host": 5 and "server": "a" the result is "a".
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
    // Only text counts: a JSON true is ignored and leaves the value that Drive starts with.
    if (const auto* enabled = text("enabled")) drive->enabled = enabled->get<std::string>();
    return drive;
}

Store::Store() : Store(paths::connections_file(), defaults::Defaults::standard()) {}

Store::Store(std::string connectionsFile, defaults::Defaults userDefaults)
    : file_(std::move(connectionsFile)), defaults_(std::move(userDefaults)) {
    construct();
}

void Store::construct() {
    editingDrive = std::make_shared<Drive>("", "", "s3", "", "", "", nlohmann::json::object());
    newDrive = std::make_shared<Drive>("", rawValue(DriveType::s3), typeName(DriveType::s3), "",
                                       typeServer(DriveType::s3), "", nlohmann::json::object());
    const nlohmann::json value = loadFavorites();
    std::vector<nlohmann::json> records;
    if (value.is_array()) {
        for (const auto& r : value) records.push_back(r);
    } else if (value.is_object()) {
        // The keys of an object are dropped; its values become the records, and the next save
        // writes an array.
        for (const auto& [k, r] : value.items()) records.push_back(r);
    }
    for (const auto& r : records) {
        DrivePtr d = driveFromRecord(r);
        if (!d) {
            skipped_.push_back(r);
            continue;
        }
        d->dirty = false;
        // During loading selectedDriveIndex_ is still 0, which lies inside each growing list.
        // setDrives() therefore does not call setSelectedDriveIndex(), which would overwrite the
        // stored index before it is read below.
        auto list = drives_;
        list.push_back(std::move(d));
        setDrives(std::move(list));
    }
    if (!drives_.empty()) {
        auto stored = defaults_.string(kIdKey);
        selectedDriveID_ = stored ? *stored : drives_.front()->id();
        defaults_.set(kIdKey, selectedDriveID_);
        const auto& f = *drives_.front();
        // A separate Drive built from the first connection, not the pointer held in drives_.
        editingDrive = std::make_shared<Drive>(f.id(), f.name(), f.type, f.username(), f.server(), f.remotePath(),
                                               f.driveJSON);
    }
    if (auto stored = defaults_.integer(kIndexKey)) {
        setSelectedDriveIndex(*stored);
        // With 5 stored and three drives, the index becomes 5, fails this test and returns to 0,
        // which is persisted as well.
        if (selectedDriveIndex_ >= static_cast<std::int64_t>(drives_.size())) setSelectedDriveIndex(0);
    }
    newDrive->dirty = true;
}

void Store::setDrives(std::vector<DrivePtr> drives) {
    objectWillChange();
    drives_ = std::move(drives);
    // An empty list still replaces drives_; only the index and the label keep their former values,
    // and selectedDrive() then gives null.
    if (drives_.empty()) return;
    const auto count = static_cast<std::int64_t>(drives_.size());
    if (selectedDriveIndex_ < 0 || selectedDriveIndex_ >= count) setSelectedDriveIndex(count - 1);
    accountLabel_ = drives_[static_cast<std::size_t>(selectedDriveIndex_)]->name();
}

void Store::setSelectedDriveIndex(std::int64_t index) {
    objectWillChange();
    // There is no upper limit here, so selectedDrive() checks the range itself.
    selectedDriveIndex_ = index < 0 ? 0 : index;
    storeIndex();
}

void Store::storeIndex() { defaults_.set(kIndexKey, selectedDriveIndex_); }

DrivePtr Store::selectedDrive() const {
    if (selectedDriveIndex_ < 0 || selectedDriveIndex_ >= static_cast<std::int64_t>(drives_.size())) return nullptr;
    return drives_[static_cast<std::size_t>(selectedDriveIndex_)];
}

nlohmann::json Store::loadFavorites() {
    std::FILE* f = std::fopen(file_.c_str(), "rb");
    if (!f) {
        // A missing file is the normal empty start and needs no keeping aside; other open errors
        // go on with readOk false.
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
        // With exceptions off, bad JSON comes back as a discarded value. An empty file, or a lone
        // value such as 42, is also put aside.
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
    // Nothing resets this flag, so one failed rename stops saving for the life of the Store.
    if (keepAsideFailed_) {
        if (error) *error = "the connections file could not be read or kept aside; it is left unchanged";
        return false;
    }
    std::string text = "[";
    std::vector<const nlohmann::json*> records;
    for (const auto& d : drives_) records.push_back(&d->driveJSON);
    for (const auto& r : skipped_) records.push_back(&r);
    // Two drives and one skipped record give "[A, B, C]", the skipped one last wherever it stood
    // before; no records give "[]".
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i) text += ", ";
        text += records[i]->dump(2);
    }
    text += "]";
    return writeAtomically(file_, text, error);
}

} // namespace orbisk::app
