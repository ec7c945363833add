// The engine object of one drive and the backend factory.
#include "engine/kvfs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>

#include <curl/curl.h>

#include "connections/connection.h"
#include "core/logging.h"
#include "engine/ruredevi.h"
#include "engine/support_paths.h"
#include "core/thread_pool.h"

#include "cache/files_db.h"
#include "engine/repo.h"
#include "mount/working_copy.h"
#include "connections/http_connection.h"
#include "connections/s3_connection.h"
#include "connections/swift_connection.h"
#include "connections/ssh_connection.h"
#include "connections/webdav_connection.h"
#include "connections/ftp_connection.h"
#include "connections/b2_connection.h"
#include "connections/gcloud_connection.h"
#include "connections/dropbox_connection.h"
#include "connections/gdrive_connection.h"
#include "connections/onedrive_connection.h"
#include "connections/box_connection.h"
#include "connections/quorvane_connection.h"
#include "connections/clouddrive_connection.h"
#include "connections/http_test_seam.h"

namespace {

const std::set<std::string>& known_types() {
    static const std::set<std::string> types = {
        "gdrive", "clouddrive", "quorvane", "dropbox", "onedrive", "box", "onedrivebusiness", "s3",
        "b2",     "webdav",     "nextcloud", "swift", "hubic",    "cloudfiles", "gcloud", "sftp", "ftp", "sharepoint",
    };
    return types;
}

// Why no backend can be built for the type, or "" when one can.
std::string backend_unavailable(const std::string& type) {
    if (type.empty()) return "No connection type specified";
    if (!known_types().count(type)) return "Unknown connection type \"" + type + "\"";
    if (type == "s3") return "";
    if (type == "swift" || type == "hubic" || type == "cloudfiles") return "";
    if (type == "sftp") return "";
    if (type == "webdav" || type == "nextcloud") return "";
    if (type == "ftp") return "";
    if (type == "b2") return "";
    if (type == "gcloud") return "";
    if (type == "dropbox") return "";
    if (type == "gdrive") return "";
    if (type == "onedrive" || type == "onedrivebusiness" || type == "sharepoint") return "";
    if (type == "box") return "";
    if (type == "quorvane") return "";
    if (type == "clouddrive") return "";
    return "The " + type + " backend is not available in this build";
}

// Drive ids and types become one folder name; they must stay one component.
bool is_safe_component(const std::string& text) {
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos &&
           text.find('\0') == std::string::npos;
}

std::once_flag curl_once;

// Why a drive whose requests are signed with keys from its record and the
// keyring cannot sign any, or "" when its set-up found what it needs. The
// sign-in of such a drive sends nothing, so without this check it would be
// reported connected and then fail every request.
std::string missing_credentials(const std::string& type, Connection& connection) {
    if (type != "s3") return "";
    // The server is also the keyring item's service.
    std::string server = connection.option("host");
    if (server.empty()) server = connection.option("server");
    if (server.empty()) return "The connection names no server";
    auto* http = dynamic_cast<HTTPConnection*>(&connection);
    if (!http || !http->aws_keys().secret_access_key.empty()) return "";
    if (connection.option("requireMFA") == "true") return "No temporary credentials were given";
    if (connection.has_option("tarnwell"))
        return "No secret for " + connection.option("username") + " at " + server + " in the keyring";
    return "No secret was given for " + connection.option("username");
}

} // namespace

bool is_known_connection_type(const std::string& type) { return known_types().count(type) != 0; }

