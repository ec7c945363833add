// The images the views name, as icons of the Qt host: one table from the
// application's image names to freedesktop icon names (Icon Naming
// Specification), looked up in the desktop's icon theme with Adwaita as the
// fallback theme; our own symbolic SVGs (Qt resources under :/orbisk/icons)
// for the application and the status item, where no standard name fits; and
// a drawn stand-in for a name that nothing provides, so no image is blank.
// Connection types get one generic icon per family (storage, server, cloud);
// no maker's logo is drawn or shipped.
#include <vector>

#include <QDir>
#include <QGuiApplication>
#include <QStringList>
#include <QIcon>
#include <QPixmap>

#include "platform/ui/qt/qt_host.h"
#include "platform/ui/qt/qt_internal.h"

// The resources of a static library are registered by name.
static void init_icon_resources() { Q_INIT_RESOURCE(orbisk_icons); }

namespace orbisk::ui {

namespace {

struct IconEntry {
    const char* key;
    // Our own file, else freedesktop names in order of preference.
    const char* resource;
    std::vector<const char*> names;
};

const std::vector<IconEntry>& icon_table() {
    static const std::vector<IconEntry> table{
        // Our own artwork.
        {"IconTemplate", ":/orbisk/icons/orbisk-status-symbolic.svg", {}},
        {"AppIcon", ":/orbisk/icons/orbisk.svg", {}},
        // The preferences window's panes and the views' symbols.
        {"person.crop.circle", nullptr, {"avatar-default", "avatar-default-symbolic", "system-users"}},
        {"arrow.down.circle", nullptr, {"software-update-available", "software-update-available-symbolic", "go-down"}},
        {"icloud", nullptr, {"folder-remote", "folder-remote-symbolic", "network-server"}},
        {"plus", nullptr, {"list-add", "list-add-symbolic"}},
        {"folder", nullptr, {"folder", "folder-symbolic"}},
        {"checkmark", nullptr, {"object-select", "object-select-symbolic", "emblem-ok-symbolic"}},
        {"questionmark", nullptr, {"dialog-question", "dialog-question-symbolic", "help-about"}},
        // Connection types: object storage.
        {"s3", nullptr, {"drive-harddisk", "drive-harddisk-symbolic"}},
        {"b2", nullptr, {"drive-harddisk", "drive-harddisk-symbolic"}},
        {"gcloud", nullptr, {"drive-harddisk", "drive-harddisk-symbolic"}},
        // Servers the user runs.
        {"sftp", nullptr, {"network-server", "network-server-symbolic"}},
        {"webdav", nullptr, {"network-server", "network-server-symbolic"}},
        {"nextcloud", nullptr, {"network-server", "network-server-symbolic"}},
        // Cloud drives.
        {"gdrive", nullptr, {"folder-remote", "folder-remote-symbolic"}},
        {"onedrive", nullptr, {"folder-remote", "folder-remote-symbolic"}},
        {"onedrivebusiness", nullptr, {"folder-remote", "folder-remote-symbolic"}},
        {"sharepoint", nullptr, {"folder-remote", "folder-remote-symbolic"}},
        {"box", nullptr, {"folder-remote", "folder-remote-symbolic"}},
        {"dropbox", nullptr, {"folder-remote", "folder-remote-symbolic"}},
    };
    return table;
}

// Once per process: our resources, and Adwaita behind a theme that lacks
// names (the offscreen and bare X11 platforms report none or hicolor alone).
void prepare_themes() {
    static const bool done = [] {
        init_icon_resources();
        // Platforms without a desktop theme (offscreen, bare X11) search
        // Qt's resources alone: add the desktop's icon folders
        // ($XDG_DATA_HOME, then $XDG_DATA_DIRS, each with "icons" below it).
        QStringList paths = QIcon::themeSearchPaths();
        QStringList folders;
        const QByteArray home = qgetenv("XDG_DATA_HOME");
        folders << (home.isEmpty() ? QDir::homePath() + "/.local/share" : QString::fromLocal8Bit(home));
        const QByteArray dirs = qgetenv("XDG_DATA_DIRS");
        folders << (dirs.isEmpty() ? QStringList{"/usr/local/share", "/usr/share"} : QString::fromLocal8Bit(dirs).split(':', Qt::SkipEmptyParts));
        for (const QString& folder : folders) {
            const QString icons = folder + "/icons";
            if (!paths.contains(icons)) paths << icons;
        }
        QIcon::setThemeSearchPaths(paths);
        QIcon::setFallbackThemeName("Adwaita");
        const QString theme = QIcon::themeName();
        if (theme.isEmpty() || theme == "hicolor") QIcon::setThemeName("Adwaita");
        return true;
    }();
    (void)done;
}

QIcon stand_in_icon(const std::string& key) {
    QIcon icon;
    for (int size : {16, 22, 32, 48}) icon.addPixmap(qt_detail::stand_in_image(key, size));
    return icon;
}

} // namespace

std::vector<std::string> mapped_icon_keys() {
    std::vector<std::string> keys;
    for (const auto& e : icon_table()) keys.push_back(e.key);
    return keys;
}

std::string themed_icon_name(const std::string& key) {
    prepare_themes();
    for (const auto& e : icon_table()) {
        if (key != e.key) continue;
        if (e.resource) return e.resource;
        for (const char* name : e.names)
            if (QIcon::hasThemeIcon(name)) return name;
        return {};
    }
    return QIcon::hasThemeIcon(qt_detail::q(key)) ? key : std::string();
}

QIcon icon_for(const std::string& key) {
    const std::string name = themed_icon_name(key);
    if (name.empty()) return stand_in_icon(key);
    if (name[0] == ':') return QIcon(qt_detail::q(name));
    return QIcon::fromTheme(qt_detail::q(name));
}

} // namespace orbisk::ui
