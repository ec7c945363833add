// Message ports: the wire format byte for byte, names and the runtime folder,
// and ports between real processes (tests/unit/msgport_peer.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/msgport/msgport.h"
#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define MSGPORT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MSGPORT_TEST_ASAN 1
#endif
#endif
#ifdef MSGPORT_TEST_ASAN
// From the sanitizer runtime's allocator interface (its header is not always installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

using namespace std::chrono_literals;
namespace msgport = orbisk::msgport;
namespace dispatch = orbisk::dispatch;
using msgport::SendResult;

namespace {

// A helper process with its standard output on a pipe; killed and reaped
// with the object.
class Peer {
public:
    explicit Peer(const std::vector<std::string>& args) {
        std::string path = std::string(ORBISK_BINARY_DIR) + "/tests/msgport_peer";
        std::vector<char*> argv;
        argv.push_back(path.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Peer() {
        kill(SIGKILL);
        if (out_ >= 0) ::close(out_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The next line the peer prints, or "" after `timeout`.
    std::string line(std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return "";
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
    pid_t pid() const { return pid_; }
    void kill(int sig) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        wait();
    }
    int wait() {
        if (pid_ <= 0) return status_;
        ::waitpid(pid_, &status_, 0);
        pid_ = 0;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = 0;
    std::string buffer_;
};

class MsgPortTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("ORBISK_RUNTIME_DIR", dir_.str().c_str(), 1); }
    void TearDown() override {
        ::unsetenv("ORBISK_RUNTIME_DIR");
        msgport::shutdown_watcher();
        dispatch::shutdown_global_queues();
    }
    orbisk_test::TempDir dir_;
};

// Heap bytes this process has in use (the sanitizer's count under ASan).
std::size_t heap_in_use() {
#ifdef MSGPORT_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// CPU time (user and system) process `pid` has used so far.
std::chrono::milliseconds cpu_time(pid_t pid) {
    const std::string stat = orbisk_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::chrono::milliseconds(-1);
    // After the name: field 3 (state) onwards; utime and stime are fields 14 and 15.
    std::istringstream in(stat.substr(name_end + 1));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i >= 14) ticks += std::stoll(field);
    }
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A connection to the socket at `path` made by hand (blocking unless told), or -1.
int connect_raw(const std::string& path, bool nonblocking = false) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True once the other end of `fd` hung up (end of stream or reset), waiting
// up to `limit` of real time for it.
bool hung_up(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<std::uint8_t> out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// ---------------------------------------------------------------------------
// Wire format

TEST(MsgPortFrame, HandWrittenFrameIsReadAndWrittenByteForByte) {
    // "KVMP", version 1, flags wants-reply, id -2, sequence 0x01020304, length 3, "abc"
    auto wire = bytes({'K', 'V', 'M', 'P', 1, 0, 1, 0, 0xFE, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1, 3, 0, 0, 0, 'a', 'b', 'c'});
    msgport::FrameReader reader;
    // Fed one byte at a time: the frame appears only once complete.
    msgport::Frame frame;
    for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
        reader.feed(&wire[i], 1);
        ASSERT_FALSE(reader.next(frame)) << "after byte " << i;
    }
    reader.feed(&wire.back(), 1);
    ASSERT_TRUE(reader.next(frame));
    EXPECT_EQ(frame.header.flags, msgport::kWantsReply);
    EXPECT_EQ(frame.header.msgid, -2);
    EXPECT_EQ(frame.header.seq, 0x01020304u);
    EXPECT_EQ(frame.header.length, 3u);
    EXPECT_EQ(frame.payload, "abc");
    EXPECT_EQ(reader.buffered(), 0u);

    auto head = msgport::encode_header(frame.header);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), wire.begin()));
}

TEST(MsgPortFrame, MalformedHeadersAreRefusedAndStopTheReader) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> header;
        msgport::FrameError error;
    };
    const Case cases[] = {
        {"magic", bytes({'K', 'V', 'M', 'Q', 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}), msgport::FrameError::bad_magic},
        {"version", bytes({'K', 'V', 'M', 'P', 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}), msgport::FrameError::bad_version},
        {"unknown flag", bytes({'K', 'V', 'M', 'P', 1, 0, 8, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}), msgport::FrameError::bad_flags},
        {"no data with bytes", bytes({'K', 'V', 'M', 'P', 1, 0, 6, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}), msgport::FrameError::bad_flags},
        {"256 MiB + 1", bytes({'K', 'V', 'M', 'P', 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0x10}), msgport::FrameError::too_long},
        {"4 GiB - 1", bytes({'K', 'V', 'M', 'P', 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), msgport::FrameError::too_long},
    };
    for (const auto& c : cases) {
        msgport::FrameReader reader;
        auto good = msgport::encode_header({0, 7, 1, 0});
        reader.feed(good.data(), good.size());  // a valid empty frame first
        reader.feed(c.header.data(), c.header.size());
        reader.feed(good.data(), good.size());  // never reached
        msgport::Frame f;
        EXPECT_TRUE(reader.next(f)) << c.what;
        EXPECT_EQ(f.header.msgid, 7) << c.what;
        EXPECT_FALSE(reader.next(f)) << c.what;
        EXPECT_EQ(reader.error(), c.error) << c.what;
        EXPECT_FALSE(reader.next(f)) << c.what;
    }
    // Exactly 256 MiB is a valid length: the reader waits for the payload.
    msgport::FrameReader reader;
    auto max = msgport::encode_header({0, 1, 1, msgport::kMaxPayload});
    reader.feed(max.data(), max.size());
    msgport::Frame f;
    EXPECT_FALSE(reader.next(f));
    EXPECT_EQ(reader.error(), msgport::FrameError::none);
}

