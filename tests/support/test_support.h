// Helpers shared by the tests: temporary folders and reading peer settings.
#pragma once
#include <filesystem>
#include <string>

namespace orbisk_test {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Path of a file in the source tree, e.g. source_path("tests/peers/moto/start").
std::string source_path(const std::string& relative);

} // namespace orbisk_test
