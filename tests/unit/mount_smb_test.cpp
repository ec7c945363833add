// SMB drives through GVfs: the host text to URL table and the local path
// that `gio info` reports.
#include <gtest/gtest.h>

#include "engine/smb_mount.h"

namespace {

TEST(MountSmb, HostTextBecomesAnSmbUrl) {
    struct Case {
        const char* host;
        const char* url;
    };
    const Case cases[] = {
        {"\\\\server\\share", "smb://server/share"},                 // UNC form
        {"\\\\server\\my share\\sub", "smb://server/my%20share/sub"}, // blanks and deeper folders
        {"smb://server/share", "smb://server/share"},                // already a URL
        {"smb://server/two words", "smb://server/two%20words"},
        {"server", "server"},
    };
    for (const Case& c : cases) EXPECT_EQ(kvfs_smb::smb_url(c.host), c.url) << c.host;
}

TEST(MountSmb, LocalPathComesFromGioInfo) {
    const std::string info =
        "display name: share on 127.0.0.1\n"
        "local path: /run/user/1000/gvfs/smb-share:server=127.0.0.1,share=share\n"
        "unix mount: gvfsd-fuse /run/user/1000/gvfs fuse.gvfsd-fuse\n";
    EXPECT_EQ(kvfs_smb::local_path_from_info(info), "/run/user/1000/gvfs/smb-share:server=127.0.0.1,share=share");
    EXPECT_EQ(kvfs_smb::local_path_from_info("display name: x\n"), "");
}

} // namespace