// Payload bytes that tell frames and positions apart.
std::string pattern(std::size_t size, int seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed) * 7 + i / 251) & 0xFF);
    return out;
}

std::vector<std::uint8_t> wire_frame(std::int32_t msgid, const std::string& payload) {
    auto head = msgport::encode_header({0, msgid, static_cast<std::uint32_t>(msgid), static_cast<std::uint32_t>(payload.size())});
    std::vector<std::uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

TEST(MsgPortFrame, PayloadsFilledInPlaceOrFedAreExactEvenInReusedBuffers) {
    // Payloads arrive partly through feed() and partly written in place, in
    // buffers handed back from earlier frames that were longer or shorter.
    const std::size_t sizes[] = {70000, 5, 0, 70000, 100000, 3, 1, 2 * 1024 * 1024 + 9, 64};
    msgport::FrameReader reader;
    int id = 0;
    for (std::size_t size : sizes) {
        ++id;
        const std::string payload = pattern(size, id);
        const auto wire = wire_frame(id, payload);
        // Header and the first bytes fed; then the rest in place, in pieces.
        const std::size_t fed = std::min<std::size_t>(wire.size(), msgport::kHeaderSize + 7);
        reader.feed(wire.data(), fed);
        std::size_t at = fed;
        while (reader.payload_missing() > 0) {
            EXPECT_EQ(reader.payload_length(), size);
            std::size_t room = 0;
            char* space = reader.payload_space(40000, room);
            ASSERT_NE(space, nullptr);
            ASSERT_GT(room, 0u);
            ASSERT_LE(room, 40000u);
            ASSERT_LE(room, reader.payload_missing());
            // Fill a little less than offered now and then, as a short read does.
            const std::size_t n = room > 1 && at % 3 == 0 ? room - 1 : room;
            std::memcpy(space, wire.data() + at, n);
            reader.payload_filled(n);
            at += n;
        }
        ASSERT_EQ(at, wire.size());
        EXPECT_EQ(reader.payload_length(), 0u);
        msgport::Frame frame;
        ASSERT_TRUE(reader.next(frame)) << size;
        EXPECT_EQ(frame.header.msgid, id);
        EXPECT_EQ(frame.payload.size(), size);
        EXPECT_TRUE(frame.payload == payload) << "payload of " << size << " bytes differs";
        EXPECT_EQ(reader.buffered(), 0u);
        reader.recycle(std::move(frame.payload));
    }
    // A frame's room never runs past its own payload into the next frame.
    auto two = wire_frame(1, "abc");
    auto second = wire_frame(2, "de");
    two.insert(two.end(), second.begin(), second.end());
    reader.feed(two.data(), msgport::kHeaderSize);
    std::size_t room = 0;
    reader.payload_space(1000, room);
    EXPECT_EQ(room, 3u);
}

// ---------------------------------------------------------------------------
// Names and the runtime folder

std::string sha256_hex(const std::string& s) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return hex;
}

TEST(MsgPortNames, LongNamesFallBackToAHashAndBadNamesAreRefused) {
    const std::string folder = "/run/user/1000/orbisk";
    EXPECT_EQ(msgport::socket_path(folder, "ORBISKTEAM.com.kestrune.kvserver.abc"),
              folder + "/ORBISKTEAM.com.kestrune.kvserver.abc");
    // The longest name that fits leaves room for the terminating NUL.
    std::string fits(107 - folder.size() - 1, 'n');
    EXPECT_EQ(msgport::socket_path(folder, fits), folder + "/" + fits);
    std::string too_long = fits + "n";
    EXPECT_EQ(msgport::socket_path(folder, too_long), folder + "/h-" + sha256_hex(too_long).substr(0, 40));
    for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_EQ(msgport::socket_path(folder, bad), "") << bad;
    EXPECT_EQ(msgport::socket_path(folder, std::string("a\0b", 3)), "");
    EXPECT_EQ(msgport::socket_path("/" + std::string(120, 'd'), "x"), "");
    EXPECT_STREQ(msgport::group_prefix(), ORBISK_GROUP_PREFIX);
}

