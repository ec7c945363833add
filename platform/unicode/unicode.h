// Unicode normalisation of UTF-8 text (NFC and NFD). Text that is not valid
// UTF-8 is returned unchanged, so names from outside never get lost.
#pragma once

#include <string>

namespace orbisk::unicode {

std::string to_nfc(std::string text);
std::string to_nfd(std::string text);

} // namespace orbisk::unicode