BackendChoice make_backend(const std::string& type, FilesDB* files_db) {
    (void)files_db;
    BackendChoice choice;
    choice.failure = backend_unavailable(type);
    if (!choice.failure.empty()) return choice;
    if (type == "s3") choice.connection = std::make_shared<S3Connection>();
    if (type == "swift") choice.connection = std::make_shared<SwiftConnection>();
    if (type == "hubic") choice.connection = std::make_shared<SwiftConnection>();
    if (type == "cloudfiles") choice.connection = std::make_shared<SwiftConnection>();
    if (type == "sftp") choice.connection = std::make_shared<SSHConnection>();
    if (type == "webdav" || type == "nextcloud") choice.connection = std::make_shared<WebDAVConnection>();
    if (type == "ftp") choice.connection = std::make_shared<FTPConnection>();
    if (type == "b2") choice.connection = std::make_shared<B2Connection>();
    if (type == "gcloud") choice.connection = std::make_shared<GCloudConnection>();
    if (type == "dropbox") choice.connection = with_transport_test_seam(std::make_shared<DropboxConnection>(files_db));
    if (type == "gdrive") choice.connection = with_transport_test_seam(std::make_shared<GDriveConnection>(files_db));
    if (type == "onedrive" || type == "onedrivebusiness" || type == "sharepoint")
        choice.connection = with_transport_test_seam(std::make_shared<OneDriveConnection>());
    if (type == "box") choice.connection = with_transport_test_seam(std::make_shared<BoxConnection>());
    if (type == "quorvane") choice.connection = with_transport_test_seam(std::make_shared<QuorvaneConnection>());
    if (type == "clouddrive") choice.connection = with_transport_test_seam(std::make_shared<CloudDriveConnection>());
    if (!choice.connection) choice.failure = "The " + type + " backend is not available in this build";
    return choice;
}

KvFS::KvFS() = default;

KvFS::~KvFS() {
    stop_mounted();
    repo_.reset();
    working_copy_.reset();
    // The database's threads (write-back worker, eviction) read the backend:
    // the database goes first, joining them, then the backend with its own
    // threads (an SFTP keep-alive).
    if (files_db_) files_db_->stop_worker();
    files_db_.reset();
    connection_.reset();
    if (drive_lock_fd_ >= 0) ::close(drive_lock_fd_); // the lock goes with it
    KVLOG("http") << "kvfs destroyed";
}

std::string KvFS::make_drive_folder() {
    const std::string type = option("type");
    const std::string id = option("id");
    if (!is_known_connection_type(type)) return backend_unavailable(type);
    if (!is_safe_component(id)) return "The connection id is not usable as a folder name";
    support_folder_ = option("cacheLocation");
    if (support_folder_.empty()) support_folder_ = orbisk::paths::support_folder();
    orbisk::paths::make_private_folder(support_folder_, 0700);
    drive_folder_ = support_folder_ + "/" + type + "-" + id;
    if (orbisk::paths::make_private_folder(drive_folder_, 0700) != 0) return "Cannot create the drive's cache folder";
    return "";
}

int KvFS::claim_drive(std::string* error) {
    if (drive_lock_fd_ >= 0) return 0;
    if (const std::string reason = make_drive_folder(); !reason.empty()) {
        if (error) *error = reason;
        return -1;
    }
    const std::string path = drive_folder_ + "/engine.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = "Cannot open the drive's lock " + path + ": " + std::strerror(errno);
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int why = errno;
        ::close(fd);
        if (error) {
            *error = why == EWOULDBLOCK ? "The drive " + option("name") + " is already mounted by another engine"
                                        : "Cannot lock the drive " + path + ": " + std::strerror(why);
        }
        return -1;
    }
    drive_lock_fd_ = fd;
    return 0;
}

void KvFS::stop_mounted() {
    if (repo_) repo_->stop_threads();
    if (working_copy_) working_copy_->stop_fetches();
    if (working_copy_ && files_db_) {
        files_db_->stop_worker();
        files_db_->write_pending_rows();
    }
}

std::string KvFS::option(const std::string& key) const {
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
}

void KvFS::load_options() {
    for (const std::string& argument : arguments) {
        const std::size_t eq = argument.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = argument.substr(0, eq);
        options[key] = argument.substr(eq + 1);
        KVLOG("http") << "option " << key << "="
                      << (key.find("password") != std::string::npos || key.find("secret") != std::string::npos ||
                                  key.find("token") != std::string::npos
                              ? "<redacted>"
                              : argument.substr(eq + 1));
    }
}

int KvFS::fail(const std::string& reason) {
    failure_ = reason;
    KVLOG("http") << "drive " << option("id") << " cannot start: " << reason;
    Ruredevi::send(option("id"), kestrune::message(kestrune::kConnectFailure, reason));
    release_unshared();
    return -1;
}