TEST_F(MsgPortTest, RuntimeFolderIsMadePrivateAndRefusedWhenNotOurs) {
    std::string fresh = dir_.str() + "/rt";
    ::setenv("ORBISK_RUNTIME_DIR", fresh.c_str(), 1);
    auto made = msgport::runtime_dir();
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, fresh);
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Without our variable: $XDG_RUNTIME_DIR/orbisk.
    ::unsetenv("ORBISK_RUNTIME_DIR");
    ::setenv("XDG_RUNTIME_DIR", dir_.str().c_str(), 1);
    EXPECT_EQ(msgport::runtime_dir().value_or(""), dir_.str() + "/orbisk");
    ::unsetenv("XDG_RUNTIME_DIR");

    std::string link = dir_.str() + "/link";
    ASSERT_EQ(::symlink(fresh.c_str(), link.c_str()), 0);
    ::setenv("ORBISK_RUNTIME_DIR", (link + "/").c_str(), 1);
    std::string error;
    EXPECT_FALSE(msgport::runtime_dir(&error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    EXPECT_FALSE(msgport::LocalPort::create("p", nullptr, dispatch::global_queue(dispatch::Priority::background)));

    if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
    ASSERT_EQ(::chown(fresh.c_str(), 65534, 65534), 0);
    ::setenv("ORBISK_RUNTIME_DIR", fresh.c_str(), 1);
    EXPECT_FALSE(msgport::runtime_dir(&error));
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
    EXPECT_FALSE(msgport::RemotePort::open("p"));
}

// Asking for a port nobody holds (as an engine does for clients that do not
// run, at every message) is refused at once: the runtime folder is neither
// made nor needed for that answer, also when it is not ours.
TEST_F(MsgPortTest, APortNobodyHoldsIsRefusedWithoutTouchingTheRuntimeFolder) {
    const std::string absent = dir_.str() + "/absent";
    ::setenv("ORBISK_RUNTIME_DIR", absent.c_str(), 1);
    std::string error;
    EXPECT_FALSE(msgport::RemotePort::open("nobody.test", &error));
    EXPECT_NE(error.find("no port nobody.test"), std::string::npos) << error;
    struct stat st {};
    EXPECT_NE(::lstat(absent.c_str(), &st), 0) << "the runtime folder was made";

    // A socket file in a folder that is a link is never connected to.
    const std::string real = dir_.str() + "/real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ::setenv("ORBISK_RUNTIME_DIR", real.c_str(), 1);
    auto& q = dispatch::global_queue(dispatch::Priority::background);
    auto held = msgport::LocalPort::create("held.test", nullptr, q, &error);
    ASSERT_TRUE(held) << error;
    EXPECT_TRUE(msgport::RemotePort::open("held.test"));
    const std::string link = dir_.str() + "/link";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    ::setenv("ORBISK_RUNTIME_DIR", link.c_str(), 1);
    error.clear();
    EXPECT_FALSE(msgport::RemotePort::open("held.test", &error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
}

// ---------------------------------------------------------------------------
// Ports between processes

TEST_F(MsgPortTest, ClaimedNameCannotBeTakenAgainUntilItsOwnerDies) {
    Peer owner({"serve", "claim.test", "echo"});
    ASSERT_EQ(owner.line(), "ready");
    std::string error;
    auto& q = dispatch::global_queue(dispatch::Priority::background);
    EXPECT_FALSE(msgport::LocalPort::create("claim.test", nullptr, q, &error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    Peer second({"serve", "claim.test", "echo"});
    EXPECT_EQ(second.line().rfind("error", 0), 0u);

    EXPECT_FALSE(msgport::RemotePort::open("missing.test", &error));
    EXPECT_TRUE(msgport::RemotePort::open("claim.test"));

    owner.kill(SIGKILL);  // leaves its socket file behind
    auto port = msgport::LocalPort::create("claim.test", nullptr, q, &error);
    ASSERT_TRUE(port) << error;
    EXPECT_TRUE(msgport::RemotePort::open("claim.test"));
}

TEST_F(MsgPortTest, FramesFromSeveralSendersArriveInOrderOneAtATime) {
    // On a global queue, and on the port's own I/O thread (one thread, the
    // same for every frame, whose invalidation callback still runs).
    struct Case {
        const char* name;
        dispatch::Queue& queue;
        bool one_thread;
    };
    const Case cases[] = {{"order.test", dispatch::global_queue(dispatch::Priority::background), false},
                          {"order-io.test", msgport::io_thread_queue(), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int senders = 3;
        constexpr int per_sender = 300;
        std::mutex mutex;
        std::map<std::string, std::vector<int>> seen;
        std::set<std::thread::id> threads;
        std::atomic<int> inside{0};
        std::atomic<int> overlap{0};
        dispatch::Semaphore all_done;
        std::atomic<int> total{0};
        auto port = msgport::LocalPort::create(
            c.name,
            [&](std::int32_t msgid, const std::string& data) -> msgport::ReplyData {
                if (inside.fetch_add(1) != 0) overlap++;
                std::this_thread::yield();
                auto colon = data.find(':');
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    seen[data.substr(0, colon)].push_back(msgid);
                    threads.insert(std::this_thread::get_id());
                    EXPECT_EQ(std::to_string(msgid), data.substr(colon + 1));
                }
                inside--;
                if (++total == senders * per_sender) all_done.signal();
                return std::nullopt;
            },
            c.queue);
        ASSERT_TRUE(port);
        dispatch::Semaphore invalidated;
        port->set_invalidation_callback([&] { invalidated.signal(); });
        std::vector<std::unique_ptr<Peer>> peers;
        for (int s = 0; s < senders; ++s) {
            peers.push_back(std::make_unique<Peer>(
                std::vector<std::string>{"send", c.name, std::to_string(per_sender), "s" + std::to_string(s)}));
        }
        for (auto& p : peers) ASSERT_EQ(p->line(), "ready");
        ASSERT_TRUE(all_done.wait_for(20s)) << total.load();
        EXPECT_EQ(overlap.load(), 0);
        std::vector<int> expected(per_sender);
        for (int i = 0; i < per_sender; ++i) expected[i] = i;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ASSERT_EQ(seen.size(), static_cast<std::size_t>(senders));
            for (auto& [tag, ids] : seen) EXPECT_EQ(ids, expected) << tag;
            if (c.one_thread) {
                EXPECT_EQ(threads.size(), 1u);
            }
        }
        peers.clear();
        port->invalidate();
        EXPECT_TRUE(invalidated.wait_for(5s));
    }
}

TEST_F(MsgPortTest, FramesOfEverySizeArriveWholeAndInOrder) {
    // Small, threshold-sized and multi-MiB frames in turn, so the owner's
    // reader switches between batched and in-place reads mid-stream. The
    // callback takes every other frame's data and copies the rest, so read
    // buffers are both handed away and reused.
    const std::size_t sizes[] = {0,          100,        32 * 1024 - 1, 32 * 1024, 64 * 1024,  7,
                                 64 * 1024 + 21, 3 * 1024 * 1024 + 5, 1, 64 * 1024, 0, 200 * 1024};
    constexpr int rounds = 3;
    std::mutex mutex;
    std::vector<std::pair<std::int32_t, std::string>> got;
    auto port = msgport::LocalPort::create(
        "sizes.test",
        [&](std::int32_t msgid, std::string& data) -> msgport::ReplyData {
            std::lock_guard<std::mutex> lock(mutex);
            if (msgid >= 0) got.emplace_back(msgid, msgid % 2 == 1 ? std::move(data) : data);
            return std::to_string(got.size());
        },
        dispatch::global_queue(dispatch::Priority::background));
    ASSERT_TRUE(port);
    auto remote = msgport::RemotePort::open("sizes.test");
    ASSERT_TRUE(remote);
    std::vector<std::string> sent;
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t size : sizes) {
            const auto id = static_cast<std::int32_t>(sent.size());
            sent.push_back(pattern(size, id));
            ASSERT_EQ(remote->send(id, sent.back(), 5s), SendResult::success) << size;
        }
    }
    msgport::ReplyData count;
    ASSERT_EQ(remote->send_request(-1, "", 5s, 10s, count), SendResult::success);
    EXPECT_EQ(count, msgport::ReplyData(std::to_string(sent.size())));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, static_cast<std::int32_t>(i));
        EXPECT_TRUE(got[i].second == sent[i]) << "frame " << i << " of " << sent[i].size() << " bytes differs";
    }
}

