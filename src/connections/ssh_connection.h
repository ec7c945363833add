// SSHConnection: the backend of drives of type "sftp". It owns one TCP
// socket, one SSH session and one SFTP channel to the server, authenticates
// (ssh-agent, key file, keyboard-interactive, password), checks the server's
// host key against ~/.ssh/known_hosts, keeps the session alive and rebuilds it
// when it breaks, and serves the drive's file operations through the channel.
// ssh_connection.cpp holds set-up, connecting, authentication and keep-alive;
// sftp_operations.cpp the file operations.
//
// Locks, in the order they nest: the connection lock (recursive; every call
// on the session and the keep-alive), then the authorisation lock (held for
// the whole of ensure_authorization), then the handle-table lock (a leaf,
// never held while the server is contacted).
//
// Read handles (SFTPHandle) belong to one session: a reconnect closes them
// and every handle records the session it was opened on, so a handle of a
// replaced session is never used.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connections/connection.h"

// libssh2's handle types, declared here so that its header stays out of ours.
struct _LIBSSH2_SESSION;
struct _LIBSSH2_SFTP;
struct _LIBSSH2_SFTP_HANDLE;
struct _LIBSSH2_AGENT;
struct _LIBSSH2_USERAUTH_KBDINT_PROMPT;
struct _LIBSSH2_USERAUTH_KBDINT_RESPONSE;

// One open remote file (read-only) of one session.
struct SFTPHandle {
    _LIBSSH2_SFTP_HANDLE* handle = nullptr;
    std::string path;        // the drive path it was opened for
    uint64_t generation = 0; // the session it belongs to
    int64_t position = 0;    // where the next read continues
};

class SSHConnection : public Connection {
public:
    static constexpr int kDefaultPort = 22;
    // One SFTP write per chunk of an upload, one progress report per chunk.
    static constexpr size_t kChunkSize = 30'000;
    // The keep-alive thread's name (at most 15 characters).
    static constexpr const char* kKeepAliveThreadName = "sftp-keepalive";
    // How often the keep-alive thread looks at the session.
    static constexpr std::chrono::seconds kKeepAliveInterval{30};
    // The longest a single blocking call on the session may wait for the server.
    static constexpr std::chrono::seconds kSessionTimeout{60};
    // Passphrase requests for one key file before giving up.
    static constexpr int kPassphraseRequests = 3;

    SSHConnection();
    ~SSHConnection() override;

    // ---- Connection slots ----
    void ensure_authorization() override;
    ConnectionResult searchBucket(std::string container, std::string query, std::string& marker,
                                  std::vector<RepoObject>& results) override;
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override;
    ConnectionResult download(std::string path, std::string id, char* buffer, off_t offset, off_t length, off_t size,
                              int* received) override;
    void close(std::string path) override;
    ConnectionResult mkdir(std::string name, std::string parent, int mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            const std::shared_ptr<CacheFD> file, bool* cancel) override;
    ConnectionResult rename(std::string from_path, std::string from_id, std::string from_parent_id,
                            std::string to_path, std::string to_parent_id, bool isdir) override;
    ConnectionResult unlink(std::string path, std::string id, bool isdir) override;
    std::pair<uint64_t, uint64_t> usage() override;
    std::string root_object_id() override;
    void finish_setup() override;
    int64_t cache_max_filesize() override;
    int64_t cache_max_size() override;

    // The kept read handle of `path`, or a new one; null when the file cannot
    // be opened. The handle stays in the table until closed.
    SFTPHandle* open(std::string path, std::string id, long long offset);

    // ---- helpers with no server involved ----
    // The remote folder every path is taken relative to, from "remotePath".
    static std::string base_directory_for(const std::string& remote_path);
    // A key file path with a leading "~" or "~user" and $NAME / ${NAME}
    // expanded; nothing else of the shell (no commands, no globbing).
    static std::string expand_key_path(const std::string& text);
    // Whether a name a server listed may become a drive item.
    static bool is_safe_remote_name(std::string_view name);
    // The server path of a drive path.
    std::string full_path(const std::string& path) const;
    std::string base_directory() const;
    // The allowed authentication methods, from "authMethods".
    std::vector<std::string> allowed_methods() const { return allowed_methods_; }
    // The SHA-256 fingerprint of the server's host key in OpenSSH form
    // ("SHA256:" and unpadded base64) from the last handshake.
    std::string host_key_fingerprint() const;
    // Read handles currently kept.
    size_t open_read_handles() const;
    // The connected socket (-1 when none). Tests cut it to break the session.
    int socket_descriptor() const;
    // One keep-alive round: sends a keep-alive and reconnects when it fails.
    void keep_alive_once();