void KvFS::release_unshared() {
    // Until the bridge refers to the database, nothing else holds it: close it
    // (and stop its eviction thread) rather than keep it for a drive that never runs.
    if (!bridge_installed_) {
        connection_.reset();
        files_db_.reset();
    }
}

int KvFS::init() {
    const std::string type = option("type");
    const std::string id = option("id");

    // A type the engine does not know ends this drive only, before anything
    // is created (the type names the cache folder).
    if (!is_known_connection_type(type)) {
        KVLOG("http") << "No connection type specified";
        return fail(backend_unavailable(type));
    }
    if (!is_safe_component(id)) return fail("The connection id is not usable as a folder name");

    process_pool(); // the process-wide pool of 10 workers, created once

    if (const std::string reason = make_drive_folder(); !reason.empty()) return fail(reason);

    last_listing_ = std::time(nullptr);
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_ALL); });

    data_root_ = mode ? option("mountPath") : drive_folder_ + "/";

    // The cache database; one that cannot be opened ends this drive only.
    {
        const unsigned long failures_before = Ruredevi::failures_reported(id);
        files_db_ = std::make_shared<FilesDB>(drive_folder_, std::wstring(support_folder_.begin(), support_folder_.end()),
                                              data_root_, option("mountPath"), nullptr, options);
        if (!files_db_->is_open()) {
            const std::string reason = "Can't open database: " + files_db_->open_error();
            if (Ruredevi::failures_reported(id) == failures_before) return fail(reason);
            failure_ = reason;
            release_unshared();
            return -1;
        }
    }

    BackendChoice backend = make_backend(type, files_db_.get());
    if (!backend.connection) return fail(backend.failure);
    connection_ = backend.connection;
    files_db_->set_connection(connection_.get());

    KVLOG("http") << "creating ruredevi with FF: " << option("favoritesFile");
    install_bridge(std::make_unique<Ruredevi>(option("mountPath"), id, files_db_.get(), option("favoritesFile")));
    bridge_installed_ = true;

    connection_->set_options(options);
    connection_->finish_setup();
    if (const std::string missing = missing_credentials(type, *connection_); !missing.empty()) return fail(missing);
    if (!option("remotePath").empty()) connection_->set_root_id_path(option("remotePath"));

    if (!options.count("deferAuthorization")) {
        const unsigned long failures_before = Ruredevi::failures_reported(id);
        connection_->ensure_authorization();
        if (!connection_->is_connected()) {
            failure_ = "not connected";
            // The backend reports its own refusals; say something when it did not.
            if (Ruredevi::failures_reported(id) == failures_before) {
                const std::string host = option("host");
                return fail("Could not connect to " + (host.empty() ? type : host));
            }
            return -1;
        }
        Ruredevi::send(id, kestrune::message(kestrune::kConnectProgress, kestrune::kDriveConnected));
    }

    KVLOG("info") << "Max cache filesize [bytes]: " << connection_->cache_max_filesize();
    KVLOG("info") << "Max cache size [bytes]: " << connection_->cache_max_size();
    connected_reported_ = 0;
    if (!mode) {
        // The mounted mode: the file-operation layer, the refresher and the
        // write-back queue.
        const std::wstring wide(drive_folder_.begin(), drive_folder_.end());
        working_copy_ = std::make_unique<WorkingCopy>(drive_folder_, wide, files_db_.get(), options);
        repo_ = std::make_unique<Repo>(drive_folder_, wide, option("mountPath"), files_db_.get());
        working_copy_->set_connection(connection_.get());
        repo_->set_working_copy(working_copy_.get());
        repo_->set_connection(connection_.get());
        repo_->set_drive(id, connection_->server_name());
        working_copy_->start();
        if (!options.count("deferAuthorization")) {
            // A top level listed by an earlier mount is not listed again by
            // pull: ask the store now, so the mount knows whether it answers.
            root_cached_ = files_db_->visit_dir("/", "FILES", [](RepoObject&&) {});
            if (root_cached_) {
                first_listing_ = repo_->real_pull("", true);
                // The cached top level is what the folder shows, also while
                // the store does not answer; the refresher lists it again.
                files_db_->update_last_poll("");
            } else {
                first_listing_ = repo_->pull("/");
            }
        }
    }
    return 0;
}
