// What the fuzz targets share: reading structured values out of the
// fuzzer's bytes, the code points worth trying, and a text laid out in each
// string width an engine is instantiated for.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fuzz {

// The fuzzer's bytes, read front to back; past the end every read is 0, so
// that a short input is still a whole (small) case.
class Input {
public:
    Input(const uint8_t* data, size_t size) : begin_(data), p_(data), end_(data + size) {}

    bool empty() const { return p_ == end_; }
    size_t read() const { return (size_t)(p_ - begin_); }
    uint8_t u8() {
        if (p_ != end_) return *p_++;
        ran_out_ = true;
        return 0;
    }
    uint8_t peek() const { return p_ == end_ ? 0 : *p_; }
    // Whether a read went past the end.
    bool ran_out() const { return ran_out_; }
    // Little-endian; the reads in their own statements, so that every
    // compiler reads the bytes in the same order.
    uint32_t u16() {
        uint32_t lo = u8();
        return lo | (uint32_t)u8() << 8;
    }
    uint32_t u24() {
        uint32_t lo = u16();
        return lo | (uint32_t)u8() << 16;
    }
    uint32_t u32() {
        uint32_t lo = u16();
        return lo | u16() << 16;
    }

private:
    const uint8_t* begin_;
    const uint8_t* p_;
    const uint8_t* end_;
    bool ran_out_ = false;
};

// Code points where case and width rules have exceptions, or where a string
// width or an encoding ends.
inline constexpr uint32_t kTricky[] = {
    0x00, 0x7F, 0x80, 0xA0, 0xB5, 0xDF, 0xFF, 0x100, 0x130, 0x131, 0x17F, 0x1C4, 0x1C5, 0x1C6, 0x345,
    0x390, 0x3A3, 0x3C2, 0x3C3, 0x3F4, 0x1E9E, 0x1FBE, 0x2126, 0x212A, 0x212B, 0x200B, 0x3000, 0xFF21,
    0xFF41, 0xFB05, 0xFB06, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xFFFD, 0xFFFF, 0x10000, 0x10400, 0x10428,
    0x1D400, 0x1E900, 0x1E922, 0x1F600, 0x20000, 0xE0041, 0x10FFFF, 0x4E2D,
};
inline constexpr char kAscii[] = "aAbBcCsSkKiIlLoO01 .-_|*\\\t\n";

// A code point named by `b` alone: plain ASCII or a tricky one; or, from
// 0xF0 on, a raw one read from the next bytes, anywhere in the range a str
// can hold (lone surrogates included).
inline uint32_t plain_char(Input& in, uint8_t b) {
    if (b >= 0xF0) return in.u24() % 0x110000;
    if (b & 1) return kTricky[(b >> 1) % std::size(kTricky)];
    return (unsigned char)kAscii[(b >> 1) % (sizeof kAscii - 1)];
}

// The distinct characters met so far, which later ones are often drawn from.
template <class C>
void add_to_pool(std::vector<C>& pool, C c) {
    if (std::find(pool.begin(), pool.end(), c) == pool.end()) pool.push_back(c);
}

// The text in a code unit of type T: empty when a code point does not fit.
template <class T>
bool narrow(const std::vector<uint32_t>& text, std::vector<T>& out) {
    out.clear();
    out.reserve(text.size());
    for (uint32_t c : text) {
        if (c > (T)~T(0)) return false;
        out.push_back((T)c);
    }
    return true;
}

// Runs f(units, n) on the text in every width that can hold it: 1-, 2- and
// 4-byte code units (a text of narrow characters is tried in the wider
// units too, which a str never holds, but an engine must not care).
// The narrow copies are kept between calls: allocating them per input costs
// more under ASan than a short text's scan.
template <class F>
void each_width(const std::vector<uint32_t>& text, F&& f) {
    static std::vector<uint8_t> t1;
    static std::vector<uint16_t> t2;
    if (narrow(text, t1)) f(t1.data(), t1.size());
    if (narrow(text, t2)) f(t2.data(), t2.size());
    f(text.data(), text.size());
}

// Building a matcher or an engine costs far more than scanning with it, and
// most inputs the fuzzer makes change only the text: a target keeps the
// last ones it built by the bytes that made them, so that such inputs only
// scan.  A build is deterministic, so an input replayed alone builds what
// it met here.
template <class Built>
class Kept {
public:
    // What make(data, size) builds from the first `size` bytes.
    template <class Make>
    const Built& get(const uint8_t* data, size_t size, Make&& make) {
        std::string key(reinterpret_cast<const char*>(data), size);
        auto it = index_.find(key);
        if (it != index_.end()) {
            order_.splice(order_.begin(), order_, it->second);
            reused++;
            return order_.front().second;
        }
        if (order_.size() == kKept) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(key, make(data, size));
        index_.emplace(std::move(key), order_.begin());
        built++;
        return order_.front().second;
    }

    // Said at exit, for fuzz.py's table.
    void report(const char* target, const char* what) const {
        std::fprintf(stderr, "%s: %zu built, %zu reused (%s)\n", target, built, reused, what);
    }

    size_t built = 0, reused = 0;

private:
    // As many as a fuzzer's corpus holds cases, about.
    static constexpr size_t kKept = 1024;
    using Entry = std::pair<std::string, Built>;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

// The one Kept of a target, made at first use.
template <class Built>
Kept<Built>& kept() {
    static Kept<Built> k;
    return k;
}

// Where a target's list of words (or letters) ends before its count.
inline constexpr uint8_t kEndOfWords = 0xFF;

// Where a list that the input's end cuts short could be closed with
// kEndOfWords: the end of its last whole item, 0 when not even its header
// is whole; kClosed when the list is closed already (bytes added at the end
// would be read as the text).
inline constexpr size_t kClosed = SIZE_MAX;
inline size_t close_at(const Input& in, bool ended, size_t last_whole) {
    return ended && !in.ran_out() ? kClosed : last_whole;
}

#ifdef FUZZ_LIBFUZZER
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

// A mutation of an input whose first `head` bytes make the engine (kept, see
// Kept) and whose rest is a text it scans: one time in `whole` of
// everything, else of the text alone, past `fixed` more bytes kept as they
// are.  A list that the input's end cuts short is closed first where
// `closing` (close_at()) says, its cut item dropped, so that the text after
// it leaves the list as it is.
inline size_t mutate_text(uint8_t* data, size_t size, size_t max_size, unsigned seed, size_t head, size_t closing,
                          size_t fixed, unsigned whole = 32) {
    if (seed % whole == 0) return LLVMFuzzerMutate(data, size, max_size);
    if (closing != kClosed) {
        if (closing == 0 || closing >= max_size) return LLVMFuzzerMutate(data, size, max_size);
        size = closing;
        data[size++] = kEndOfWords;
        head = size;
    }
    head += fixed;
    if (head >= max_size) return LLVMFuzzerMutate(data, size, max_size);
    if (head >= size) {
        // No text yet: one byte to begin it.
        std::fill(data + size, data + head + 1, (uint8_t)(seed >> 8));
        return head + LLVMFuzzerMutate(data + head, 1, max_size - head);
    }
    return head + LLVMFuzzerMutate(data + head, size - head, max_size - head);
}
#endif

inline void print_code_points(const char* label, const std::vector<uint32_t>& s) {
    std::fprintf(stderr, "%s [%zu]:", label, s.size());
    for (uint32_t c : s) std::fprintf(stderr, " %X", c);
    std::fprintf(stderr, "\n");
}

}  // namespace fuzz