    // The keyboard-interactive answer to one prompt.
    std::string answer_prompt(const std::string& prompt);

private:
    enum class Attempt { succeeded, failed, skipped, list_changed };

    void keepAliveThread();
    void stop_keep_alive();
    // Whether the server or the network has closed the connection.
    bool socket_closed() const;
    bool connect_socket();
    // "" when the host key is known, else the failure text for the user.
    std::string check_host_key();
    bool authenticate(const std::string& user);
    Attempt try_agent(const std::string& user, const std::string& pass_list);
    Attempt try_key_file(const std::string& user, const std::string& pass_list);
    Attempt try_keyboard_interactive(const std::string& user, const std::string& pass_list);
    Attempt try_password(const std::string& user, const std::string& pass_list);
    // Asks the server for its methods again; true when the list differs from
    // `pass_list` (a partial success: the server wants another factor).
    bool method_list_changed(const std::string& user, const std::string& pass_list);
    bool server_offers(const std::string& method) const;
    bool allowed(const std::string& method) const;
    bool is_authenticated() const;
    void fail_connection(const std::string& reason);
    // Frees the session, its channel, its handles and the socket.
    void drop_session();
    void mark_disconnected();
    // The last error of the session as a status of the SFTP protocol (-1 when
    // the failure was not a status reply from the server).
    long sftp_status() const;

    // Read handles of `path` and of everything below it, taken out and closed.
    void close_handles_under(const std::string& path);
    void close_handle(std::unique_ptr<SFTPHandle> handle);

    ConnectionResult upload_(const std::string& path, const std::shared_ptr<CacheFD>& file);
    bool write_all(_LIBSSH2_SFTP_HANDLE* handle, uint64_t generation, const char* data, size_t size);
    bool remote_rename(const std::string& from_full, const std::string& to_full);
    // A rename onto an existing file, for servers that refuse one.
    bool rename_over_file(const std::string& from_full, const std::string& to_full, bool isdir);
    bool remote_is_directory(const std::string& full);
    // What an interrupted overwrite left in a listed folder: a kept-aside
    // old file ("<name>.<10 hex digits>.orig") whose name is missing is put
    // back; one beside its name is left out of the listing and kept until
    // that name is next stored whole (its bytes may be the only good copy).
    // Entries of `found` are full-path-free names of folder `full`.
    void settle_leftovers(const std::string& full, std::vector<RepoObject>& found);
    // Removes the kept-aside files of `full` noted by settle_leftovers.
    void drop_leftovers(const std::string& full);

    friend void kbd_callback(const char*, int, const char*, int, int, const _LIBSSH2_USERAUTH_KBDINT_PROMPT*,
                             _LIBSSH2_USERAUTH_KBDINT_RESPONSE*, void**);

    int socket_ = -1;
    std::string method_list_;
    _LIBSSH2_SESSION* session_ = nullptr;
    _LIBSSH2_SFTP* sftp_ = nullptr;
    _LIBSSH2_AGENT* agent_ = nullptr;
    std::string fingerprint_sha256_;
    uint64_t generation_ = 0; // counts sessions; a handle is valid only in its own

    mutable std::recursive_mutex connection_mutex_;
    mutable std::mutex handles_mutex_;
    std::mutex auth_mutex_;
    std::map<std::string, std::unique_ptr<SFTPHandle>> read_handles_;
    // Full path -> kept-aside old files of it left by interrupted uploads
    // (under connection_mutex_).
    std::map<std::string, std::vector<std::string>> leftovers_;

    std::string base_directory_ = ".";
    std::vector<std::string> allowed_methods_;
    int port_ = kDefaultPort;
    std::string port_text_ = "22";

    std::thread keep_alive_;
    std::mutex keep_alive_mutex_;
    std::condition_variable keep_alive_cv_;
    bool keep_alive_stop_ = false;
};

// libssh2's keyboard-interactive callback: answers each prompt through
// SSHConnection::answer_prompt of the connection in the session's abstract.
void kbd_callback(const char* name, int name_len, const char* instruction, int instruction_len, int num_prompts,
                  const _LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts, _LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses,
                  void** abstract);