TEST_F(MsgPortTest, RepliesCarryDataNoDataOrEmptyData) {
    Peer owner({"serve", "reply.test", "echo"});
    ASSERT_EQ(owner.line(), "ready");
    auto port = msgport::RemotePort::open("reply.test");
    ASSERT_TRUE(port);
    msgport::ReplyData reply;
    ASSERT_EQ(port->send_request(1, "hello", 1s, 5s, reply), SendResult::success);
    EXPECT_EQ(reply, msgport::ReplyData("echo:hello"));
    ASSERT_EQ(port->send_request(2, "none", 1s, 5s, reply), SendResult::success);
    EXPECT_FALSE(reply.has_value());
    ASSERT_EQ(port->send_request(3, "empty", 1s, 5s, reply), SendResult::success);
    EXPECT_EQ(reply, msgport::ReplyData(""));

    // A reply that misses its deadline is not taken for the next one.
    EXPECT_EQ(port->send_request(4, "slow:400", 1s, 50ms, reply), SendResult::receive_timeout);
    EXPECT_TRUE(port->is_valid());
    ASSERT_EQ(port->send_request(5, "after", 1s, 5s, reply), SendResult::success);
    EXPECT_EQ(reply, msgport::ReplyData("echo:after"));
    EXPECT_EQ(port->send(6, "one-way", 1s), SendResult::success);
}

