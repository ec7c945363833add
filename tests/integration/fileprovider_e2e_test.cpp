// End to end: the engine (`kvfs --mount <id> --foreground --tarnwell`)
// serving one S3 drive on moto_server, a domain added through the domain
// manager, whose host process (`orbisk-fileprovider`) mounts the drive at its
// folder in a temporary home; then real system calls and programs on the
// mount, with every change checked on the peer.
//
// The program re-runs itself through tests/peers/keyring/run-in-session, so
// the engine's keychain is a throw-away gnome-keyring.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "app/messaging/KvMessages.h"
#include "fakes/fake_s3_drive.h"
#include "platform/fileprovider/domain_manager.h"
#include "platform/fileprovider/host.h"
#include "platform/fileprovider/host_program.h"
#include "platform/keychain/keychain.h"
#include "platform/msgport/msgport.h"
#include "platform/workspace/workspace.h"
#include "integration/mount_stores.h"
#include "support/fs_exerciser.h"
#include "support/program_rows.h"
#include "support/serving_engine.h"
#include "support/test_support.h"

extern char** environ;

namespace fs = std::filesystem;
namespace fp = orbisk::fileprovider;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using orbisk_test::list_dir;
using orbisk_test::read_file;
using orbisk_test::run_on_path;
using orbisk_test::wait_until;
using orbisk_test::which;

std::string& missingPeer() {
    static std::string reason;
    return reason;
}

// Runs the tests inside a private Secret Service session.
const bool reexecDone = orbisk_test::reexec_in_keyring_session(&missingPeer());

// A TCP relay on loopback in front of the peer: everything the drive and the
// test send to the peer goes through it, and while `slow` is set the peer's
// answers are passed on at about 4 MiB/s. Each connection has one thread;
// a connection that ended is closed and its thread joined at the next
// accept, so that long runs of many connections hold only the live ones.
class Relay {
public:
    explicit Relay(int peerPort) : peerPort_(peerPort) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 64) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~Relay() {
        ::shutdown(listen_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& link : links_) {
                ::shutdown(link->client, SHUT_RDWR);
                ::shutdown(link->peer, SHUT_RDWR);
            }
        }
        // The acceptor has ended: nothing adds to the links any more.
        for (auto& link : links_) close(*link);
        ::close(listen_);
    }
    int port() const { return port_; }
    std::atomic<bool> slow{false};

private:
    struct Link {
        int client = -1;
        int peer = -1;
        std::atomic<bool> done{false};
        std::thread thread;
    };

    static void close(Link& link) {
        if (link.thread.joinable()) link.thread.join();
        ::close(link.client);
        ::close(link.peer);
    }

    void acceptLoop() {
        for (;;) {
            int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(peerPort_));
            if (::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(peer);
                ::close(client);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = links_.begin(); it != links_.end();) {
                if ((*it)->done) {
                    close(**it);
                    it = links_.erase(it);
                } else {
                    ++it;
                }
            }
            auto link = std::make_unique<Link>();
            link->client = client;
            link->peer = peer;
            Link* l = link.get();
            link->thread = std::thread([this, l] {
                pump(l->client, l->peer);
                l->done = true;
            });
            links_.push_back(std::move(link));
        }
    }

    // Passes bytes both ways until either side ends.
    void pump(int client, int peer) {
        std::vector<char> buf(16 * 1024);
        pollfd fds[2] = {{client, POLLIN, 0}, {peer, POLLIN, 0}};
        for (bool open = true; open;) {
            if (::poll(fds, 2, -1) < 0) break;
            for (int i = 0; i < 2 && open; ++i) {
                if (fds[i].revents == 0) continue;
                const int from = fds[i].fd, to = fds[1 - i].fd;
                const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
                if (n <= 0 || ::send(to, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) open = false;
                else if (from == peer && slow) std::this_thread::sleep_for(std::chrono::milliseconds(4));
            }
        }
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(peer, SHUT_RDWR);
    }

    int peerPort_;
    int listen_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::thread acceptor_;
    std::list<std::unique_ptr<Link>> links_;
};

const std::string kDrive = "fpdrive";
const std::string kBucket = "fpbucket";
const std::string kAccess = "AKIDFILEPROVIDER";
const std::string kSecret = "secret-of-the-fp-drive";

class FileProviderEndToEnd : public ::testing::Test {
protected:
    static inline orbisk_test::Peer* peer = nullptr;
    static inline Relay* relay = nullptr;
    static inline orbisk_test::TempDir* home = nullptr;
    static inline std::string endpoint;
    static inline pid_t engine = -1;
    static inline std::string bigObject;
    static inline std::unique_ptr<fp::DomainManager> manager;
    static inline fs::path mnt;
    // This process runs the drive's engine: it plays the application, so
    // the host does not launch one when the engine goes away.
    static inline std::unique_ptr<orbisk::workspace::InstanceLock> appLock;

    static std::string url(const std::string& key) { return endpoint + "/" + kBucket + "/" + key; }

    // The object's bytes as the peer holds them, read with the drive's own
    // signed requests; nothing when it cannot be read.
    static std::optional<std::string> onPeer(const std::string& key, int64_t size) {
        orbisk_test::MemoryKeychain keychain;
        auto s3 = orbisk_test::make_s3_drive(keychain, endpoint, kAccess, kSecret);
        std::string out;
        if (!s3 || !orbisk_test::download_all(*s3, "/" + kBucket + "/" + key, size, out)) return std::nullopt;
        return out;
    }

    // Writes an object on the peer with the drive's signed requests, or
    // deletes it (no bytes); true when the peer took it.
    static bool changeOnPeer(const std::string& key, const std::optional<std::string>& bytes) {
        orbisk_test::MemoryKeychain keychain;
        auto s3 = orbisk_test::make_s3_drive(keychain, endpoint, kAccess, kSecret);
        if (!s3) return false;
        const std::string path = "/" + kBucket + "/" + key;
        if (!bytes) return s3->unlink(path, "", false).success();
        orbisk_test::TempDir dir;
        orbisk_test::LocalFile file(dir, "object", *bytes);
        bool cancel = false;
        return s3->upload(path, "", "", file.fd(), &cancel).success();
    }

    // Starts the drive's engine and waits for its command port; why not, or "".
    static std::string startEngine() {
        return orbisk_test::start_serving_engine(kDrive, (home->path() / "kvfs.log").string(), &engine);
    }

    // Ends the engine at once, as a crash would.
    static void killEngine() { orbisk_test::stop_serving_engine(&engine, SIGKILL); }

