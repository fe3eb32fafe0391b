// wg::ucd: what WordGuard needs to know about one character, from tables
// made at build time (gen_ucd.py writes ucd_data.hpp), so that folding text
// never calls into the interpreter.  Pure C++: no CPython API, no allocation,
// every function noexcept and O(1) or O(log n) in the size of a table.
//
// Exactly as the interpreter the module is built for (same Unicode version):
//   uint8_t category(c)      general category, a `Cat` (Cat::Lu ... Cat::Cn);
//                            surrogates are Cs, unassigned code points Cn.
//                            is_letter()/is_mark()/... test its major class.
//   bool wide(c)             East Asian width W or F.
//   u32string_view nfkc(c)   unicodedata.normalize('NFKC', chr(c)); empty when
//                            that is c itself.
//   u32string_view casefold(c)  chr(c).casefold(); empty when unchanged.
//
// Folds from published data; each returns 0 when it has nothing for c:
//   char32_t han_simplified(c)  a traditional or variant Chinese character to
//                            its simplified form, one to one (OpenCC's
//                            character tables; gen_ucd.py's han_table() gives
//                            the rule for several candidates, chains and
//                            merges such as 臺/檯/颱 → 台).  Folding both the
//                            words and the text this way lets a traditional
//                            word catch simplified text and the reverse.
//                            Idempotent: han_simplified() of a result is 0.
//   char32_t lookalike(c)    a non-ASCII character that looks like one ASCII
//                            letter or digit (Unicode's confusables, UTS #39),
//                            to that letter in lower case or that digit:
//                            Cyrillic а → a, Greek ο → o.  It describes the
//                            glyph as written, so ask it before casefold():
//                            Greek Ν looks like N, but its lower case ν like v.
//   u32string_view cyrillic_lookalikes(c)  the reverse of lookalike() for
//                            Cyrillic: the Cyrillic letters that look like the
//                            ASCII letter c, as alternatives ("c" → "с",
//                            "y" → "уү").  Case is the glyph's: "K" → "К",
//                            while "k" gives nothing (к looks like no ASCII
//                            letter).  Empty for anything but an ASCII letter.
//   bool any_maybe_cyrillic(s, n)  whether a text of 2- or 4-byte code units
//                            may hold a Cyrillic letter: true if it does, and
//                            for few others (a handful of ranges that hold
//                            every c of script() Cyrillic, asked without a
//                            table lookup).  No character of U+0000..U+00FF
//                            is in them.
//   uint8_t script(c)        a coarse `Script` of a letter (Latin, Greek,
//                            Cyrillic, Han, else Other), from character names,
//                            so that a caller can tell a run of letters that
//                            mixes scripts from a word of one script.
//   char32_t styled(c)       letters and digits drawn in a style that NFKC
//                            leaves alone, to the plain lower-case letter or
//                            digit: small capitals (ɴ → n), negative circled
//                            and squared letters (🅐 → a), regional indicators
//                            (🇦 → a), dingbat circled digits (❶ → 1).  From
//                            the names; gen_ucd.py's STYLED_NAME is the rule.
//   char32_t tag(c)          a tag character U+E0020..U+E007E to the ASCII
//                            character it spells (case kept: U+E0041 → A).
//   u32string_view leet(c)   the letters a leetspeak digit or sign may stand
//                            for, as a set of alternatives, not a sequence
//                            ("1" → "il": i or l).  Empty for anything else.
//                            A short table written here: no standard exists.
//
// han_simplified, lookalike and styled agree with NFKC: where NFKC makes c
// one other non-ASCII character, they give for c what they give for that
// character, and where NFKC makes c ASCII or several characters, they give
// nothing or what NFKC gives (in lower case).  So a caller may ask them
// before or after nfkc() and end on the same character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ucd_data.hpp"