TEST_F(MsgPortTest, ReplyFrameOnTheWireHasTheRequestsSequenceNumber) {
    Peer owner({"serve", "wire.test", "echo"});
    ASSERT_EQ(owner.line(), "ready");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/wire.test", dir_.str().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto exchange = [&](const std::string& request, std::uint8_t seq) {
        // A request written by hand: wants reply, id 5, the given sequence number.
        auto wire = bytes({'K', 'V', 'M', 'P', 1, 0, 1, 0, 5, 0, 0, 0, seq, 0, 0, 0,
                           static_cast<int>(request.size()), 0, 0, 0});
        wire.insert(wire.end(), request.begin(), request.end());
        EXPECT_EQ(::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
        std::vector<std::uint8_t> got(20);
        EXPECT_EQ(::recv(fd, got.data(), 20, MSG_WAITALL), 20);
        std::uint32_t len = got[16] | (got[17] << 8) | (got[18] << 16) | (got[19] << 24);
        std::string body(len, '\0');
        if (len > 0) {
            EXPECT_EQ(::recv(fd, body.data(), len, MSG_WAITALL), static_cast<ssize_t>(len));
        }
        got.resize(16);  // the header without its length
        return std::make_pair(got, body);
    };
    auto [head1, body1] = exchange("hi", 42);
    EXPECT_EQ(head1, bytes({'K', 'V', 'M', 'P', 1, 0, 2, 0, 5, 0, 0, 0, 42, 0, 0, 0}));
    EXPECT_EQ(body1, "echo:hi");
    auto [head2, body2] = exchange("none", 43);
    EXPECT_EQ(head2, bytes({'K', 'V', 'M', 'P', 1, 0, 6, 0, 5, 0, 0, 0, 43, 0, 0, 0}));  // is reply + no data
    EXPECT_EQ(body2, "");
    auto [head3, body3] = exchange("empty", 44);
    EXPECT_EQ(head3, bytes({'K', 'V', 'M', 'P', 1, 0, 2, 0, 5, 0, 0, 0, 44, 0, 0, 0}));
    EXPECT_EQ(body3, "");
    ::close(fd);
}

TEST_F(MsgPortTest, StalledOwnerMakesTheSendDeadlineExpireWithoutBlockingOtherPorts) {
    Peer stalled({"serve", "stall.test", "stall"});
    Peer healthy({"serve", "healthy.test", "echo"});
    ASSERT_EQ(stalled.line(), "ready");
    ASSERT_EQ(healthy.line(), "ready");
    auto slow = msgport::RemotePort::open("stall.test");
    auto fast = msgport::RemotePort::open("healthy.test");
    ASSERT_TRUE(slow && fast);

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread other([&] {
        while (!stop) {
            msgport::ReplyData r;
            if (fast->send_request(1, "ping", 1s, 2s, r) == SendResult::success) answered++;
            std::this_thread::sleep_for(5ms);
        }
    });
    const std::string mib(1 << 20, 'x');
    SendResult rc = SendResult::success;
    int sent = 0;
    auto start = std::chrono::steady_clock::now();
    while (rc == SendResult::success && sent < 200) {
        rc = slow->send(sent, mib, 200ms);
        if (rc == SendResult::success) ++sent;
    }
    auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    other.join();
    EXPECT_EQ(rc, SendResult::send_timeout) << "after " << sent << " frames";
    EXPECT_LT(sent, 200);
    EXPECT_LT(took, 10s);
    EXPECT_GT(answered.load(), 0);
    // The frame cut short by its deadline leaves the connection unusable.
    EXPECT_FALSE(slow->is_valid());
    EXPECT_EQ(slow->send(0, "x", 200ms), SendResult::is_invalid);
}

