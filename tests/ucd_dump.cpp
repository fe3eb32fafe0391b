// Prints what wg::ucd says of every code point, one line each, for
// test_ucd_tables.py to hold against the interpreter:
//
//   CAT WIDE SCRIPT NFKC CASEFOLD HAN LOOKALIKE STYLED TAG LEET CYRILLIC
//
// strings as dot-joined hex code points ("-" when empty), characters as hex
// (0 when none).  Then the same for a few values past U+10FFFF.
#include <cstdio>
#include <string_view>

#include "ucd.hpp"

namespace u = wg::ucd;

// Usable in constant expressions.
static_assert(u::category(U'A') == u::Lu && u::category(U'a') == u::Ll);
static_assert(u::casefold(U'A') == std::u32string_view(U"a"));

static void put(std::u32string_view s) {
    if (s.empty()) {
        std::fputs(" -", stdout);
        return;
    }
    for (size_t i = 0; i < s.size(); i++) std::printf("%c%x", i ? '.' : ' ', (unsigned)s[i]);
}

static void line(char32_t c) {
    uint8_t cat = u::category(c);
    std::printf("%c%c %d %d", u::data::cat_names[2 * cat], u::data::cat_names[2 * cat + 1], (int)u::wide(c),
                (int)u::script(c));
    put(u::nfkc(c));
    put(u::casefold(c));
    std::printf(" %x %x %x %x", (unsigned)u::han_simplified(c), (unsigned)u::lookalike(c), (unsigned)u::styled(c),
                (unsigned)u::tag(c));
    put(u::leet(c));
    put(u::cyrillic_lookalikes(c));
    std::putchar('\n');
}

int main() {
    for (char32_t c = 0; c <= 0x10FFFF; c++) line(c);
    for (char32_t c : {char32_t(0x110000), char32_t(0x7FFFFFFF), char32_t(0xFFFFFFFF)}) line(c);
    return 0;
}
