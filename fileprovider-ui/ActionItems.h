// What a file-manager action asks for: the action identifiers and the mode
// each selects, and the item a path given on the command line stands for.
//
// An item is trusted only on our own mounts: its path, resolved (relative to
// the working folder, links followed, "." and ".." folded), must lie
// strictly inside the folder of a registered domain, and that folder must be
// mounted by our host for that domain (mount source "orbisk-<domain>"). Only
// then are the item's extended attributes read (user.orbisk.domain must name
// the same domain; user.orbisk.userinfo says bucket, folder and storage
// class), so a file that carries forged attributes elsewhere (an unpacked
// archive, a tmpfs) cannot aim a change at another object.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/buckets/S3Types.h"

namespace orbisk::fpui {

inline constexpr const char* kActionPrefix = "com.kestrune.orbisk.OrbiskFileProviderUI.";

struct ActionKind {
    const char* identifier;  // after kActionPrefix
    app::ModalMode mode;
    const char* title;       // the window's title and the file manager's item
    bool offered;            // installed as a file-manager action
};
// The six actions; Advanced is accepted and not offered.
const std::vector<ActionKind>& actionKinds();
// The mode of an action identifier (with or without the prefix); any other
// identifier gives objectURL.
app::ModalMode modeForAction(const std::string& identifier);
std::string titleOf(app::ModalMode mode);

// One item an action acts on.
struct ActionItem {
    std::string identifierName;    // "/" + the path inside the drive
    std::string driveId;           // the messaging domain of the drive's engine
    std::string domainIdentifier;  // the File Provider domain
    std::string name;              // the item's file name
};
struct ItemLookup {
    std::optional<ActionItem> item;
    std::string refusal;  // why not, in words for a message window
};
// The item `path` stands for, for an action of `mode`. Object actions take
// files only. Whether a file is archived is not judged here from the
// mount's copy of its class, which may be older than the store's: the
// restore window reads the class from the store when it opens.
ItemLookup lookUpItem(const std::string& path, const std::filesystem::path& workingFolder, app::ModalMode mode);

// The source of the file system mounted at `mountPoint` (the "fsname" our
// host gives), or none when nothing is mounted exactly there.
std::optional<std::string> mountSource(const std::filesystem::path& mountPoint);

} // namespace orbisk::fpui