TEST_F(MsgPortTest, DeadOwnerInvalidatesTheSendersPortAndRunsItsCallbackOnce) {
    Peer owner({"serve", "dead.test", "echo"});
    ASSERT_EQ(owner.line(), "ready");
    auto port = msgport::RemotePort::open("dead.test");
    ASSERT_TRUE(port);
    std::atomic<int> calls{0};
    dispatch::Semaphore called;
    port->set_invalidation_callback([&] {
        calls++;
        called.signal();
    });
    EXPECT_TRUE(port->is_valid());
    owner.kill(SIGKILL);
    ASSERT_TRUE(called.wait_for(5s));
    EXPECT_FALSE(port->is_valid());
    EXPECT_EQ(port->send(1, "x", 100ms), SendResult::is_invalid);
    port->invalidate();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(msgport::RemotePort::open("dead.test"));  // a socket without owner refuses
}

TEST_F(MsgPortTest, InvalidatedLocalPortTellsBothSidesAndFreesItsName) {
    auto& q = dispatch::global_queue(dispatch::Priority::background);
    dispatch::Semaphore local_called, remote_called;
    auto local = msgport::LocalPort::create("inv.test", [](std::int32_t, const std::string& d) -> msgport::ReplyData { return d; }, q);
    ASSERT_TRUE(local);
    local->set_invalidation_callback([&] { local_called.signal(); });
    auto remote = msgport::RemotePort::open("inv.test");
    ASSERT_TRUE(remote);
    remote->set_invalidation_callback([&] { remote_called.signal(); });
    msgport::ReplyData r;
    ASSERT_EQ(remote->send_request(1, "abc", 1s, 2s, r), SendResult::success);
    EXPECT_EQ(r, msgport::ReplyData("abc"));

    local->invalidate();
    EXPECT_FALSE(local->is_valid());
    EXPECT_TRUE(local_called.wait_for(5s));
    EXPECT_TRUE(remote_called.wait_for(5s));
    EXPECT_EQ(remote->send_request(2, "abc", 1s, 1s, r), SendResult::is_invalid);
    EXPECT_FALSE(msgport::RemotePort::open("inv.test"));
    EXPECT_TRUE(msgport::LocalPort::create("inv.test", nullptr, q));
}

