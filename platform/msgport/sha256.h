// SHA-256 of a text as 64 lowercase hex digits: the short, stable stand-in
// for a port name too long for a socket path. Taken from Nettle rather than
// libcrypto, whose loading alone costs every process of the port (the File
// Provider host among them) over a megabyte of resident memory.
#pragma once

#include <string>

namespace orbisk::msgport {

std::string sha256_hex(const std::string& text);

} // namespace orbisk::msgport
