// NFC and NFD, grapheme clusters and case mapping through utf8proc.
#include "platform/unicode/unicode.h"

#include <utf8proc.h>

#include <cstdlib>

namespace orbisk::unicode {

namespace {

// Rewrites and checks UTF-8 text, with utf8proc supplying the Unicode rules. The two normal forms
// share one helper that converts the whole string in a single call, while validation and
// capitalising step through code points by the byte count utf8proc_iterate returns. No state is
// kept between calls.
std::string normalise(std::string text, int form) {
    if (text.empty()) return text;
    utf8proc_uint8_t* out = nullptr;
    // The length is passed, so NUL bytes inside the text are kept as characters.
    const utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                     &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | form));
    if (n < 0) return text; // invalid UTF-8 (or out of memory): leave it as it was
    std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
    // utf8proc_map allocates its result with malloc, so it is released with free, and only once
    // the bytes have been copied.
    std::free(out);
    return result;
}

} // namespace

std::string to_nfc(std::string text) { return normalise(std::move(text), UTF8PROC_COMPOSE); }

std::string to_nfd(std::string text) { return normalise(std::move(text), UTF8PROC_DECOMPOSE); }

bool is_valid_utf8(const std::string& text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    for (utf8proc_ssize_t at = 0; at < size;) {
        utf8proc_int32_t cp = 0;
        const utf8proc_ssize_t n = utf8proc_iterate(bytes + at, size - at, &cp);
        // A negative count is a decoding error. Empty text never enters the loop and so counts as
        // valid.
        if (n <= 0 || cp < 0) return false;
        at += n;
    }
    return true;
}

std::string capitalizingFirstLetter(const std::string& text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    std::string first;
    utf8proc_ssize_t at = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    while (at < size) {
        utf8proc_int32_t cp = 0;
        const utf8proc_ssize_t n = utf8proc_iterate(bytes + at, size - at, &cp);
        if (n <= 0) return text;  // not UTF-8: unchanged
        // The break state carries over between passes because some clusters depend on more than
        // two code points. For "e", U+0301, "a" the break comes before "a": at is still 3, so "a"
        // stays in the untouched rest.
        if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, cp, &state)) break;
        utf8proc_uint8_t out[4];
        const utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_toupper(cp), out);
        first.append(reinterpret_cast<const char*>(out), static_cast<std::size_t>(w));
        previous = cp;
        at += n;
    }
    return first + text.substr(static_cast<std::size_t>(at));
}

} // namespace orbisk::unicode
