// Action identifiers and the items of a file-manager action.
#include "fileprovider-ui/ActionItems.h"

#include <cctype>
#include <fstream>

#include "fileprovider/KestruneFileProvider.h"
#include "platform/fileprovider/domain_manager.h"
#include "platform/fileprovider/fileprovider.h"
#include "platform/xattr/xattr.h"

namespace fs = std::filesystem;

namespace orbisk::fpui {

using app::ModalMode;

// Built at the first call and kept until the program ends, so references and pointers into it stay
// valid. The installer uses each title as a script's file name: titles must differ from each other
// and hold no slash.
const std::vector<ActionKind>& actionKinds() {
    static const std::vector<ActionKind> kinds = {
        {"GenerateURL", ModalMode::objectURL, "Object URL", true},
        {"StorageClass", ModalMode::objectStorageClass, "Storage Class", true},
        {"Permissions", ModalMode::objectACL, "Permissions", true},
        {"Encryption", ModalMode::objectEncryption, "Encryption", true},
        {"GlacierRestore", ModalMode::objectGlacierRestore, "Restore from Glacier", true},
        {"Advanced", ModalMode::advanced, "Advanced", false},
    };
    return kinds;
}

ModalMode modeForAction(const std::string& identifier) {
    std::string bare = identifier;
    // Searching backwards from position 0 tests the start of the text alone. With the prefix,
    // "...OrbiskFileProviderUI.Permissions" becomes "Permissions"; without it the text is compared
    // as it came.
    if (bare.rfind(kActionPrefix, 0) == 0) bare = bare.substr(std::string(kActionPrefix).size());
    for (const ActionKind& k : actionKinds())
        if (bare == k.identifier) return k.mode;
    return ModalMode::objectURL;
}

std::string titleOf(ModalMode mode) {
    for (const ActionKind& k : actionKinds())
        if (k.mode == mode) return k.title;
    // A mode outside the table has no title, so its raw value stands in.
    return app::rawValue(mode);
}

namespace {

// A mountinfo field with its octal escapes (blanks and the like) undone.
std::string unescapeField(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // An escape is a backslash and three octal digits: "\040" is 4 * 8 = 32, a blank. Three
        // characters must follow the backslash, or it is copied as it is. The cast is there
        // because isdigit is undefined for negative values.
        if (raw[i] == '\\' && i + 3 < raw.size() && std::isdigit(static_cast<unsigned char>(raw[i + 1]))) {
            out += static_cast<char>(std::stoi(raw.substr(i + 1, 3), nullptr, 8));
            // With the loop's own step this passes all four characters of the escape.
            i += 3;
        } else {
            out += raw[i];
        }
    }
    return out;
}

// Two blanks in a row give an empty field and do not merge, so the fields keep their positions: "a
// b" gives "a", "" and "b". An empty line gives one empty field.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= line.size()) {
        const std::size_t blank = line.find(' ', start);
        out.push_back(line.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos) break;
        start = blank + 1;
    }
    return out;
}

// The modes that need a single object. Advanced is not among them and so takes buckets and folders
// as well.
bool isFileAction(ModalMode mode) {
    return mode == ModalMode::objectURL || mode == ModalMode::objectStorageClass || mode == ModalMode::objectACL ||
           mode == ModalMode::objectEncryption || mode == ModalMode::objectGlacierRestore;
}

} // namespace

std::optional<std::string> mountSource(const fs::path& mountPoint) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    std::optional<std::string> found;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        const auto fields = split(line);
        // The comparison is by text, so mountPoint must be spelled as the kernel lists it:
        // absolute, links resolved, no slash at the end. lookUpItem passes a canonical path for
        // this reason.
        if (fields.size() < 7 || unescapeField(fields[4]) != mountPoint.string()) continue;
        // The number of optional fields varies, so the "-" is searched for and the source taken
        // two places after it. In "36 35 98:0 / /mnt rw shared:1 - fuse orbisk-x rw" the "-" is
        // field 7 and the source field 9.
        for (std::size_t i = 6; i + 2 < fields.size(); ++i)
            if (fields[i] == "-") found = unescapeField(fields[i + 2]);  // the last mount there is the one seen
    }
    return found;
}

ItemLookup lookUpItem(const std::string& path, const fs::path& workingFolder, ModalMode mode) {
    if (path.empty()) return {std::nullopt, "No item was given."};
    std::error_code ec;
    const fs::path given = fs::path(path).is_absolute() ? fs::path(path) : workingFolder / path;
    // Resolves links and dots and fails when nothing is there, so every test below sees the real
    // place of the item.
    const fs::path real = fs::canonical(given, ec);
    if (ec) return {std::nullopt, "\"" + path + "\" could not be found: " + ec.message()};

    const fileprovider::DomainManager manager;
    for (const fileprovider::Domain& domain : manager.domains()) {
        const fs::path folder = fileprovider::driveFolder(domain.displayName);
        if (folder.empty()) continue;
        const fs::path base = fs::canonical(folder, ec);
        // A drive folder that does not resolve cannot hold the item; the other domains are still
        // tried.
        if (ec) continue;
        // Both sides are canonical, so comparing names is enough. Whole path parts are compared:
        // for the folder "/d/Drive 1", "/d/Drive 1/a.jpg" gives "a.jpg", while "/d/Drive 10/a.jpg"
        // gives "../Drive 10/a.jpg" and is passed over, as is the folder itself (".").
        const fs::path inside = real.lexically_relative(base);
        if (inside.empty() || inside == "." || *inside.begin() == "..") continue;
        // The folder is our host's mount of this very domain.
        if (mountSource(base) != "orbisk-" + fileprovider::safeFolderName(domain.identifier))
            return {std::nullopt, "\"" + path + "\" is not on a mounted drive."};
        std::string attribute;
        // From here on a failed test ends the search with a refusal: the item lies in this
        // domain's folder, so no further domain is asked.
        if (xattr::get(real.string(), "user.orbisk.domain", &attribute) != 0 || attribute != domain.identifier)
            return {std::nullopt, "\"" + path + "\" is not an item of the drive."};
        ActionItem item;
        item.identifierName = "/" + inside.generic_string();
        item.driveId = kestrune::parseDomainIdentifier(domain.identifier).driveId;
        item.domainIdentifier = domain.identifier;
        item.name = real.filename().string();
        if (item.driveId.empty()) return {std::nullopt, "The drive of \"" + path + "\" has no id."};

        nlohmann::json info = nlohmann::json::object();
        std::string text;
        if (xattr::get(real.string(), "user.orbisk.userinfo", &text) == 0) {
            // Parsing without exceptions: broken text gives a value that is no object, and info
            // stays empty. The kind of the item then rests on is_directory alone.
            auto parsed = nlohmann::json::parse(text, nullptr, false);
            if (parsed.is_object()) info = parsed;
        }
        // The presence of a key decides, not its value.
        const bool container = info.contains("isBucket") || info.contains("isFolder") || fs::is_directory(real, ec);
        if (isFileAction(mode) && container)
            return {std::nullopt, "\"" + item.name + "\" is a " + (info.contains("isBucket") ? "bucket" : "folder") +
                                      "; this action works on files only."};
        return {item, ""};
    }
    return {std::nullopt, "\"" + path + "\" is not inside a drive's folder."};
}

} // namespace orbisk::fpui
