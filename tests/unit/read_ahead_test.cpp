// The device of a mount point, as the read-ahead setting needs it: found by
// the mount point's exact, unescaped name, the last mount on top winning.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/pagecache/read_ahead.h"
#include "support/test_support.h"

namespace {

using orbisk::pagecache::mountedDevice;

TEST(ReadAheadTest, FindsTheDeviceOfExactlyTheMountPointAsked) {
    orbisk_test::TempDir dir;
    const std::string mountinfo = dir.str() + "/mountinfo";
    std::ofstream(mountinfo)
        << "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
           "40 22 0:40 / /home/u/Cloud\\040Drive rw,nosuid,nodev - fuse.orbisk DemoS3 rw,user_id=0\n"
           "41 22 0:41 / /home/u/Cloud rw - fuse.orbisk other rw\n"
           "42 22 0:42 / /mnt/tab\\011and\\134slash rw - fuse.orbisk x rw\n"
           "43 22 0:43 / /mnt/stacked rw - fuse.orbisk old rw\n"
           "44 43 0:44 / /mnt/stacked rw - fuse.orbisk new rw\n"
           "truncated line\n";
    const struct {
        std::string mountPoint;
        std::string device;
    } cases[] = {
        {"/home/u/Cloud Drive", "0:40"},
        {"/home/u/Cloud", "0:41"},
        {"/home/u/Cloud\\040Drive", ""}, // the escaped text is not a name
        {"/mnt/tab\tand\\slash", "0:42"},
        {"/mnt/stacked", "0:44"},
        {"/mnt", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mountedDevice(c.mountPoint, mountinfo), c.device) << c.mountPoint;
    EXPECT_EQ(mountedDevice("/proc", dir.str() + "/missing"), "");
}

TEST(ReadAheadTest, WideningANameNotMountedSaysSo) {
    EXPECT_NE(orbisk::pagecache::widenReadAhead("/no/such/mount/point").find("no file system is mounted"),
              std::string::npos);
}

} // namespace
