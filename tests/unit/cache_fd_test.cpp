// CacheFD: sizes grown by writes, reads, the stream buffer, and SHA-1 of the
// recorded size.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connections/cache_fd.h"
#include "core/digests.h"
#include "support/test_support.h"

namespace {

// Checks a CacheFD wrapped around a real temporary file: how writes move its recorded size, how
// the stream buffer queues bytes, and which bytes the digest covers. SetUp opens the file and
// hands over the descriptor; TearDown closes it. Some tests write through the handle, others
// straight to the descriptor, which leaves the recorded size to be set by hand.
class CacheFDTest : public testing::Test {
protected:
    void SetUp() override {
        fd = ::open((dir.str() + "/f").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        handle.set_fd(static_cast<unsigned long long>(fd));
    }
    void TearDown() override { ::close(fd); }

    orbisk_test::TempDir dir;
    int fd = -1;
    CacheFD handle;
};

TEST_F(CacheFDTest, WritesBeyondTheSizeGrowItWritesInsideDoNot) {
    EXPECT_EQ(handle.write_data("hello", 5, 0), 5);
    EXPECT_EQ(handle.size(), 5u);
    // Two bytes at offset 10 end at 12, so the size becomes 12 although bytes 5 to 9 were not
    // written.
    EXPECT_EQ(handle.write_data("xy", 2, 10), 2);
    EXPECT_EQ(handle.size(), 12u);
    EXPECT_EQ(handle.write_data("ab", 2, 1), 2);
    EXPECT_EQ(handle.size(), 12u);
    EXPECT_EQ(handle.cache_file_size_local(), 12u);

    char buffer[5] = {0};
    EXPECT_EQ(handle.read_data(buffer, 5, 0), 5);
    // "ab" at offset 1 replaced "el" of "hello".
    EXPECT_EQ(std::string(buffer, 5), "hablo");
    EXPECT_EQ(handle.read_data(buffer, 0, 0), 0);
}

TEST_F(CacheFDTest, FailedWriteLeavesTheSizeAlone) {
    CacheFD closed;
    closed.set_fd(987654); // no such descriptor
    EXPECT_EQ(closed.write_data("x", 1, 100), -1);
    // The size must follow a successful write only, or it would now be 101.
    EXPECT_EQ(closed.size(), 0u);
}

TEST_F(CacheFDTest, StreamBufferQueuesBytesInOrder) {
    EXPECT_FALSE(handle.is_stream_buffer_open());
    EXPECT_EQ(handle.stream_buffer_bytes_avail(), 0);
    handle.initiate_streaming();
    EXPECT_TRUE(handle.is_streaming_initiated());
    EXPECT_EQ(handle.is_uploading(), 1);
    unsigned char in[] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(handle.streambuffer_putn(in, 4), 4u);
    EXPECT_EQ(handle.stream_buffer_bytes_avail(), 4);
    EXPECT_FALSE(handle.is_streaming_buffer_full());
    unsigned char out[3] = {0};
    EXPECT_EQ(handle.streambuffer_getn(out, 3), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "abc");
    EXPECT_EQ(handle.stream_buffer_bytes_avail(), 1);
}

TEST_F(CacheFDTest, Sha1CoversTheRecordedSizeOrTheFileEnd) {
    SHA1 empty;
    EXPECT_EQ(handle.sha1(), empty.getHash());

    std::string content(300'000, 'q'); // more than two read blocks
    // One different byte in the middle makes the digest depend on the order of the blocks.
    content[150'000] = 'z';
    ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    handle.set_size(content.size());
    SHA1 whole;
    EXPECT_EQ(handle.sha1(), whole(content));

    handle.set_size(10);
    SHA1 first;
    EXPECT_EQ(handle.sha1(), first(content.substr(0, 10)));

    // The recorded size is 305,000 but the file holds 300,000 bytes, so hashing must stop at the
    // file's end.
    handle.set_size(content.size() + 5000); // the file is shorter
    SHA1 toEnd;
    EXPECT_EQ(handle.sha1(), toEnd(content));
}

} // namespace
