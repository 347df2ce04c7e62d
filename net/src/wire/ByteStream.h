#pragma once

// The one reader for untrusted bytes, and its writer counterpart.
//
// Every read is bounds-checked. A read past the end sets a sticky failure flag and returns
// zero; callers check ok() once after a group of reads instead of after each one.
// Byte order follows the wire: 16/32/64-bit fields are big-endian, 24-bit fields little-endian.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace RakNet::wire {

class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    explicit ByteReader(std::span<const uint8_t> bytes) : ByteReader(bytes.data(), bytes.size()) {}

    bool ok() const { return ok_; }
    size_t position() const { return pos_; }
    size_t remaining() const { return ok_ ? size_ - pos_ : 0; }
    bool atEnd() const { return remaining() == 0; }

    uint8_t u8() { return take(1) ? data_[pos_ - 1] : 0; }
    uint16_t u16be() { return static_cast<uint16_t>(be(2)); }
    uint32_t u24le() {
        if (!take(3)) return 0;
        const uint8_t* p = data_ + pos_ - 3;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    }
    uint32_t u32be() { return static_cast<uint32_t>(be(4)); }
    uint64_t u64be() { return be(8); }

    // A view of the next n bytes (empty and failed when fewer remain).
    std::span<const uint8_t> bytes(size_t n) {
        if (!take(n)) return {};
        return {data_ + pos_ - n, n};
    }
    void skip(size_t n) { take(n); }
    // True when the next bytes equal `expected`; consumes them either way (fails if short).
    bool expect(std::span<const uint8_t> expected) {
        auto got = bytes(expected.size());
        return ok_ && std::memcmp(got.data(), expected.data(), expected.size()) == 0;
    }
    void fail() { ok_ = false; }

private:
    bool take(size_t n) {
        if (!ok_ || n > size_ - pos_) {
            ok_ = false;
            return false;
        }
        pos_ += n;
        return true;
    }
    uint64_t be(size_t n) {
        if (!take(n)) return 0;
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = v << 8 | data_[pos_ - n + i];
        return v;
    }

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

class ByteWriter {
public:
    explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

    void u8(uint8_t v) { out_.push_back(v); }
    void u16be(uint16_t v) { be(v, 2); }
    void u24le(uint32_t v) {
        out_.push_back(uint8_t(v));
        out_.push_back(uint8_t(v >> 8));
        out_.push_back(uint8_t(v >> 16));
    }
    void u32be(uint32_t v) { be(v, 4); }
    void u64be(uint64_t v) { be(v, 8); }
    void bytes(std::span<const uint8_t> b) {
        if (b.empty()) return;
        const size_t at = out_.size();
        out_.resize(at + b.size());
        std::memcpy(out_.data() + at, b.data(), b.size());
    }
    void bytes(const void* p, size_t n) { bytes({static_cast<const uint8_t*>(p), n}); }
    void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
    size_t size() const { return out_.size(); }

private:
    void be(uint64_t v, size_t n) {
        for (size_t i = n; i-- > 0;) out_.push_back(uint8_t(v >> (8 * i)));
    }
    std::vector<uint8_t>& out_;
};

// A message of its own: the identifier byte, then what `fields(ByteWriter&)` writes.
template <class Fields>
std::vector<uint8_t> writeMessage(uint8_t id, Fields&& fields) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    w.u8(id);
    fields(w);
    return out;
}

}  // namespace RakNet::wire