    static fs::path domainTempFolder() {
        auto temp = fp::Manager::forDomain(domain())->temporaryDirectory();
        auto* path = std::get_if<fs::path>(&temp);
        return path ? *path : fs::path();
    }
    static fp::Domain domain() { return fp::Domain{"com.tarnwell.FP Drive." + kDrive + ".ro", "FP Drive"}; }
    // A close hands a new file to the engine without waiting for the store:
    // the object is looked at until it holds `expected` (within 30 s).
    static std::optional<std::string> onPeer(const std::string& key, const std::string& expected) {
        std::optional<std::string> found;
        wait_until([&] { return (found = onPeer(key, static_cast<int64_t>(expected.size()))) == expected; }, 30s);
        return found;
    }
    // The names at the top of the bucket as the peer lists them (a folder
    // shows while any key lies below it).
    static std::set<std::string> peerNames() {
        orbisk_test::MemoryKeychain keychain;
        auto s3 = orbisk_test::make_s3_drive(keychain, endpoint, kAccess, kSecret);
        std::vector<RepoObject> items;
        std::set<std::string> names;
        if (!s3 || !s3->listdir("/" + kBucket, "", items).success()) return {"<the peer cannot be listed>"};
        for (auto& i : items) names.insert(i.name);
        return names;
    }
    static void putObject(const std::string& key, const std::string& body) {
        orbisk_test::plain_request("PUT", url(key), body, {"Content-Type: application/octet-stream"});
    }
    static void deleteObject(const std::string& key) {
        orbisk_test::MemoryKeychain keychain;
        auto s3 = orbisk_test::make_s3_drive(keychain, endpoint, kAccess, kSecret);
        ASSERT_TRUE(s3 && s3->unlink("/" + kBucket + "/" + key, "", false).success()) << key;
    }
    // Waits until the mount lists every name (listings are cached a while).
    static bool listed(const fs::path& folder, const std::set<std::string>& names) {
        return wait_until(
            [&] {
                auto have = list_dir(folder);
                for (auto& n : names)
                    if (!have.count(n)) return false;
                return true;
            },
            30s);
    }

    // The files of a folder on the peer and their bytes.
    static std::map<std::string, std::string> peerFolder(const std::string& folder) {
        orbisk_test::MemoryKeychain keychain;
        auto s3 = orbisk_test::make_s3_drive(keychain, endpoint, kAccess, kSecret);
        std::vector<RepoObject> items;
        std::map<std::string, std::string> out;
        if (!s3 || !s3->listdir("/" + kBucket + "/" + folder, "", items).success()) return {{"<unlisted>", ""}};
        for (auto& item : items)
            if (!item.isdir) out[item.name] = onPeer(folder + "/" + item.name, item.size).value_or("<unreadable>");
        return out;
    }

    // Three objects the mount never read in `folder`, listed in the mount,
    // for a run of `seed` with `kinds`.
    static orbisk_test::ExerciserOptions seeded(const std::string& folder, unsigned seed, unsigned kinds) {
        orbisk_test::ExerciserOptions o;
        o.folder = mnt / kBucket / folder;
        o.files = {{"a.bin", orbisk_test::pattern_bytes(80'000, seed)}, {"b.txt", "a short text"}, {"c.bin", ""}};
        std::set<std::string> names;
        for (auto& [name, bytes] : o.files) {
            putObject(folder + "/" + name, bytes);
            names.insert(name);
        }
        EXPECT_TRUE(listed(o.folder, names));
        o.seed = seed;
        o.operations = orbisk_test::exerciser_operations(300);
        o.kinds = kinds;
        return o;
    }

    // Runs the exerciser with `kinds` for each seed, then checks the peer
    // and, after the host and the engine started again, the mount. Each
    // run has a folder of its own named by `tag`, the seed and the kinds:
    // two tests given the same seeds never meet in one folder.
    // The host and the engine start again with nothing in memory.
    static void remount() {
        manager->removeAllDomains();
        ASSERT_TRUE(wait_until([] { return !fp::isMountPoint(mnt); }, 30s));
        if (engine > 0) {
            ::kill(engine, SIGTERM);
            ::waitpid(engine, nullptr, 0);
            engine = -1;
        }
        ASSERT_EQ(startEngine(), "");
        ASSERT_FALSE(manager->addDomain(domain()).has_value());
        ASSERT_TRUE(wait_until([] { return fp::isMountPoint(mnt); }, 90s));
    }

    static void exercise(const std::string& tag, unsigned kinds, std::vector<unsigned> seeds) {
        const fs::path bucket = mnt / kBucket;
        std::map<std::string, std::string> expected;  // key -> bytes
        for (unsigned seed : orbisk_test::exerciser_seeds(seeds)) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + orbisk_test::exerciser_kinds(kinds));
            const std::string folder = tag + std::to_string(seed) + "-" + std::to_string(kinds);
            auto o = seeded(folder, seed, kinds);
            auto result = orbisk_test::run_exerciser(o);
            ASSERT_TRUE(result.ok) << result.failure << "\nthe operations before it:\n" << orbisk_test::last_operations(result, 12);
            std::string differs;
            wait_until([&] { return (differs = orbisk_test::store_differences(result.expected, peerFolder(folder))).empty(); },
                       30s);
            EXPECT_EQ(differs, "") << "on the peer after seed " << o.seed << "; its last operations:\n"
                                   << orbisk_test::last_operations(result, 40);
            for (auto& [name, bytes] : result.expected) expected[folder + "/" + name] = bytes;
        }

        ASSERT_NO_FATAL_FAILURE(remount());
        for (auto& [key, bytes] : expected)
            EXPECT_EQ(orbisk_test::first_difference(bytes, read_file(bucket / key)), "") << key << " through the mount";
    }

    static void SetUpTestSuite() {
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) return;
        const std::string kvfs = orbisk_test::program_path("kvfs");
        const std::string host = orbisk_test::program_path("orbisk-fileprovider");
        if (!fs::exists("/dev/fuse")) return void(missingPeer() = "/dev/fuse is missing");
        if (which("fusermount3").empty()) return void(missingPeer() = "fusermount3 is not on PATH");
        if (!fs::exists(kvfs)) return void(missingPeer() = "the engine program kvfs was not built");
        if (!fs::exists(host)) return void(missingPeer() = "orbisk-fileprovider was not built");
        peer = new orbisk_test::Peer("moto");
        if (!peer->available()) return void(missingPeer() = peer->skip_reason());
        home = new orbisk_test::TempDir();
        const fs::path h = home->path();
        orbisk_test::use_private_home(h);
        // The messaging client would start the application; there is none here.
        ::setenv("ORBISK_APPLICATION_PATH", "/bin/true", 1);
        appLock = orbisk::workspace::InstanceLock::acquire(orbisk::workspace::kApplicationId);
        if (!appLock) return void(missingPeer() = "the application's instance lock cannot be taken");
        endpoint = peer->setting("ENDPOINT");
        // The drive reaches the peer through the relay, which can slow it down.
        const auto colon = endpoint.rfind(':');
        relay = new Relay(colon == std::string::npos ? 0 : std::atoi(endpoint.c_str() + colon + 1));
        if (relay->port() == 0) return void(missingPeer() = "the relay in front of the peer could not listen");
        endpoint = "http://127.0.0.1:" + std::to_string(relay->port());

        orbisk_test::plain_request("PUT", endpoint + "/" + kBucket);
        // A body without a content type of its own would go as a form.
        const std::string octets = "Content-Type: application/octet-stream";
        orbisk_test::plain_request("PUT", url("hello.txt"), "hello through the mount", {octets});
        orbisk_test::plain_request("PUT", url("docs/readme.md"), "# readme", {octets});
        orbisk_test::plain_request("PUT", url("cold.bin"), "frozen", {octets, "x-amz-storage-class: GLACIER"});

        auto store = orbisk::keychain::make_secret_service_store();
        if (!store || store->add(endpoint, kAccess, kSecret) != orbisk::keychain::kOk)
            return void(missingPeer() = "the private Secret Service did not take the drive's secret");
        const json records = json::array({{{"name", "FP Drive"},
                                           {"id", kDrive},
                                           {"type", "s3"},
                                           {"host", endpoint},
                                           {"username", kAccess},
                                           {"enabled", "true"}}});
        fs::create_directories(h / "data/Orbisk");
        std::ofstream(h / "data/Orbisk/favorites.json") << records.dump(2);

        if (auto why = startEngine(); !why.empty()) return void(missingPeer() = why);

        manager = std::make_unique<fp::DomainManager>(host);
        mnt = h / "CloudStorage" / "Orbisk-FPDrive";
        if (auto err = manager->addDomain(domain())) return void(missingPeer() = "the domain was not added: " + err->message);
        if (!wait_until([] { return fp::isMountPoint(mnt); }, 90s))
            missingPeer() = "the drive was not mounted; host log:\n" +
                            read_file(fp::domainFolder(domain().identifier) / "host.log") + "\nengine log:\n" +
                            read_file(h / "kvfs.log");
    }

