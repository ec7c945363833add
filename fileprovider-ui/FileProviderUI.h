// orbisk-fileprovider-ui: the windows of the file-manager actions.
//
//   orbisk-fileprovider-ui --action <identifier> [--] <path>...
//   orbisk-fileprovider-ui --install-actions | --remove-actions
//
// One process per user serves every action: the one that claims the port
// "<group prefix>.orbisk-fileprovider-ui" (a name only one process can hold);
// a second start hands its action and paths (made absolute in its own
// working folder) to the running one over that port and ends. So the engine's answers to the UI
// client kind ("kvactionclient", one reply port per drive) always reach the
// one process that asked.
//
// Each item gets a window of its own, "<action> — <name>", with its own
// FPState filled before the window is first drawn; at most kMaxWindows are
// open at once, and items past that are refused in a message window, as
// are items that are no files of a mounted drive (ActionItems.h). Closing a
// window after its URL was copied hides it, and the process serves the
// clipboard until another program takes it or kClipboardWait passed. The
// process ends when its last window is gone; its status is 1 when any item
// it was started with was refused.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/objects/FPUIViews.h"

namespace orbisk::ui {
class QtHost;
}

namespace orbisk::fpui {

inline constexpr std::size_t kMaxWindows = 10;
inline constexpr std::chrono::minutes kClipboardWait{10};
inline constexpr const char* kProgramId = "orbisk-fileprovider-ui";

struct Arguments {
    enum class Command { open, install, remove, invalid } command = Command::invalid;
    std::string action;
    std::vector<std::string> paths;
    std::string error;
};
Arguments parseArguments(const std::vector<std::string>& arguments);

// The windows of one process (Qt; main thread).
class ActionWindows {
public:
    ActionWindows();
    ~ActionWindows();
    // Opens a window per item of `paths` (relative ones taken in
    // `workingFolder`); returns how many were refused.
    int open(const std::string& action, const std::vector<std::string>& paths, const std::filesystem::path& workingFolder);
    // Windows open (the hidden one that serves the clipboard included).
    std::size_t count() const { return windows_.size(); }
    std::vector<ui::QtHost*> hosts() const;
    std::vector<std::shared_ptr<app::FPState>> states() const;
    // Runs when the last window is gone.
    std::function<void()> onEmpty;

private:
    struct Window;
    void add(std::shared_ptr<app::FPState> state, const std::string& title, std::function<ui::Node()> root);
    void close(int id);
    void closeNow(int id);
    std::map<int, std::unique_ptr<Window>> windows_;
    int next_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The whole program; returns its exit status.
int fileProviderUIMain(int argc, char** argv);

} // namespace orbisk::fpui
