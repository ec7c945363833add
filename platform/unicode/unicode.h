// Unicode normalisation of UTF-8 text (NFC and NFD), a check for
// well-formed UTF-8 and upper-casing of its first character. Text that is not valid
// UTF-8 is returned unchanged, so names from outside never get lost.
#pragma once

#include <string>

namespace orbisk::unicode {

std::string to_nfc(std::string text);
std::string to_nfd(std::string text);
// Whether the text is well-formed UTF-8 (no stray or overlong bytes, no
// surrogates, nothing past U+10FFFF).
bool is_valid_utf8(const std::string& text);
// The text with its first character (one grapheme cluster) upper-cased code
// point by code point, the rest unchanged; "" stays "". Text that is not
// valid UTF-8 is returned unchanged.
std::string capitalizingFirstLetter(const std::string& text);

} // namespace orbisk::unicode
