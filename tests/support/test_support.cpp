// Helpers shared by the tests: temporary folders and source-tree paths.
#include "support/test_support.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace orbisk_test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orbisk-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string source_path(const std::string& relative) {
    return std::string(ORBISK_SOURCE_DIR) + "/" + relative;
}

} // namespace orbisk_test