    static void TearDownTestSuite() {
        if (manager) manager->removeAllDomains();
        manager.reset();
        if (!mnt.empty() && fp::isMountPoint(mnt)) run_on_path({"fusermount3", "-u", "-z", mnt.string()});
        if (engine > 0) {
            ::kill(engine, SIGTERM);
            ::waitpid(engine, nullptr, 0);
            engine = -1;
        }
        appLock.reset();
        delete relay;
        relay = nullptr;
        delete peer;
        peer = nullptr;
        delete home;
        home = nullptr;
        orbisk_test::release_idle_curl_handles();
    }

    void SetUp() override {
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "no private Secret Service: " << missingPeer();
        if (!missingPeer().empty()) GTEST_SKIP() << missingPeer();
    }
};

TEST_F(FileProviderEndToEnd, TheDriveWorksAsAFolder) {
    const fs::path bucket = mnt / kBucket;
    // ls and stat
    EXPECT_TRUE(list_dir(mnt).count(kBucket));
    ASSERT_EQ(run_on_path({"ls", "-l", bucket.string()}), 0);
    EXPECT_EQ(list_dir(bucket), (std::set<std::string>{"cold.bin", "docs", "hello.txt"}));
    struct stat st{};
    ASSERT_EQ(::stat((bucket / "hello.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 23);
    ASSERT_EQ(run_on_path({"stat", (bucket / "hello.txt").string()}), 0);

    // cat: the bytes of the object
    EXPECT_EQ(read_file(bucket / "hello.txt"), "hello through the mount");
    EXPECT_EQ(read_file(bucket / "docs/readme.md"), "# readme");

    // cp of a new file: the object appears on the peer
    auto local = home->path() / "upload.bin";
    std::string payload = orbisk_test::pattern_bytes(3'000'000, 9);
    std::ofstream(local, std::ios::binary) << payload;
    ASSERT_EQ(run_on_path({"cp", local.string(), (bucket / "copied.bin").string()}), 0);
    auto got = onPeer("copied.bin", payload);
    ASSERT_TRUE(got) << "the object is not on the peer";
    EXPECT_TRUE(*got == payload) << "the object on the peer differs (" << got->size() << " bytes)";

    // mkdir, mv (renamed on the peer), rm, touch
    ASSERT_EQ(run_on_path({"mkdir", (bucket / "newdir").string()}), 0);
    EXPECT_TRUE(list_dir(bucket).count("newdir"));
    ASSERT_EQ(run_on_path({"mv", (bucket / "copied.bin").string(), (bucket / "newdir/renamed.bin").string()}), 0);
    EXPECT_TRUE(onPeer("newdir/renamed.bin", static_cast<int64_t>(payload.size())));
    EXPECT_FALSE(onPeer("copied.bin", static_cast<int64_t>(payload.size())));
    ASSERT_EQ(run_on_path({"rm", (bucket / "newdir/renamed.bin").string()}), 0);
    EXPECT_FALSE(onPeer("newdir/renamed.bin", static_cast<int64_t>(payload.size())));
    EXPECT_FALSE(list_dir(bucket / "newdir").count("renamed.bin"));
    ASSERT_EQ(run_on_path({"touch", (bucket / "touched.txt").string()}), 0);
    EXPECT_TRUE(list_dir(bucket).count("touched.txt"));
    EXPECT_EQ(onPeer("touched.txt", 0), std::string());
    ASSERT_EQ(run_on_path({"touch", (bucket / "hello.txt").string()}), 0);
    EXPECT_EQ(read_file(bucket / "hello.txt"), "hello through the mount");

    // The bucket root is read-only.
    EXPECT_EQ(::mkdir((mnt / "newbucket").c_str(), 0755), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(::open((mnt / "file-at-root").c_str(), O_CREAT | O_WRONLY, 0644), -1);
    EXPECT_EQ(errno, EACCES);

    // A GLACIER object carries its decoration.
    char buf[256];
    ssize_t n = ::getxattr((bucket / "cold.bin").c_str(), "user.orbisk.decorations", buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "[\"com.kestrune.kvfs.KestruneFileProvider.glacier\"]");
    n = ::getxattr((bucket / "cold.bin").c_str(), "user.orbisk.userinfo", buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), R"({"storageClass":"GLACIER"})");
}

// Files below a folder, with their sizes.
std::map<fs::path, std::uintmax_t> filesIn(const fs::path& folder) {
    std::map<fs::path, std::uintmax_t> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        if (it->is_regular_file(e2)) out[it->path()] = it->file_size(e2);
    }
    return out;
}

// Waits for a child process to end, up to `limit`; its status, or nothing.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    if (wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return status;
    return std::nullopt;
}


// A large file is read while it downloads: with the peer's answers slowed
// to about 4 MiB/s, the first bytes of a 24 MiB object come while the rest
// is still arriving (the download's partial file is still in the domain's
// temporary folder), and reading on gets every byte of it.
TEST_F(FileProviderEndToEnd, AFileIsReadWhileItDownloads) {
    const std::string body = orbisk_test::pattern_bytes(24 * 1024 * 1024, 5);
    putObject("stream.bin", body);
    ASSERT_TRUE(listed(mnt / kBucket, {"stream.bin"}));
    relay->slow = true;
    struct Fast {
        ~Fast() { relay->slow = false; }
    } fast;
    const int fd = ::open((mnt / kBucket / "stream.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string head(4096, '\0');
    ASSERT_EQ(::read(fd, head.data(), head.size()), 4096);
    EXPECT_EQ(head, body.substr(0, 4096));
    bool arriving = false;
    for (auto& [path, size] : filesIn(domainTempFolder()))
        if (path.filename().string().find(".partial-") != std::string::npos) arriving = true;
    EXPECT_TRUE(arriving) << "the first bytes came only once the whole object was there";
    std::string all = head;
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        ASSERT_GE(n, 0) << std::strerror(errno);
        if (n == 0) break;
        all.append(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(all.size(), body.size());
    EXPECT_TRUE(all == body) << "the bytes read differ from the object";
}

// The host looks at the peer at a bounded interval: changes made there show
// through the mount within it, also where the kernel and the extension had
// seen the old state a moment before.
TEST_F(FileProviderEndToEnd, ChangesOnThePeerShowThroughTheMountWithinTheInterval) {
    const std::string octets = "Content-Type: application/octet-stream";
    orbisk_test::plain_request("PUT", url("peer/changing.txt"), "first version", {octets});
    orbisk_test::plain_request("PUT", url("peer/leaving.txt"), "leaving soon", {octets});
    const fs::path folder = mnt / kBucket / "peer";
    ASSERT_TRUE(wait_until([&] { return list_dir(folder).size() == 2; }, 30s)) << "the new folder never showed";
    // A local change empties the extension's caches: the listing below fills
    // them again just before the peer changes.
    ASSERT_EQ(run_on_path({"touch", (folder / "local.txt").string()}), 0);
    ASSERT_EQ(list_dir(folder).size(), 3u);
    EXPECT_EQ(read_file(folder / "changing.txt"), "first version");
    EXPECT_EQ(read_file(folder / "leaving.txt"), "leaving soon");
    struct stat st{};
    ASSERT_EQ(::stat((folder / "changing.txt").c_str(), &st), 0) << std::strerror(errno);
    ASSERT_EQ(st.st_size, 13);

    // Replacing and deleting take the drive's signed requests.
    ASSERT_TRUE(changeOnPeer("peer/changing.txt", "second, longer version"));
    ASSERT_TRUE(changeOnPeer("peer/arriving.txt", "just arrived"));
    ASSERT_TRUE(changeOnPeer("peer/leaving.txt", std::nullopt));
    const auto start = std::chrono::steady_clock::now();
    // The interval (2 s), a round, the kernel's cache (1 s) and a margin;
    // well below the 10 s the extension's caches would hold the old state.
    const auto bound = 6s;
    EXPECT_TRUE(wait_until([&] { return ::stat((folder / "changing.txt").c_str(), &st) == 0 && st.st_size == 22; },
                           bound))
        << "stat still shows " << st.st_size << " bytes";
    EXPECT_TRUE(wait_until([&] { return ::stat((folder / "leaving.txt").c_str(), &st) == -1 && errno == ENOENT; },
                           bound))
        << "the deleted file is still there";
    EXPECT_TRUE(wait_until([&] { return ::stat((folder / "arriving.txt").c_str(), &st) == 0; }, bound))
        << "the new file does not show";
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
    EXPECT_EQ(list_dir(folder), (std::set<std::string>{"arriving.txt", "changing.txt", "local.txt"}));
    EXPECT_EQ(read_file(folder / "changing.txt"), "second, longer version");
    EXPECT_EQ(read_file(folder / "arriving.txt"), "just arrived");
    ASSERT_EQ(run_on_path({"ls", "-l", folder.string()}), 0);
}

// A time set through the host (touch -d, as rsync -a and cp -p do) on a file
// and on its folder stays, and so does a mode (chmod +x, shown as a local
// disk shows it under umask 022, and then whole bits): also once the change
// poll listed the folder again and after the host and the engine started
// again, while the store's object is the one written.
TEST_F(FileProviderEndToEnd, ATimeSetThroughTheMountStays) {
    const fs::path folder = mnt / kBucket / "times";
    ASSERT_TRUE(fs::create_directory(folder));
    std::ofstream(folder / "kept.txt", std::ios::binary) << "kept bytes";
    ASSERT_TRUE(wait_until([] { return onPeer("times/kept.txt", std::string("kept bytes")) == "kept bytes"; }, 30s));
    constexpr time_t kSet = 1'000'000'000;
    ASSERT_EQ(run_on_path({"touch", "-d", "@" + std::to_string(kSet), (folder / "kept.txt").string()}), 0);
    const auto mtime = [&] {
        struct stat st {};
        return ::stat((folder / "kept.txt").c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
    };
    EXPECT_EQ(mtime(), kSet);
    ASSERT_EQ(run_on_path({"chmod", "+x", (folder / "kept.txt").string()}), 0);
    const auto mode = [&] {
        struct stat st {};
        return ::stat((folder / "kept.txt").c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    };
    EXPECT_EQ(mode(), 0755u);
    ASSERT_EQ(::chmod((folder / "kept.txt").c_str(), 0741), 0) << std::strerror(errno);
    EXPECT_EQ(mode(), 0741u);
    constexpr time_t kFolderSet = 1'100'000'000;
    ASSERT_EQ(run_on_path({"touch", "-d", "@" + std::to_string(kFolderSet), folder.string()}), 0);
    const auto folderTime = [&] {
        struct stat st {};
        return ::stat(folder.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
    };
    EXPECT_EQ(folderTime(), kFolderSet);
    // Another client's object shows with the next listing of the folder.
    ASSERT_TRUE(changeOnPeer("times/marker.txt", std::string("m")));
    ASSERT_TRUE(wait_until([&] { return list_dir(folder).count("marker.txt") != 0; }, 30s));
    EXPECT_EQ(mtime(), kSet) << "after a listing";
    EXPECT_EQ(mode(), 0741u) << "after a listing";
    EXPECT_EQ(folderTime(), kFolderSet) << "after a listing";
    ASSERT_NO_FATAL_FAILURE(remount());
    ASSERT_TRUE(wait_until([&] { return list_dir(folder).count("kept.txt") != 0; }, 30s));
    EXPECT_EQ(mtime(), kSet) << "after a restart";
    EXPECT_EQ(mode(), 0741u) << "after a restart";
    EXPECT_EQ(folderTime(), kFolderSet) << "after a restart";
    // A new object of that name from another client brings the store's time.
    ASSERT_TRUE(changeOnPeer("times/kept.txt", std::string("another client's bytes")));
    EXPECT_TRUE(wait_until([&] { return mtime() != kSet; }, 30s));
}

// A new file's time is the one the drive keeps: it does not move when the
// store's answer comes. An editor compares a file's time before it saves;
// a time that moved makes it take the file for changed elsewhere and keep
// the old bytes.
TEST_F(FileProviderEndToEnd, ANewFilesTimeStaysWhenItIsStored) {
    const fs::path file = mnt / kBucket / "stamped.txt";
    std::ofstream(file, std::ios::binary) << "stamped bytes";
    const auto stamp = [&] {
        struct statx sx {};
        if (::statx(AT_FDCWD, file.c_str(), AT_STATX_FORCE_SYNC, STATX_MTIME, &sx) != 0) return std::pair<std::int64_t, std::uint32_t>{-1, 0};
        return std::pair<std::int64_t, std::uint32_t>{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    };
    const auto local = stamp();
    ASSERT_NE(local.first, -1) << std::strerror(errno);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::fsync(fd), 0) << "the store's answer first: " << std::strerror(errno);
    ::close(fd);
    ASSERT_TRUE(wait_until([] { return onPeer("stamped.txt", std::string("stamped bytes")) == "stamped bytes"; }, 30s));
    EXPECT_EQ(stamp(), local) << "once stored";
    EXPECT_FALSE(wait_until([&] { return stamp() != local; }, 2s)) << "the time moved after the store";
}

// A fetch cut off by the engine's end fails at once and leaves nothing in
// the domain's temporary folder; the engine started again serves the mount.
TEST_F(FileProviderEndToEnd, WithTheEngineGoneRequestsFailAtOnceAndWorkAgainOnceItIsBack) {
    const fs::path hello = mnt / kBucket / "hello.txt";
    struct stat st{};
    ASSERT_EQ(::stat(hello.c_str(), &st), 0);
    const fs::path temp = domainTempFolder();
    ASSERT_FALSE(temp.empty());

    // A large object, fetched by cat while the engine goes away.
    std::string big = orbisk_test::pattern_bytes(200'000'000, 3);
    orbisk_test::plain_request("PUT", url("big.bin"), big, {"Content-Type: application/octet-stream"});
    big.clear();
    ASSERT_TRUE(wait_until([&] { return ::stat((mnt / kBucket / "big.bin").c_str(), &st) == 0; }, 30s));
    pid_t cat = orbisk_test::spawn_logged({"cat", (mnt / kBucket / "big.bin").string()});
    ASSERT_GT(cat, 0);
    bool partial = wait_until(
        [&] {
            for (auto& [path, size] : filesIn(temp))
                if (size > 0) return true;
            return false;
        },
        30s);
    killEngine();
    auto catStatus = reap(cat, 5s);
    if (!catStatus) {
        ::kill(cat, SIGKILL);
        reap(cat, 5s);
    }
    ASSERT_TRUE(partial) << "the fetch never began to write";
    ASSERT_TRUE(catStatus) << "cat still waits for the engine that is gone";
    EXPECT_NE(*catStatus, 0);
    EXPECT_TRUE(wait_until([&] { return filesIn(temp).empty(); }, 3s))
        << "partial files were left: " << filesIn(temp).begin()->first;

    // Every request fails at once, within the kernel's and the extension's
    // caches' time to notice.
    const auto start = std::chrono::steady_clock::now();
    int err = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            if (::stat(hello.c_str(), &st) == 0) return false;
            err = errno;
            return true;
        },
        4s))
        << "stat still succeeds with the engine gone";
    EXPECT_TRUE(err == EIO || err == ENOTCONN) << std::strerror(err);
    auto one = std::chrono::steady_clock::now();
    EXPECT_EQ(::stat((mnt / kBucket / "docs" / "readme.md").c_str(), &st), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - one, 1s) << "a request waited for the engine";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    ASSERT_EQ(startEngine(), "");
    EXPECT_TRUE(wait_until([&] { return ::stat(hello.c_str(), &st) == 0; }, 5s)) << "the engine is back, the mount not";
    EXPECT_EQ(read_file(hello), "hello through the mount");
}

// A host started before its engine waits for it, and a stop signal ends that
// wait at once.
TEST_F(FileProviderEndToEnd, AHostWaitingForItsEngineStopsPromptlyOnSigterm) {
    const std::string host = orbisk_test::program_path("orbisk-fileprovider");
    const std::string id = "com.tarnwell.Nobody.nosuchdrive.ro";
    const fs::path where = home->path() / "waiting-mount";
    pid_t pid = orbisk_test::spawn_logged({host, "--domain", id, "--mount", where.string()}, (home->path() / "waiting-host.log").string());
    ASSERT_GT(pid, 0);
    // It holds its lock (signals are watched by then) and waits for the port.
    ASSERT_TRUE(wait_until([&] { return fp::runningHost(id) == pid; }, 10s));
    EXPECT_FALSE(reap(pid, 300ms)) << "the host ended without being asked";
    const auto start = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    auto status = reap(pid, 3s);
    if (!status) {
        ::kill(pid, SIGKILL);
        reap(pid, 5s);
    }
    ASSERT_TRUE(status) << "the host ignored SIGTERM";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_FALSE(fp::isMountPoint(where));
}

// The engine answers a rename it could not carry out with the item as it
// was: the mount reports an error and invents nothing.
TEST_F(FileProviderEndToEnd, ARenameTheEngineRefusesFails) {
    const fs::path bucket = mnt / kBucket;
    putObject("c.txt", "see");
    ASSERT_TRUE(listed(bucket, {"c.txt"}));
    deleteObject("c.txt");  // gone on the peer; the mount still lists it
    EXPECT_NE(run_on_path({"mv", (bucket / "c.txt").string(), (bucket / "c2.txt").string()}), 0);
    EXPECT_FALSE(peerNames().count("c2.txt"));
    EXPECT_FALSE(list_dir(bucket).count("c2.txt"));
}

// Moving a file onto another replaces the target only once the source is in
// its place: a failed move keeps the target, a good one and an editor's save
// (a temporary file renamed over the original) replace it.
TEST_F(FileProviderEndToEnd, MovingOntoAnExistingFileNeverLosesIt) {
    const fs::path bucket = mnt / kBucket;
    putObject("a.txt", "source");
    putObject("b.txt", "target");
    putObject("a2.txt", "replacement");
    ASSERT_TRUE(listed(bucket, {"a.txt", "b.txt", "a2.txt"}));
    deleteObject("a.txt");
    EXPECT_NE(run_on_path({"mv", (bucket / "a.txt").string(), (bucket / "b.txt").string()}), 0);
    EXPECT_EQ(onPeer("b.txt", "target"), "target") << "a failed move lost its target";
    EXPECT_EQ(read_file(bucket / "b.txt"), "target");

    ASSERT_EQ(run_on_path({"mv", (bucket / "a2.txt").string(), (bucket / "b.txt").string()}), 0);
    EXPECT_EQ(onPeer("b.txt", "replacement"), "replacement");
    EXPECT_FALSE(peerNames().count("a2.txt"));
    EXPECT_EQ(read_file(bucket / "b.txt"), "replacement");
    auto names = list_dir(bucket);
    EXPECT_TRUE(names.count("b.txt"));
    EXPECT_FALSE(names.count("a2.txt"));

    { std::ofstream(bucket / ".b.txt.swp", std::ios::binary) << "saved by an editor"; }
    ASSERT_EQ(::rename((bucket / ".b.txt.swp").c_str(), (bucket / "b.txt").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(onPeer("b.txt", "saved by an editor"), "saved by an editor");
    EXPECT_FALSE(peerNames().count(".b.txt.swp"));
    EXPECT_EQ(read_file(bucket / "b.txt"), "saved by an editor");
    EXPECT_FALSE(list_dir(bucket).count(".b.txt.swp"));

    // sed -i saves the same way, through a temporary file of its own.
    ASSERT_EQ(run_on_path({"sed", "-i", "s/an editor/sed/", (bucket / "b.txt").string()}), 0);
    EXPECT_EQ(onPeer("b.txt", "saved by sed"), "saved by sed");
    EXPECT_EQ(read_file(bucket / "b.txt"), "saved by sed");
    auto left = list_dir(bucket);
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& n) { return n.rfind("sed", 0) == 0; }), 0);
}

// A folder moves with everything below it, whether the peer holds a marker
// object for it or only keys under its prefix.
TEST_F(FileProviderEndToEnd, AFolderMovesWithEverythingBelowIt) {
    const fs::path bucket = mnt / kBucket;
    struct Case {
        std::string folder;
        bool marker;
    };
    const Case cases[] = {{"withmarker", true}, {"prefixonly", false}};
    for (const Case& c : cases) {
        if (c.marker) putObject(c.folder + "/", "");
        putObject(c.folder + "/inside.txt", "inside " + c.folder);
        putObject(c.folder + "/deeper/more.txt", "more");
    }
    ASSERT_TRUE(listed(bucket, {"withmarker", "prefixonly"}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string moved = c.folder + "-moved";
        ASSERT_EQ(run_on_path({"mv", (bucket / c.folder).string(), (bucket / moved).string()}), 0);
        EXPECT_EQ(onPeer(moved + "/inside.txt", "inside " + c.folder), "inside " + c.folder);
        EXPECT_EQ(onPeer(moved + "/deeper/more.txt", "more"), "more");
        EXPECT_FALSE(peerNames().count(c.folder)) << "nothing is left below the old name";
        auto names = list_dir(bucket);
        EXPECT_TRUE(names.count(moved));
        EXPECT_FALSE(names.count(c.folder));
        EXPECT_EQ(list_dir(bucket / moved), (std::set<std::string>{"deeper", "inside.txt"}));
        EXPECT_EQ(read_file(bucket / moved / "inside.txt"), "inside " + c.folder);
    }
}

// The host passes every operation kind of the exerciser: renames, unlinks of
// open files, mmap, names at the limits, modes and times.
const unsigned kHostPasses = orbisk_test::kFsxAll;

// The random exerciser through the host over the engine on moto, on objects
// the mount never read: every read agrees with a local disk, the peer then
// holds what a local disk would, and so does the mount once the host and the
// engine have started again.
TEST_F(FileProviderEndToEnd, ARandomExerciserKeepsEveryByteOnThePeerAndAfterARestart) {
    exercise("fsx", orbisk_test::exerciser_kinds_chosen(kHostPasses), {21});
}

TEST_F(FileProviderEndToEnd, TheFullRandomExerciserKeepsEveryByteOnThePeerAndAfterARestart) {
    if (auto why = orbisk_test::exerciser_full_skip("the host", kHostPasses); !why.empty()) GTEST_SKIP() << why;
    exercise("fsx-full", orbisk_test::kFsxAll, {21, 22});
}

// Killed with SIGKILL at a random operation and mounted again, the host has
// passed on every file that was closed and fsynced whole, keeps no name
// removed before a fsync of its folder, and stores nothing a file never held
// between two operations (a write cut in two).
TEST_F(FileProviderEndToEnd, AKillOfTheHostAtARandomOperationLosesNoClosedAndFsyncedFile) {
    if (auto why = orbisk_test::exerciser_full_skip("the host", kHostPasses); !why.empty()) GTEST_SKIP() << why;
    for (unsigned seed : orbisk_test::exerciser_seeds({51})) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        auto o = seeded("kill" + std::to_string(seed), seed, orbisk_test::exerciser_kinds_chosen(orbisk_test::kFsxAll));
        o.killAt = static_cast<int>(std::mt19937(seed)() % static_cast<unsigned>(o.operations));
        o.kill = [] {
            const std::string pid = read_file(fp::hostLockPath(domain().identifier));
            if (std::atoi(pid.c_str()) > 0) ::kill(std::atoi(pid.c_str()), SIGKILL);
            wait_until([] { return ::access(mnt.c_str(), F_OK) != 0 || !fp::isMountPoint(mnt); }, 1s);
            run_on_path({"fusermount3", "-u", "-z", mnt.string()});
        };
        auto result = orbisk_test::run_exerciser(o);
        ASSERT_TRUE(result.ok) << result.failure;
        manager->removeAllDomains();
        ASSERT_FALSE(manager->addDomain(domain()).has_value());
        ASSERT_TRUE(wait_until([] { return fp::isMountPoint(mnt); }, 90s));
        const std::string folder = o.folder.filename().string();
        std::string found;
        wait_until([&] { return (found = orbisk_test::check_after_kill(result, peerFolder(folder))).empty(); }, 30s);
        EXPECT_EQ(found, "") << "killed at operation " << result.killedAt << "; the operations before it:\n"
                             << orbisk_test::last_operations(result, 12);
        for (auto& [name, bytes] : result.settled)
            EXPECT_EQ(orbisk_test::first_difference(bytes, read_file(o.folder / name)), "") << name << " through the mount";
    }
}

class FileProviderEndToEndPrograms : public FileProviderEndToEnd,
                                     public ::testing::WithParamInterface<orbisk_test::program_rows::Row> {};

// The table of real programs (tests/support/program_rows.h) through the
// host: each row checks the mount at once, the peer once the host has passed
// the files on, and the mount again after the host and the engine started
// anew.
TEST_P(FileProviderEndToEndPrograms, ARealProgramKeepsEveryFileOnThePeerAndAfterARestart) {
    if (const std::string why = orbisk_test::program_rows::row_skip(GetParam(), "host-moto"); !why.empty())
        GTEST_SKIP() << why;
    orbisk_test::program_rows::ProgramMount mount;
    mount.folder = mnt / kBucket;
    mount.tree = [](const std::string& prefix) {
        orbisk_test::MemoryKeychain keychain;
        auto s3 = orbisk_test::make_s3_drive(keychain, endpoint, kAccess, kSecret);
        return orbisk_test::mount_stores::s3_tree(s3.get(), "/" + kBucket + "/" + prefix);
    };
    mount.restart = [] { remount(); };
    orbisk_test::program_rows::run_program_row(GetParam(), mount);
}

INSTANTIATE_TEST_SUITE_P(Programs, FileProviderEndToEndPrograms,
                         ::testing::ValuesIn(orbisk_test::program_rows::rows()),
                         [](const auto& info) { return info.param.name; });

// With no application to launch, an engine that went away is not waited
// for: requests fail at once, and the mount works again once an engine is back.
TEST_F(FileProviderEndToEnd, WithTheEngineGoneAndNoApplicationToLaunchRequestsFailAtOnce) {
    const fs::path hello = mnt / kBucket / "hello.txt";
    manager->removeAllDomains();
    ASSERT_TRUE(wait_until([] { return !fp::isMountPoint(mnt); }, 30s));
    appLock.reset();
    ::setenv("ORBISK_APPLICATION_PATH", (home->path() / "no-such-application").c_str(), 1);
    ASSERT_FALSE(manager->addDomain(domain()).has_value());
    ASSERT_TRUE(wait_until([] { return fp::isMountPoint(mnt); }, 90s));
    struct stat st{};
    ASSERT_EQ(::stat(hello.c_str(), &st), 0) << std::strerror(errno);

    killEngine();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until([&] { return ::stat((mnt / kBucket / "docs" / "readme.md").c_str(), &st) != 0; }, 10s))
        << "stat still succeeds with the engine gone";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "a request waited for an engine nothing starts";

    ASSERT_EQ(startEngine(), "");
    EXPECT_TRUE(wait_until([&] { return ::stat(hello.c_str(), &st) == 0; }, 10s)) << "the engine is back, the mount not";

    manager->removeAllDomains();
    ASSERT_TRUE(wait_until([] { return !fp::isMountPoint(mnt); }, 30s));
    ::setenv("ORBISK_APPLICATION_PATH", "/bin/true", 1);
    appLock = orbisk::workspace::InstanceLock::acquire(orbisk::workspace::kApplicationId);
    ASSERT_TRUE(appLock);
    ASSERT_FALSE(manager->addDomain(domain()).has_value());
    ASSERT_TRUE(wait_until([] { return fp::isMountPoint(mnt); }, 90s));
}

// Which item a name means follows every rename, create and delete at once:
// a name renamed away and made again is a new file (reads, appends and the
// store agree), and an editor's save (a temporary file renamed over the
// original) can be repeated.
TEST_F(FileProviderEndToEnd, ANameMeansOneItemAfterEveryRenameCreateAndDelete) {
    const fs::path dir = mnt / kBucket / "names";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << std::strerror(errno);
    auto write = [](const fs::path& p, const std::string& bytes, bool append = false) {
        std::ofstream(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << bytes;
    };
    write(dir / "A", "old");
    ASSERT_EQ(::rename((dir / "A").c_str(), (dir / "C").c_str()), 0) << std::strerror(errno);
    write(dir / "A", "new");
    write(dir / "A", "more", true);
    EXPECT_EQ(read_file(dir / "A"), "newmore");
    EXPECT_EQ(read_file(dir / "C"), "old");
    struct stat a{}, c{};
    ASSERT_EQ(::stat((dir / "A").c_str(), &a), 0);
    ASSERT_EQ(::stat((dir / "C").c_str(), &c), 0);
    EXPECT_NE(a.st_ino, c.st_ino);
    EXPECT_EQ(onPeer("names/A", "newmore"), "newmore");
    EXPECT_EQ(onPeer("names/C", "old"), "old");

    for (const std::string version : {"v2", "v3", "v4"}) {
        write(dir / "doc.tmp", version);
        ASSERT_EQ(::rename((dir / "doc.tmp").c_str(), (dir / "doc").c_str()), 0) << version << ": " << std::strerror(errno);
        EXPECT_EQ(read_file(dir / "doc"), version);
        EXPECT_FALSE(list_dir(dir).count("doc.tmp"));
    }
    EXPECT_EQ(onPeer("names/doc", "v4"), "v4");

    // Removed and made again: the new file, never the old bytes.
    ASSERT_EQ(::unlink((dir / "C").c_str()), 0);
    write(dir / "C", "again");
    EXPECT_EQ(read_file(dir / "C"), "again");
    EXPECT_EQ(onPeer("names/C", "again"), "again");
}

// An object "dup" beside objects under "dup/" (made by another client): the
// folder keeps the name, the file shows as "dup (file)" and stays the object
// "dup" for reads, new bytes (written or moved over it) and removal, also
// after the host and the engine started again.
TEST_F(FileProviderEndToEnd, AFileAndAFolderOfOneNameBothShowAndKeepTheirObjects) {
    // The file is listed first; the folder comes later.
    putObject("twins/dup", "the file");
    const fs::path dir = mnt / kBucket / "twins";
    ASSERT_TRUE(listed(dir, {"dup"}));
    EXPECT_EQ(read_file(dir / "dup"), "the file");
    putObject("twins/dup/inner.txt", "inner");
    ASSERT_TRUE(listed(dir, {"dup", "dup (file)"})) << "listed: " << list_dir(dir).size();
    struct stat st {};
    ASSERT_EQ(::stat((dir / "dup").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(::stat((dir / "dup (file)").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(dir / "dup (file)"), "the file");
    EXPECT_EQ(read_file(dir / "dup" / "inner.txt"), "inner");

    std::ofstream(dir / "dup (file)", std::ios::binary | std::ios::trunc) << "new bytes";
    EXPECT_TRUE(wait_until([] { return onPeer("twins/dup", "new bytes") == "new bytes"; }, 30s));
    EXPECT_EQ(onPeer("twins/dup/inner.txt", "inner"), "inner");
    EXPECT_FALSE(onPeer("twins/dup (file)", "new bytes").has_value());

    ASSERT_NO_FATAL_FAILURE(remount());
    ASSERT_TRUE(listed(dir, {"dup", "dup (file)"}));
    EXPECT_EQ(read_file(dir / "dup (file)"), "new bytes");
    EXPECT_EQ(read_file(dir / "dup" / "inner.txt"), "inner");
    // An editor's save: new bytes moved over the marked file.
    std::ofstream(dir / "save.tmp", std::ios::binary | std::ios::trunc) << "saved";
    ASSERT_EQ(::rename((dir / "save.tmp").c_str(), (dir / "dup (file)").c_str()), 0) << std::strerror(errno);
    EXPECT_TRUE(wait_until([] { return onPeer("twins/dup", "saved") == "saved"; }, 30s));
    EXPECT_FALSE(onPeer("twins/dup (file)", "saved").has_value());

    ASSERT_EQ(::unlink((dir / "dup (file)").c_str()), 0) << std::strerror(errno);
    EXPECT_TRUE(wait_until([] { return !onPeer("twins/dup", "saved").has_value(); }, 30s));
    EXPECT_EQ(onPeer("twins/dup/inner.txt", "inner"), "inner");
    EXPECT_EQ(read_file(dir / "dup" / "inner.txt"), "inner");
    EXPECT_EQ(list_dir(dir).count("dup (file)"), 0u);
}

// Contents reach the store whole, at close: an overwrite keeps the stored
// object as it was while the new bytes are written (also when the name is
// opened with O_CREAT), a new file is not on the store before its close (and
// is soon after), and one removed before its close never is.
TEST_F(FileProviderEndToEnd, TheStoreHoldsWholeContentsOnlyAndOnlyFromClose) {
    const fs::path dir = mnt / kBucket / "whole";
    const std::string before = orbisk_test::pattern_bytes(300'000, 5);
    putObject("whole/over.bin", before);
    putObject("whole/created.bin", before);
    ASSERT_TRUE(listed(dir, {"over.bin", "created.bin"}));

    struct Case {
        const char* name;
        int flags;
    };
    for (const Case c : {Case{"over.bin", O_WRONLY | O_TRUNC}, Case{"created.bin", O_WRONLY | O_CREAT | O_TRUNC}}) {
        SCOPED_TRACE(c.name);
        const int fd = ::open((dir / c.name).c_str(), c.flags, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::write(fd, "short", 5), 5);
        EXPECT_EQ(onPeer(std::string("whole/") + c.name, before), before) << "the store changed before close";
        ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
        EXPECT_EQ(onPeer(std::string("whole/") + c.name, "short"), "short");
    }

    const int fd = ::open((dir / "fresh.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "fresh", 5), 5);
    EXPECT_TRUE(list_dir(dir).count("fresh.bin")) << "a file being written is not listed";
    struct stat st{};
    ASSERT_EQ(::stat((dir / "fresh.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_FALSE(onPeer("whole/fresh.bin", "fresh"));
    EXPECT_EQ(::open((dir / "fresh.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), -1);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(::close(fd), 0);
    // The close hands a new file to the engine without waiting for its upload.
    EXPECT_TRUE(wait_until([] { return onPeer("whole/fresh.bin", "fresh") == std::optional<std::string>("fresh"); }, 30s))
        << "a closed new file never reached the store";

    const int gone = ::open((dir / "gone.bin").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(gone, 0);
    ASSERT_EQ(::write(gone, "never stored", 12), 12);
    ASSERT_EQ(::unlink((dir / "gone.bin").c_str()), 0);
    char buf[16] = {};
    EXPECT_EQ(::pread(gone, buf, sizeof buf, 0), 12) << std::strerror(errno);
    EXPECT_EQ(::close(gone), 0) << std::strerror(errno);
    EXPECT_FALSE(onPeer("whole/gone.bin", "never stored"));
    EXPECT_FALSE(list_dir(dir).count("gone.bin"));
}

// An open file whose name is removed or replaced goes on working for its
// descriptors, as on a local disk, and nothing of it reaches the store.
TEST_F(FileProviderEndToEnd, OpenFilesOutliveTheirNames) {
    const fs::path dir = mnt / kBucket / "outlive";
    putObject("outlive/tmp.bin", "kept while open");
    putObject("outlive/target.bin", "the old target");
    putObject("outlive/source.bin", "the new target");
    ASSERT_TRUE(listed(dir, {"tmp.bin", "target.bin", "source.bin"}));

    const int fd = ::open((dir / "tmp.bin").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::unlink((dir / "tmp.bin").c_str()), 0);
    struct stat st{};
    EXPECT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 15);
    EXPECT_EQ(::pwrite(fd, "KEPT", 4, 0), 4) << std::strerror(errno);
    char buf[32] = {};
    EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 15) << std::strerror(errno);
    EXPECT_EQ(std::string(buf), "KEPT while open");
    EXPECT_EQ(::ftruncate(fd, 4), 0) << std::strerror(errno);
    EXPECT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
    EXPECT_FALSE(onPeer("outlive/tmp.bin", 4)) << "the removed file came back";
    EXPECT_FALSE(list_dir(dir).count("tmp.bin"));

    const int old = ::open((dir / "target.bin").c_str(), O_RDWR);
    ASSERT_GE(old, 0) << std::strerror(errno);
    ASSERT_EQ(::rename((dir / "source.bin").c_str(), (dir / "target.bin").c_str()), 0) << std::strerror(errno);
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(::pread(old, buf, sizeof buf, 0), 14) << std::strerror(errno);
    EXPECT_EQ(std::string(buf), "the old target");
    EXPECT_EQ(::pwrite(old, "THE", 3, 0), 3);
    EXPECT_EQ(::close(old), 0) << std::strerror(errno);
    EXPECT_EQ(read_file(dir / "target.bin"), "the new target");
    EXPECT_EQ(onPeer("outlive/target.bin", "the new target"), "the new target");
}

// Names at the byte limit, in both spellings of one word, and of other
// bytes: whatever a create accepts reads back, also through the store, and a
// name the store cannot be given as it is is refused with its own errno.
TEST_F(FileProviderEndToEnd, EveryNameMadeReadsBackAndOthersAreRefusedClearly) {
    const fs::path dir = mnt / kBucket / "spelled";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << std::strerror(errno);
    std::string multibyte;
    while (multibyte.size() + 2 <= 254) multibyte += "\xc3\xa9";
    const std::string names[] = {std::string(255, 'n'), multibyte, "caf\xc3\xa9.txt", "cafe\xcc\x81.txt",
                                 "my.urls.csv", "x.url.txt"};
    for (const auto& name : names) std::ofstream(dir / name, std::ios::binary) << "bytes of " << name.size();
    for (const auto& name : names) {
        SCOPED_TRACE(name.size());
        EXPECT_EQ(read_file(dir / name), "bytes of " + std::to_string(name.size()));
        EXPECT_EQ(onPeer("spelled/" + name, "bytes of " + std::to_string(name.size())),
                  "bytes of " + std::to_string(name.size()));
    }
    EXPECT_EQ(list_dir(dir).size(), std::size(names));
    EXPECT_EQ(::open((dir / "bad\xff\xfe.bin").c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(::open((dir / std::string(256, 'n')).c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(::symlink("target", (dir / "link").c_str()), -1);
    EXPECT_EQ(errno, EPERM);
}

// Without the application the host launches it at once (a stand-in that
// holds the application's instance lock and runs the drive's engine), and
// requests wait for the engine it starts instead of failing: at the host's
// start, and again after the application went away.
TEST_F(FileProviderEndToEnd, WithoutTheApplicationTheHostLaunchesItAndRequestsWaitForItsEngine) {
    const fs::path h = home->path();
    const std::string kvfs = orbisk_test::program_path("kvfs");
    const fs::path standIn = h / "standin-app", launches = h / "launches.log";
    // Its lock file is locked before it gets its name: a lister that met it
    // unlocked would remove it as stale.
    std::ofstream(standIn) << "#!/bin/sh\n"
                              "dir=\"$ORBISK_RUNTIME_DIR/instances\"\n"
                              "mkdir -p \"$dir\"\n"
                              "exec 9>\"$dir/.standin.$$\"\n"
                              "flock 9 || exit 1\n"
                              "mv \"$dir/.standin.$$\" \"$dir/orbisk.$$.lock\" || exit 1\n"
                              "echo \"launched $*\" >> '" << launches.string() << "'\n"
                              "exec '" << kvfs << "' --mount " << kDrive << " --foreground --tarnwell >> '"
                           << (h / "standin-kvfs.log").string() << "' 2>&1\n";
    fs::permissions(standIn, fs::perms::owner_all);
    // The stand-in's engine, found by the instance lock it holds.
    auto standInPid = []() -> pid_t {
        for (const auto& app : orbisk::workspace::running_applications())
            if (app.program_id == orbisk::workspace::kApplicationId && app.pid != ::getpid()) return app.pid;
        return 0;
    };
    auto portOpen = [] { return orbisk::msgport::RemotePort::open(KvMessages::serverPortName(kDrive)) != nullptr; };
    auto hostLog = [] { return read_file(fp::domainFolder(domain().identifier) / "host.log"); };

    manager->removeAllDomains();
    ASSERT_TRUE(wait_until([] { return !fp::isMountPoint(mnt); }, 30s));
    killEngine();
    appLock.reset();
    ::setenv("ORBISK_APPLICATION_PATH", standIn.c_str(), 1);
    ASSERT_FALSE(manager->addDomain(domain()).has_value());
    ::setenv("ORBISK_APPLICATION_PATH", "/bin/true", 1);
    putObject("launched/first.txt", "first");

    // Well within the minute a lookup waits: the launch goes out at once.
    EXPECT_TRUE(wait_until([&] { return list_dir(mnt / kBucket / "launched").count("first.txt") > 0; }, 30s))
        << hostLog();
    EXPECT_NE(read_file(launches).find("launched --provider-launched"), std::string::npos);

    // The application goes away with its engine; the next request launches
    // it again and waits for its engine instead of failing.
    if (pid_t app = standInPid(); app > 0) ::kill(app, SIGTERM);
    ASSERT_TRUE(wait_until([&] { return standInPid() == 0 && !portOpen(); }, 30s));
    // A read always asks the engine (fetches are never cached).
    const fs::path first = mnt / kBucket / "launched" / "first.txt";
    const int fd = ::open(first.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << std::strerror(errno) << "\n" << hostLog();
    char buf[16] = {};
    if (fd >= 0) {
        EXPECT_EQ(::read(fd, buf, sizeof buf), 5) << std::strerror(errno);
        ::close(fd);
    }
    EXPECT_EQ(std::string(buf), "first");
    EXPECT_TRUE(portOpen()) << "the application was not launched again";

    // The suite's own engine and host again.
    manager->removeAllDomains();
    wait_until([] { return !fp::isMountPoint(mnt); }, 30s);
    // A host still stopping may launch the stand-in once more: each one found
    // is stopped until none is left.
    ASSERT_TRUE(wait_until(
        [&] {
            if (pid_t app = standInPid(); app > 0) ::kill(app, SIGTERM);
            return standInPid() == 0 && !portOpen();
        },
        30s));
    appLock = orbisk::workspace::InstanceLock::acquire(orbisk::workspace::kApplicationId);
    ASSERT_TRUE(appLock);
    ASSERT_EQ(startEngine(), "");
    ASSERT_FALSE(manager->addDomain(domain()).has_value());
    ASSERT_TRUE(wait_until([] { return fp::isMountPoint(mnt); }, 90s));
}

} // namespace