TEST_F(MsgPortTest, CallbackOnAGlobalQueueMayInvalidateOrReleaseItsOwnPort) {
    struct Case {
        const char* what;
        bool release;  // the callback drops the last reference instead of invalidating
    };
    const Case cases[] = {{"invalidated in its callback", false}, {"last reference dropped in its callback", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<msgport::LocalPort> port;
        std::mutex port_mutex;
        dispatch::Semaphore handled, local_invalidated;
        port = msgport::LocalPort::create(
            "self.test",
            [&](std::int32_t, const std::string&) -> msgport::ReplyData {
                std::shared_ptr<msgport::LocalPort> held;
                {
                    std::lock_guard<std::mutex> lock(port_mutex);
                    held = c.release ? std::move(port) : port;
                }
                if (!c.release) held->invalidate();
                held.reset();
                handled.signal();
                return std::nullopt;
            },
            dispatch::global_queue(dispatch::Priority::background));
        ASSERT_TRUE(port);
        port->set_invalidation_callback([&] { local_invalidated.signal(); });
        auto remote = msgport::RemotePort::open("self.test");
        ASSERT_TRUE(remote);
        dispatch::Semaphore remote_invalidated;
        remote->set_invalidation_callback([&] { remote_invalidated.signal(); });
        ASSERT_EQ(remote->send(1, "bye", 2s), SendResult::success);
        ASSERT_TRUE(handled.wait_for(5s));
        EXPECT_TRUE(local_invalidated.wait_for(5s));
        EXPECT_TRUE(remote_invalidated.wait_for(5s));
        EXPECT_FALSE(remote->is_valid());
        // The name is free again, and a new owner serves it.
        auto again = msgport::LocalPort::create(
            "self.test", [](std::int32_t, const std::string& d) -> msgport::ReplyData { return d; },
            dispatch::global_queue(dispatch::Priority::background));
        ASSERT_TRUE(again);
        auto next = msgport::RemotePort::open("self.test");
        ASSERT_TRUE(next);
        msgport::ReplyData reply;
        ASSERT_EQ(next->send_request(2, "hello", 2s, 5s, reply), SendResult::success);
        EXPECT_EQ(reply, msgport::ReplyData("hello"));
        std::lock_guard<std::mutex> lock(port_mutex);
        port.reset();
    }
}

TEST_F(MsgPortTest, ConnectionFloodNeitherSpinsTheOwnerNorLocksOutItsClients) {
    struct Case {
        const char* what;
        int nofile;       // the owner's descriptor limit
        bool busy;        // every flooding connection begins a frame and stalls
        bool files_open;  // the owner's other work can still open files
    };
    const Case cases[] = {
        // The port's bound comes first and leaves descriptors for the rest.
        {"idle, port's bound below the descriptor limit", 400, false, true},
        // Idle connections reach the descriptor limit before the port's
        // bound: the port runs into EMFILE and makes room by closing the
        // connection idle longest.
        {"idle, descriptor limit below the port's bound", 40, false, false},
        // Out of descriptors with nothing idle to close: a connection that
        // arrives is answered or turned away, never left waiting.
        {"busy, descriptor limit below the port's bound", 40, true, false},
    };
    const std::string path = dir_.str() + "/flood.test";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
#ifdef MSGPORT_TEST_ASAN
        // The cases that follow run the owner out of descriptors, and the
        // sanitizer runtime tests memory through a pipe of its own: with no
        // descriptor left it reports valid objects as bad.
        if (!c.files_open) GTEST_SKIP() << "the rest needs a build without sanitizers: " << c.what;
#endif
        Peer owner({"--nofile", std::to_string(c.nofile), "serve", "flood.test", "echo"});
        ASSERT_EQ(owner.line(), "ready");
        // Well past the limit: as many connections as get in (a full listen
        // queue refuses more) within a bounded effort.
        const auto begun = msgport::encode_header({0, 9, 1, 1000});
        std::vector<int> flood;
        const std::size_t want = static_cast<std::size_t>(c.nofile) + 200;
        const auto give_up = std::chrono::steady_clock::now() + 3s;
        while (flood.size() < want && std::chrono::steady_clock::now() < give_up) {
            int fd = connect_raw(path, true);
            if (fd < 0) {
                std::this_thread::yield();
                continue;
            }
            flood.push_back(fd);
            if (c.busy) {
                ssize_t n = ::send(fd, begun.data(), begun.size(), MSG_NOSIGNAL);  // turned away already: no matter
                (void)n;
            }
        }
        std::shared_ptr<msgport::RemotePort> client;
        ASSERT_TRUE(orbisk_test::wait_until(
            [&] { return (client = msgport::RemotePort::open("flood.test")) != nullptr; }, 5s))
            << "after " << flood.size() << " connections";
        msgport::ReplyData reply;
        const SendResult first = client->send_request(1, "hi", 2s, 5s, reply);
        if (c.busy) {
            // Whether a stalled frame's connection was still unread and gave
            // way, or the newcomer was closed, depends on timing.
            EXPECT_TRUE(first == SendResult::success || first == SendResult::became_invalid ||
                        first == SendResult::is_invalid)
                << to_string(first);
            if (first == SendResult::success) {
                EXPECT_EQ(reply, msgport::ReplyData("echo:hi"));
            } else {
                client.reset();
            }
        } else {
            // A client arriving after the flood is served.
            ASSERT_EQ(first, SendResult::success);
            EXPECT_EQ(reply, msgport::ReplyData("echo:hi"));
            if (c.files_open) {
                ASSERT_EQ(client->send_request(2, "open-file", 2s, 5s, reply), SendResult::success);
                EXPECT_EQ(reply, msgport::ReplyData("opened"));
            }
        }
        // With the flood still connected the owner rests: at most a tenth of
        // a CPU over a second (a spinning acceptor takes all of one).
        const auto before = cpu_time(owner.pid());
        std::this_thread::sleep_for(1s);  // the measured interval
        const auto used = cpu_time(owner.pid()) - before;
        EXPECT_LT(used, 100ms) << "owner used " << used.count() << " ms of CPU in 1 s";
        if (client) {
            msgport::ReplyData reply;
            ASSERT_EQ(client->send_request(3, "again", 2s, 5s, reply), SendResult::success);
            EXPECT_EQ(reply, msgport::ReplyData("echo:again"));
        }
        for (int fd : flood) ::close(fd);
        client.reset();
        owner.kill(SIGKILL);
    }
}

