// SMB drives through GVfs: the URL, the password prompt, `gio mount` and
// `gio info` run with argument vectors through the workspace layer.
#include "engine/smb_mount.h"

#include <unistd.h>

#include <iostream>
#include <sstream>

#include "core/answers.h"
#include "core/utils.h"
#include "engine/ruredevi.h"
#include "platform/workspace/workspace.h"

namespace kvfs_smb {

std::string smb_url(const std::string& host) {
    std::string url = ReplaceString(host, "\\\\", "smb://");
    url = ReplaceString(url, "\\", "/");
    return ReplaceString(url, " ", "%20");
}

std::string local_path_from_info(const std::string& info) {
    std::istringstream lines(info);
    std::string line;
    const std::string key = "local path: ";
    while (std::getline(lines, line)) {
        const auto at = line.find(key);
        // The key may stand anywhere in the line, so indentation before it does no harm; the first
        // match wins.
        if (at != std::string::npos) return line.substr(at + key.size());
    }
    return "";
}

int mount_smb(std::map<std::string, std::string> options, std::chrono::milliseconds limit) {
    // std::endl flushes, so the request is out before read_line waits for the answer.
    std::cout << "KESTRUNE_AUTH_PASSWORD:" << options["username"] << std::endl;
    options["password"] = engine_answers::read_line(
        {true, "Password for " + options["username"] + " (typing is not shown): "});
    const std::string url = smb_url(options["host"]);
    // gio asks for user, domain and password in turn on its standard input.
    const std::string domain = options.count("domain") ? options["domain"] : "WORKGROUP";
    // The order and the newline after each answer must match gio's questions, or the password
    // would answer the wrong one.
    const std::string answers = options["username"] + "\n" + domain + "\n" + options["password"] + "\n";
    options["password"].clear();
    const int status = orbisk::workspace::run_and_wait({"gio", "mount", url}, answers, nullptr, limit);
    const std::string id = options["id"];
    if (status != 0) {
        Ruredevi::send(id, "KESTRUNE_CONNECT_FAILURE:" + std::to_string(status));
        return status;
    }
    std::string info;
    // The exit status is not looked at: without a local path only the mountpoint claim is left
    // out, and the drive still counts as connected.
    orbisk::workspace::run_and_wait({"gio", "info", url}, "", &info, limit);
    const std::string local = local_path_from_info(info);
    if (!local.empty()) Ruredevi::send(id, "KESTRUNE_CLAIM_MOUNTPOINT:" + std::to_string(::getpid()) + ":" + local);
    Ruredevi::send(id, "KESTRUNE_CONNECT_PROGRESS:drive_connected");
    return 0;
}

} // namespace kvfs_smb
