// Extended attributes of files, read and written without following symbolic
// links. Names are given as the rest of the system writes them
// ("com.example.attr"); a name without a Linux namespace ("user.", "trusted.",
// "security.", "system.") is stored under "user.". Failures are returned as a
// negative errno value, never thrown.
#pragma once

#include <string>
#include <vector>

namespace orbisk::xattr {

// The attribute name as the kernel sees it: "user." + name unless the name
// already starts with a Linux namespace.
std::string linux_name(const std::string& name);

// Reads the value of `name` into *value. 0, or -errno (-ENODATA when the file
// has no such attribute, -ENOTSUP when the file system has none at all).
int get(const std::string& path, const std::string& name, std::string* value);

// Creates or replaces the attribute. 0 or -errno.
int set(const std::string& path, const std::string& name, const std::string& value);

// Removes the attribute. 0 or -errno (-ENODATA when it was not there).
int remove(const std::string& path, const std::string& name);

// The names of the file's "user." attributes with that prefix removed; other
// namespaces are left out. 0 or -errno.
int list(const std::string& path, std::vector<std::string>* names);

} // namespace orbisk::xattr
