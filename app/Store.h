// The application-wide state that windows and panes share: the configured
// connections and the connections file they come from, the selected
// connection, the connection being edited and the one being added, and the
// state of an engine prompt. Used on the main queue only.
//
// The connections file (paths::connections_file()) is written whole and
// atomically with mode 0600. A file that exists but cannot be read or parsed
// is kept aside (renamed, never overwritten) before anything else happens, and
// records that cannot become connections are written back by every save.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/Drive.h"
#include "platform/defaults/defaults.h"
#include "platform/ui/observable.h"

namespace orbisk::app {

struct Constants {
    static constexpr const char* appName = "Orbisk";
};

class Store : public ui::ObservableObject {
public:
    // The connections file at paths::connections_file() and the standard
    // user defaults.
    Store();
    Store(std::string connectionsFile, defaults::Defaults userDefaults);

    // The connections in file order. Assigning runs the observer: an empty
    // list changes nothing; an index past the end becomes the last one.
    const std::vector<DrivePtr>& drives() const { return drives_; }
    void setDrives(std::vector<DrivePtr> drives);

    // Index of the selected connection; persisted. A negative value is
    // stored as 0.
    std::int64_t selectedDriveIndex() const { return selectedDriveIndex_; }
    void setSelectedDriveIndex(std::int64_t index);
    // The selected connection, or null when the index is not inside the list.
    DrivePtr selectedDrive() const;
    // The label of the toolbar's account control.
    const std::string& accountLabel() const { return accountLabel_; }
    const std::string& selectedDriveID() const { return selectedDriveID_; }

    DrivePtr editingDrive;
    DrivePtr newDrive;
    bool showOAuth = false;
    bool showPrompt = false;
    std::string promptMessage;

    // The parsed file: an array of records, or an empty object when there is
    // no usable file.
    nlohmann::json loadFavorites();
    // Writes every connection's record, then the records that were skipped
    // when loading. False with *error when nothing was written; the previous
    // file stays then.
    bool saveFavorites(std::string* error = nullptr);

    const std::string& connectionsFile() const { return file_; }
    // Where an unusable file was put aside ("" when none was).
    const std::string& keptAside() const { return keptAside_; }
    const std::vector<nlohmann::json>& skippedRecords() const { return skipped_; }

private:
    void construct();
    void storeIndex();

    std::string file_;
    defaults::Defaults defaults_;
    std::vector<DrivePtr> drives_;
    std::int64_t selectedDriveIndex_ = 0;
    std::string selectedDriveID_;
    std::string accountLabel_;
    std::string keptAside_;
    bool keepAsideFailed_ = false;  // the unusable file is still in place: never overwrite it
    std::vector<nlohmann::json> skipped_;
};

// The connection that a record describes, or null when the record lacks
// "id", "name", "type" or "username" as text, or a "host" or "server" text.
DrivePtr driveFromRecord(const nlohmann::json& record);

} // namespace orbisk::app