namespace wg::ucd {

// General categories, grouped by major class in this order.
enum Cat : uint8_t {
    Lu, Ll, Lt, Lm, Lo,
    Mn, Mc, Me,
    Nd, Nl, No,
    Pc, Pd, Ps, Pe, Pi, Pf, Po,
    Sm, Sc, Sk, So,
    Zs, Zl, Zp,
    Cc, Cf, Cs, Co, Cn,
};

enum Script : uint8_t { Other, Latin, Greek, Cyrillic, Han };

namespace detail {

constexpr bool same(const char* a, const char* b) {
    for (; *a || *b; ++a, ++b)
        if (*a != *b) return false;
    return true;
}
static_assert(same(data::cat_names, "LuLlLtLmLoMnMcMeNdNlNoPcPdPsPePiPfPoSmScSkSoZsZlZpCcCfCsCoCn"),
              "gen_ucd.py numbers the categories in another order than Cat");

// Bits of a property record; gen_ucd.py writes them with the same values.
enum Prop : uint16_t {
    kCatBits = 0x1F,
    kWide = 1u << 5,
    kScriptShift = 6,
    kScriptBits = 7u << kScriptShift,
    kHasNfkc = 1u << 9,
    kHasCasefold = 1u << 10,
    kHasHan = 1u << 11,
    kHasLookalike = 1u << 12,
    kHasStyled = 1u << 13,
};

inline constexpr char32_t kMax = 0x10FFFF;

// The record of every code point, through three levels of shared blocks;
// out-of-range values read as U+FFFF (Cn).
constexpr uint16_t record(char32_t c) noexcept {
    if (c > kMax) c = 0xFFFF;
    constexpr unsigned leaf = data::leaf_shift, mid = data::mid_shift;
    uint32_t m = data::top[c >> (leaf + mid)];
    uint32_t l = data::mid[(m << mid) | ((c >> leaf) & ((1u << mid) - 1))];
    return data::records[data::leaf[(l << leaf) | (c & ((1u << leaf) - 1))]];
}

// Sorted arrays of (code point << 32 | payload), searched with a fixed
// number of halvings whose step the compiler turns into a conditional move:
// the code points asked for are unpredictable, so branches would mispredict.
template <std::size_t N>
constexpr const uint64_t* find(const uint64_t (&table)[N], char32_t c) noexcept {
    const uint64_t key = uint64_t(c) << 32;
    const uint64_t* base = table;
    for (std::size_t n = N; n > 1;) {
        std::size_t half = n / 2;
        base = base[half - 1] < key ? base + half : base;
        n -= half;
    }
    return (*base >> 32) == c ? base : nullptr;
}

template <std::size_t N>
constexpr std::u32string_view string_at(const uint64_t (&index)[N], char32_t c) noexcept {
    const uint64_t* e = find(index, c);
    if (!e) return {};
    return {data::pool + ((*e >> 8) & 0xFFFFFF), std::size_t(*e & 0xFF)};
}

template <std::size_t N>
constexpr char32_t char_at(const uint64_t (&table)[N], char32_t c) noexcept {
    const uint64_t* e = find(table, c);
    return e ? char32_t(*e & 0xFFFFFFFF) : 0;
}

}  // namespace detail

constexpr uint8_t category(char32_t c) noexcept { return detail::record(c) & detail::kCatBits; }
constexpr bool is_letter(uint8_t cat) noexcept { return cat <= Lo; }
constexpr bool is_mark(uint8_t cat) noexcept { return cat >= Mn && cat <= Me; }
constexpr bool is_number(uint8_t cat) noexcept { return cat >= Nd && cat <= No; }
constexpr bool is_punct(uint8_t cat) noexcept { return cat >= Pc && cat <= Po; }
constexpr bool is_symbol(uint8_t cat) noexcept { return cat >= Sm && cat <= So; }
constexpr bool is_separator(uint8_t cat) noexcept { return cat >= Zs && cat <= Zp; }
constexpr bool is_other(uint8_t cat) noexcept { return cat >= Cc; }

constexpr bool wide(char32_t c) noexcept { return detail::record(c) & detail::kWide; }

constexpr uint8_t script(char32_t c) noexcept {
    return (detail::record(c) & detail::kScriptBits) >> detail::kScriptShift;
}

constexpr std::u32string_view nfkc(char32_t c) noexcept {
    if (!(detail::record(c) & detail::kHasNfkc)) return {};
    return detail::string_at(data::nfkc_index, c);
}

constexpr std::u32string_view casefold(char32_t c) noexcept {
    if (!(detail::record(c) & detail::kHasCasefold)) return {};
    return detail::string_at(data::casefold_index, c);
}

constexpr char32_t han_simplified(char32_t c) noexcept {
    if (!(detail::record(c) & detail::kHasHan)) return 0;
    return detail::char_at(data::han, c);
}

constexpr char32_t lookalike(char32_t c) noexcept {
    if (!(detail::record(c) & detail::kHasLookalike)) return 0;
    return detail::char_at(data::lookalike, c);
}

constexpr std::u32string_view cyrillic_lookalikes(char32_t c) noexcept {
    if (c >= 0x80) return {};
    return detail::string_at(data::cyrillic_index, c);
}

static_assert(data::cyrillic_ranges[0] > 0xFF, "text of one byte a character would hold Cyrillic letters");

// Whether any of the n code units of s (2 or 4 bytes each) lies in one of
// data::cyrillic_ranges.  In the width of the code units and without
// branches, so that the compiler vectorises it: most texts hold no Cyrillic
// letter and are read whole.
template <class T>
bool any_maybe_cyrillic(const T* s, std::size_t n) noexcept {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4);
    constexpr uint32_t top = sizeof(T) == 2 ? 0xFFFF : 0xFFFFFFFF;
    constexpr const uint32_t* r = data::cyrillic_ranges;
    auto in = [&](T c) {
        T any = 0;
        for (std::size_t j = 0; j + 1 < std::size(data::cyrillic_ranges); j += 2)
            if (r[j] <= top) any |= (T)((T)(c - (T)r[j]) <= (T)((r[j + 1] < top ? r[j + 1] : top) - r[j]));
        return any;
    };
    // A text that holds a Cyrillic letter nearly always shows one within
    // its first few characters: a short one is done there, not read whole.
    const std::size_t head = n < 4 ? n : 4;
    for (std::size_t i = 0; i < head; i++)
        if (in(s[i])) return true;
    T any = 0;
    for (std::size_t k = head; k < n && !any; k += 256) {
        const std::size_t end = n - k < 256 ? n : k + 256;
        for (std::size_t i = k; i < end; i++) any |= in(s[i]);
    }
    return any != 0;
}

constexpr char32_t styled(char32_t c) noexcept {
    if (!(detail::record(c) & detail::kHasStyled)) return 0;
    return detail::char_at(data::styled, c);
}

// The tag block repeats printable ASCII at U+E0020..U+E007E.
constexpr char32_t tag(char32_t c) noexcept {
    return c - 0xE0020u < 0x5Fu ? c - 0xE0000u : 0;
}

// Leetspeak: the usual stand-ins only, kept short so that ordinary digits and
// signs between letters rarely read as letters.
constexpr std::u32string_view leet(char32_t c) noexcept {
    switch (c) {
        case U'4': case U'@': return U"a";
        case U'8': return U"b";
        case U'3': case U'€': return U"e";
        case U'6': case U'9': return U"g";
        case U'1': case U'|': return U"il";
        case U'!': return U"i";
        case U'0': return U"o";
        case U'5': case U'$': return U"s";
        case U'7': case U'+': return U"t";
        case U'2': return U"z";
        default: return {};
    }
}

}  // namespace wg::ucd
