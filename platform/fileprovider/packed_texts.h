// PackedTexts: up to eight short texts of one record held in one heap block
// behind one pointer. A text that was never set (or was set to its absent
// state) takes no room; the others sit one after another, each after its
// length in 7-bit groups. A listing of many items keeps one such block per
// item (and the host one per inode) instead of a string object per field.
//
// SharedText: one text shared by many holders behind one pointer (a count of
// holders and the bytes in one block), such as the parent identifier of the
// items of one listing.
#pragma once

#include <atomic>
#include <new>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace orbisk::fileprovider {

class PackedTexts {
public:
    static constexpr std::size_t kFields = 8;
    using Values = std::optional<std::string_view>[kFields];

    PackedTexts() = default;
    explicit PackedTexts(const Values& values) { assign(values); }
    PackedTexts(const PackedTexts& other) { *this = other; }
    PackedTexts& operator=(const PackedTexts& other) {
        if (this == &other) return *this;
        Values values;
        other.all(values);
        assign(values);
        return *this;
    }
    PackedTexts(PackedTexts&&) noexcept = default;
    PackedTexts& operator=(PackedTexts&&) noexcept = default;

    // The text of field `i`; nothing when it was never set.
    std::optional<std::string_view> get(std::size_t i) const {
        if (!data_ || !(mask() & (1u << i))) return std::nullopt;
        const char* at = data_.get() + 1;
        for (std::size_t f = 0;; ++f) {
            if (!(mask() & (1u << f))) continue;
            std::size_t length = 0;
            at = readLength(at, length);
            if (f == i) return std::string_view(at, length);
            at += length;
        }
    }

    // Sets field `i` (nothing: absent). Rebuilds the block.
    void set(std::size_t i, std::optional<std::string_view> value) {
        Values values;
        all(values);
        values[i] = value;
        PackedTexts next(values);  // built before this block (which `value` may view) goes
        *this = std::move(next);
    }

private:
    std::uint8_t mask() const { return static_cast<std::uint8_t>(data_[0]); }

    void all(Values& values) const {
        for (std::size_t f = 0; f < kFields; ++f) values[f] = get(f);
    }

    static const char* readLength(const char* at, std::size_t& length) {
        int shift = 0;
        for (;;) {
            const auto byte = static_cast<unsigned char>(*at++);
            length |= static_cast<std::size_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return at;
            shift += 7;
        }
    }
    static char* writeLength(char* at, std::size_t length) {
        while (length >= 0x80) {
            *at++ = static_cast<char>((length & 0x7f) | 0x80);
            length >>= 7;
        }
        *at++ = static_cast<char>(length);
        return at;
    }
    static std::size_t lengthBytes(std::size_t length) {
        std::size_t n = 1;
        for (; length >= 0x80; length >>= 7) ++n;
        return n;
    }

    void assign(const Values& values) {
        std::size_t bytes = 1;
        std::uint8_t bits = 0;
        for (std::size_t f = 0; f < kFields; ++f) {
            if (!values[f]) continue;
            bits = static_cast<std::uint8_t>(bits | (1u << f));
            bytes += lengthBytes(values[f]->size()) + values[f]->size();
        }
        if (!bits) {
            data_.reset();
            return;
        }
        std::unique_ptr<char[]> block(new char[bytes]);
        block[0] = static_cast<char>(bits);
        char* at = block.get() + 1;
        for (std::size_t f = 0; f < kFields; ++f) {
            if (!values[f]) continue;
            at = writeLength(at, values[f]->size());
            if (!values[f]->empty()) std::memcpy(at, values[f]->data(), values[f]->size());
            at += values[f]->size();
        }
        data_ = std::move(block);
    }

    std::unique_ptr<char[]> data_;  // mask byte, then the present texts
};

class SharedText {
public:
    SharedText() = default;
    explicit SharedText(std::string_view text) {
        void* memory = ::operator new(sizeof(Header) + text.size());
        block_ = new (memory) Header{{1}, text.size()};
        if (!text.empty()) std::memcpy(bytes(), text.data(), text.size());
    }
    SharedText(const SharedText& other) noexcept : block_(other.block_) {
        if (block_) block_->holders.fetch_add(1, std::memory_order_relaxed);
    }
    SharedText(SharedText&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    SharedText& operator=(SharedText other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    ~SharedText() {
        if (block_ && block_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            block_->~Header();
            ::operator delete(block_);
        }
    }

    // The text; "" when none was given.
    std::string_view view() const { return block_ ? std::string_view(bytes(), block_->size) : std::string_view(); }

private:
    struct Header {
        std::atomic<std::size_t> holders;
        std::size_t size;
    };
    char* bytes() const { return reinterpret_cast<char*>(block_ + 1); }

    Header* block_ = nullptr;
};

} // namespace orbisk::fileprovider
