// The body of a host program: one domain, one process. It parses
// "--domain <identifier> --mount <folder>", holds the domain's lock file (so
// a second host of the same domain refuses to start), clears what an earlier
// run left in the domain's temporary and staging folders, mounts the
// extension that `makeExtension` builds, runs the main queue until SIGTERM or
// SIGINT arrives or the folder is unmounted from outside, and unmounts. The
// signals are watched from the start, so a host still making its extension
// (waiting for its engine) stops on them too.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/fileprovider/fileprovider.h"

namespace orbisk::fileprovider {

struct HostProgramArgs {
    std::string domain;
    std::filesystem::path mount;
};

std::optional<HostProgramArgs> parseHostArguments(int argc, char** argv, std::string* error);

using ExtensionFactory =
    std::function<std::shared_ptr<ReplicatedExtension>(const Domain& domain, std::shared_ptr<Manager> manager)>;

// Returns the program's exit status. `onStop`, when given, runs as soon as a
// stop signal arrives (also while the extension is still being made) and
// again before unmounting: it ends whatever the extension's client waits for,
// so the host stops promptly in any state.
int runHostProgram(const HostProgramArgs& args, const ExtensionFactory& makeExtension,
                   const std::function<void()>& onStop = {});
// A host program's main: its arguments parsed (usage on standard error and
// status 2 when they do not fit), then runHostProgram.
int hostMain(int argc, char** argv, const ExtensionFactory& makeExtension, const std::function<void()>& onStop = {});

// The lock file a running host holds, with its process id in it.
std::filesystem::path hostLockPath(const std::string& domainIdentifier);
// The process id of the host that holds the domain's lock, or 0 when none runs.
pid_t runningHost(const std::string& domainIdentifier);

} // namespace orbisk::fileprovider