TEST_F(MsgPortTest, StalledFramesHoldLittleMemoryAndAreDroppedAtTheirDeadline) {
    orbisk::VirtualClock virtual_clock;
    orbisk::ScopedClock scoped_clock(virtual_clock);
    struct StopQueues {  // their idle workers wait on the clock: stopped before it goes
        ~StopQueues() { dispatch::shutdown_global_queues(); }
    } stop_queues;
    auto port = msgport::LocalPort::create(
        "stalled.test", [](std::int32_t, const std::string& data) -> msgport::ReplyData { return "echo:" + data; },
        dispatch::global_queue(dispatch::Priority::background));
    ASSERT_TRUE(port);
    const std::string path = dir_.str() + "/stalled.test";
    // A round trip on a fresh connection: the port has read everything sent
    // on connections made before it (they are accepted and read first).
    auto round_trip = [] {
        auto client = msgport::RemotePort::open("stalled.test");
        msgport::ReplyData reply;
        return client && client->send_request(1, "ping", 5s, 5s, reply) == SendResult::success &&
               reply == msgport::ReplyData("echo:ping");
    };
    // Sends the header of a 256 MiB frame and the first `size` bytes of its payload.
    const std::string payload = pattern(3 * 1024 * 1024, 1);
    auto start_frame = [&](std::size_t size) {
        int fd = connect_raw(path);
        if (fd < 0) return fd;
        const auto head = msgport::encode_header({0, 9, 1, msgport::kMaxPayload});
        std::string wire(head.begin(), head.end());
        wire.append(payload, 0, size);
        if (::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(wire.size())) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    // A client that stays connected and idle throughout: no deadline for it.
    auto idle_client = msgport::RemotePort::open("stalled.test");
    ASSERT_TRUE(idle_client);
    ASSERT_TRUE(round_trip());
    const std::size_t base = heap_in_use();

    // Frames barely begun cost about what arrived, not what they declare.
    std::vector<int> barely;
    for (int i = 0; i < 16; ++i) {
        barely.push_back(start_frame(1000));
        ASSERT_GE(barely.back(), 0);
    }
    ASSERT_TRUE(round_trip());
    const std::size_t barely_cost = heap_in_use() - std::min(heap_in_use(), base);
    EXPECT_LT(barely_cost, 16u * 256 * 1024) << "16 frames of 1000 bytes hold " << barely_cost << " bytes";

    // Frames that got further hold their bytes until their deadline.
    std::vector<int> further;
    for (int i = 0; i < 3; ++i) {
        further.push_back(start_frame(payload.size()));
        ASSERT_GE(further.back(), 0);
    }
    ASSERT_TRUE(round_trip());
    EXPECT_GE(heap_in_use(), base + 3 * payload.size());

    // The deadline counts from the last bytes that came: one frame moves on
    // at 20 s, the others stay stalled since 0 s.
    virtual_clock.advance(20s);
    const int moving = further.back();
    ASSERT_EQ(::send(moving, payload.data(), 1000, MSG_NOSIGNAL), 1000);
    ASSERT_TRUE(round_trip());
    virtual_clock.advance(11s);
    for (std::size_t i = 0; i < barely.size(); ++i) EXPECT_TRUE(hung_up(barely[i], 5s)) << "barely begun " << i;
    for (std::size_t i = 0; i + 1 < further.size(); ++i) EXPECT_TRUE(hung_up(further[i], 5s)) << "further " << i;
    EXPECT_FALSE(hung_up(moving, 0ms)) << "closed 11 s after its last bytes";
    // Their buffers are released: what is left is the one frame still open.
    EXPECT_TRUE(orbisk_test::wait_until([&] { return heap_in_use() < base + 2 * payload.size(); }, 5s))
        << heap_in_use() - base << " bytes above the start";

    virtual_clock.advance(20s);
    EXPECT_TRUE(hung_up(moving, 5s));
    EXPECT_TRUE(orbisk_test::wait_until([&] { return heap_in_use() < base + 1024 * 1024; }, 5s))
        << heap_in_use() - base << " bytes above the start";

    // The port goes on serving, the idle client included.
    EXPECT_TRUE(round_trip());
    msgport::ReplyData reply;
    ASSERT_EQ(idle_client->send_request(2, "still", 5s, 5s, reply), SendResult::success);
    EXPECT_EQ(reply, msgport::ReplyData("echo:still"));
    for (int fd : barely) ::close(fd);
    for (int fd : further) ::close(fd);
    idle_client.reset();
    port.reset();  // before the clock goes
}

TEST_F(MsgPortTest, PeersOfAnotherUserAreRefusedOnBothSides) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    // Let user 65534 reach the folder, so only the credential check stands in its way.
    ASSERT_EQ(::chmod(dir_.str().c_str(), 0777), 0);
    std::atomic<int> delivered{0};
    auto local = msgport::LocalPort::create("uid.test", [&](std::int32_t, const std::string&) -> msgport::ReplyData {
        delivered++;
        return std::string("secret");
    }, dispatch::global_queue(dispatch::Priority::background));
    ASSERT_TRUE(local);
    const std::string sock = dir_.str() + "/uid.test";
    ASSERT_EQ(::chmod(sock.c_str(), 0777), 0);
    Peer intruder({"--uid", "65534", "rawsend", sock});
    ASSERT_EQ(intruder.line(), "ready");
    EXPECT_EQ(intruder.line(), "closed");
    EXPECT_EQ(delivered.load(), 0);

    // A port served by another user is not opened.
    const std::string foreign = dir_.str() + "/foreign.test";
    Peer server({"--uid", "65534", "rawserve", foreign});
    ASSERT_EQ(server.line(), "ready");
    std::string error;
    EXPECT_FALSE(msgport::RemotePort::open("foreign.test", &error));
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
}

} // namespace
