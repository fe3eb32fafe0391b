// Fuzz target: the literal matcher (csrc/wordgate/litmatch.hpp) against a
// brute-force model of the pattern it stands in for.
//
// The module hands the matcher the words of `re.compile("|".join(escaped
// words), flags)`, longest first, with the case-fix table of `re` when
// case is ignored.  The model is written from `re`'s side: what each
// position of that pattern compiles to (a literal, compared as is or by its
// simple lower case, or the character set the parser makes of alternatives
// that differ in their last character only), and a search that tries every
// start and, at the first that matches, the alternatives in pattern order.
// Every answer of the matcher (all matches in turn, "is there one", and a
// search from a later start) must be the model's, in every string width; a
// matcher refused where the model shows no reason fails too.
#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "input.hpp"
#include "litmatch.hpp"

// The interpreter's case-fix table of `re`, written at build time by
// fuzz/casefix.py: {key, count, values...} one after another.
#include "casefix.inc"

namespace {

using litmatch::cased;
using litmatch::lower;
using litmatch::upper;
using Word = litmatch::Word;

struct Tables {
    litmatch::Fixes fixes;
    std::vector<uint32_t> images;  // what the module passes as lower_images()
    std::unordered_set<uint32_t> image_set;
    // Every other code point with the same simple lower case, by that lower case.
    std::unordered_map<uint32_t, std::vector<uint32_t>> others;

    Tables() {
        for (size_t i = 0; i < sizeof kCaseFix / sizeof kCaseFix[0];) {
            uint32_t key = kCaseFix[i++], n = kCaseFix[i++];
            fixes[key].assign(kCaseFix + i, kCaseFix + i + n);
            i += n;
        }
        images = litmatch::lower_images();
        image_set.insert(images.begin(), images.end());
        for (uint32_t c = 0; c < 0x110000; c++)
            if (lower(c) != c) others[lower(c)].push_back(c);
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

// -- the model ------------------------------------------------------------

// One position of the compiled pattern: a text character t matches when t
// (exact) or its simple lower case (by_lower) is in `set`.
struct Position {
    bool by_lower = false;
    std::vector<uint32_t> set;  // sorted

    // `lo` is lower(t).
    bool matches(uint32_t t, uint32_t lo) const { return std::binary_search(set.begin(), set.end(), by_lower ? lo : t); }
};

void sort_unique(std::vector<uint32_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// A literal c: with case ignored, a cased c becomes its lower case, with
// the characters the case-fix table adds to it; any other c stays as is.
Position literal(uint32_t c, bool fold, const litmatch::Fixes& fixes) {
    Position p;
    if (!fold || !cased(c)) {
        p.set = {c};
        return p;
    }
    uint32_t lo = lower(c);
    p.by_lower = true;
    p.set = {lo};
    if (auto f = fixes.find(lo); f != fixes.end()) p.set.insert(p.set.end(), f->second.begin(), f->second.end());
    sort_unique(p.set);
    return p;
}

// The set [items] ignoring case, as the compiler optimises it: each item
// lower-cased into a map of 256 entries (grown to 65536 when an item or one
// of its fixes does not fit, each item lower-cased again as it is retried),
// what fits in no map kept lower-cased beside it, and "cased" judged on the
// lower-cased items.  A set with nothing cased is matched exactly: as the
// map, unless the map makes at most two runs that, with the rest, are no
// fewer than the items, when the items themselves are kept.
Position char_set(const std::vector<uint32_t>& items, const litmatch::Fixes& fixes) {
    std::vector<uint8_t> map(256, 0);
    std::vector<uint32_t> tail;
    bool hascased = false;
    for (uint32_t av : items) {
        for (;;) {
            av = lower(av);
            bool fits = av < map.size();
            if (fits) {
                map[av] = 1;
                if (auto f = fixes.find(av); f != fixes.end())
                    for (uint32_t k : f->second) {
                        if (k >= map.size()) {
                            fits = false;
                            break;
                        }
                        map[k] = 1;
                    }
            }
            if (!fits && map.size() == 256) {
                map.resize(0x10000, 0);
                continue;
            }
            hascased = hascased || cased(av);
            if (!fits) tail.push_back(av);
            break;
        }
    }
    Position p;
    p.by_lower = hascased;
    for (uint32_t c = 0; c < map.size(); c++)
        if (map[c]) p.set.push_back(c);
    p.set.insert(p.set.end(), tail.begin(), tail.end());
    if (!hascased) {
        size_t runs = 0;
        for (uint32_t c = 0; c < map.size(); c++)
            if (map[c] && (c == 0 || !map[c - 1])) runs++;
        if (runs <= 2 && runs + tail.size() >= items.size()) p.set = items;
    }
    sort_unique(p.set);
    return p;
}

struct Model {
    std::vector<std::vector<Position>> alts;  // in pattern order
    // The alternatives (ascending) by a character their first position
    // holds, as is and by lower case: a start tries only those whose first
    // position its character matches.
    std::unordered_map<uint32_t, std::vector<uint32_t>> first_exact, first_lower;

    Model(const std::vector<Word>& words, bool fold) {
        const litmatch::Fixes& fixes = tables().fixes;
        // The parser moves a prefix that every alternative shares out of
        // the alternation; when each is then one character, the rest is a
        // character set of those characters (in order, without repeats).
        size_t len = words[0].size();
        bool set = words.size() > 1;
        for (const Word& w : words) set = set && w.size() == len && std::equal(w.begin(), w.end() - 1, words[0].begin());
        std::vector<uint32_t> lasts;
        for (const Word& w : words)
            if (std::find(lasts.begin(), lasts.end(), w.back()) == lasts.end()) lasts.push_back(w.back());
        set = set && lasts.size() > 1;
        Position last = set ? (fold ? char_set(lasts, fixes) : Position{false, lasts}) : Position{};
        sort_unique(last.set);
        for (const Word& w : words) {
            std::vector<Position> a;
            for (size_t i = 0; i < w.size(); i++)
                a.push_back(set && i + 1 == w.size() ? last : literal(w[i], fold, fixes));
            for (uint32_t v : a[0].set) (a[0].by_lower ? first_lower : first_exact)[v].push_back((uint32_t)alts.size());
            alts.push_back(std::move(a));
        }
    }

    // The control (FUZZ_CONTROL=shortest in the environment): a model that
    // takes the shortest match at a start.  The kept inputs must catch it,
    // or the comparison is not trusted.
    static inline bool shortest = false;

    // The length of the pattern's match at each start of the text (0: none
    // there): its first alternative in pattern order that matches.  Every
    // search is read from this: the first start at or after the search's
    // with a match.
    std::vector<size_t> match_lengths(const std::vector<uint32_t>& text) const {
        std::vector<uint32_t> lo(text.size());
        for (size_t i = 0; i < text.size(); i++) lo[i] = lower(text[i]);
        std::vector<size_t> out(text.size(), 0);
        std::vector<uint32_t> tried;
        for (size_t i = 0; i < text.size(); i++) {
            tried.clear();
            if (auto it = first_exact.find(text[i]); it != first_exact.end())
                tried.insert(tried.end(), it->second.begin(), it->second.end());
            if (auto it = first_lower.find(lo[i]); it != first_lower.end())
                tried.insert(tried.end(), it->second.begin(), it->second.end());
            std::sort(tried.begin(), tried.end());
            for (uint32_t x : tried) {
                const auto& a = alts[x];
                if (a.size() > text.size() - i) continue;
                size_t k = 1;
                while (k < a.size() && a[k].matches(text[i + k], lo[i + k])) k++;
                if (k < a.size()) continue;
                out[i] = k;
                if (!shortest) break;
            }
        }
        return out;
    }

    // Whether a refused build has a reason the module accepts: a position
    // matched exactly whose character some other character lowers to (the
    // matcher's atoms stand for lower cases), or more spellings through
    // the multi-character positions than the matcher's budget for them.
    bool may_refuse(bool fold) const {
        if (!fold) return false;
        size_t paths = 0;
        for (const auto& a : alts) {
            size_t p = 1;
            for (const Position& k : a) {
                if (!k.by_lower)
                    for (uint32_t v : k.set)
                        if (lower(v) != v || tables().image_set.count(v)) return true;
                p = std::min<size_t>(p * k.set.size(), size_t(1) << 40);
            }
            paths += p;
        }
        return paths > 8 * alts.size() + 4096;
    }
};

// -- the case from the bytes --------------------------------------------------

// A code point: often one already used (by the words so far, or any word
// for a text) in one of its case forms, else a plain, tricky or raw one.
uint32_t next_char(fuzz::Input& in, const std::vector<uint32_t>& pool) {
    uint8_t b = in.u8();
    if (b < 0x90 && !pool.empty()) {
        uint32_t c = pool[in.u8() % pool.size()];
        uint32_t lo = lower(c);
        switch (b & 7) {
        case 1: return upper(c);
        case 2: return lo;
        case 3: {
            auto f = tables().fixes.find(lo);
            return f == tables().fixes.end() ? upper(lo) : f->second[(b >> 3) % f->second.size()];
        }
        case 4: {
            auto o = tables().others.find(lo);
            return o == tables().others.end() ? upper(lo) : o->second[(b >> 3) % o->second.size()];
        }
        case 5: return upper(lo);
        default: return c;
        }
    }
    return fuzz::plain_char(in, b);
}

// A small pseudo-random generator for lists too long to spell out byte by byte.
struct Rng {
    uint64_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (uint32_t)(s >> 16);
    }
};

// The words: spelt out, or generated over an alphabet read from the bytes
// (long lists over many letters, which reach the sparse tables).  Without repeats, longest
// first keeping their order, as the module orders them.  `pool` gets the
// characters the bytes name; without `expand` a generated list is not
// made (the bytes read are the same).  A list ends after as many words
// (or letters) as its first byte says, at fuzz::kEndOfWords where a word
// (or letter) would begin, or at the end of the input; `closing` gets
// where it could be closed (fuzz::close_at).
std::vector<Word> read_words(fuzz::Input& in, uint8_t head, std::vector<uint32_t>& pool, bool expand,
                             size_t* closing = nullptr) {
    std::vector<Word> words;
    bool ended = false;
    size_t whole = in.read();
    if (head & 2) {
        size_t count = 20 + in.u8() * 2u, longest = 2 + in.u8() % 10, letters = 2 + (head >> 2) * 3u;
        Rng rng{((uint64_t)in.u32() << 1) | 1};
        // A run of consecutive code points first: enough letters for more
        // atoms than the dense table has columns.
        const uint32_t run = in.u8(), from = in.u24() % 0x110000;
        for (uint32_t c = from; c < from + run && c < 0x110000; c++) pool.push_back(c);
        whole = in.ran_out() ? 0 : in.read();
        for (size_t i = 0; !ended && !in.empty(); i++) {
            if (in.peek() == fuzz::kEndOfWords) {
                in.u8();
                ended = true;
            } else {
                fuzz::add_to_pool(pool, next_char(in, pool));
                ended = i + 1 == letters;
                if (!in.ran_out()) whole = in.read();
            }
        }
        for (size_t i = 0; i < count && expand && !pool.empty(); i++) {
            Word w(1 + rng.next() % longest);
            for (uint32_t& c : w) {
                c = pool[rng.next() % pool.size()];
                if (rng.next() % 8 == 0) c = upper(c);
            }
            words.push_back(std::move(w));
        }
    } else {
        size_t count = 1 + (head >> 2) % 24;
        for (size_t i = 0; !ended && !in.empty(); i++) {
            uint8_t l = in.u8();
            if (l == fuzz::kEndOfWords) {
                ended = true;
            } else {
                Word w(l >= 0xF0 ? 9 + l % 15 : 1 + l % 6);
                for (uint32_t& c : w) fuzz::add_to_pool(pool, c = next_char(in, pool));
                words.push_back(std::move(w));
                ended = i + 1 == count;
                if (!in.ran_out()) whole = in.read();
            }
        }
    }
    if (closing) *closing = fuzz::close_at(in, ended, whole);
    std::vector<Word> out;
    std::set<Word> seen;
    for (Word& w : words)
        if (seen.insert(w).second) out.push_back(std::move(w));
    std::stable_sort(out.begin(), out.end(), [](const Word& a, const Word& b) { return a.size() > b.size(); });
    return out;
}

[[noreturn]] void fail(const char* what, const std::vector<Word>& words, bool fold, const std::vector<uint32_t>& text,
                       size_t width) {
    std::fprintf(stderr, "litmatch: %s (%s, %zu-byte text)\n", what, fold ? "ignoring case" : "exact case", width);
    for (const Word& w : words) fuzz::print_code_points("  word", w);
    fuzz::print_code_points("  text", text);
    std::abort();
}

// A matcher and its model, kept by the bytes that spell the word list and
// case rule (fuzz::Kept: a build covers the whole BMP, a scan far less).
struct Built {
    bool fold = false;
    std::vector<Word> words;
    std::unique_ptr<litmatch::Matcher> matcher;  // null: refused
    std::unique_ptr<Model> model;                // null: no words
};

Built build(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    Built b;
    uint8_t head = in.u8();
    b.fold = head & 1;
    std::vector<uint32_t> pool;
    b.words = read_words(in, head, pool, true);
    if (b.words.empty()) return b;
    b.model = std::make_unique<Model>(b.words, b.fold);
    b.matcher = litmatch::Matcher::build(b.words, b.fold, tables().fixes,
                                         b.fold ? tables().images : std::vector<uint32_t>{});
    return b;
}

// The bytes that make the word list: the first, then the words.
size_t word_bytes(const uint8_t* data, size_t size, std::vector<uint32_t>& pool, size_t* closing = nullptr) {
    fuzz::Input in(data, size);
    uint8_t head = in.u8();
    read_words(in, head, pool, false, closing);
    return in.read();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* control = std::getenv("FUZZ_CONTROL");
    Model::shortest = control && std::strcmp(control, "shortest") == 0;
    tables();
    std::atexit([] { fuzz::kept<Built>().report("litmatch", "matchers"); });
    return 0;
}

#ifdef FUZZ_LIBFUZZER
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
    std::vector<uint32_t> pool;
    size_t closing = 0;
    const size_t head = word_bytes(data, size, pool, &closing);
    return fuzz::mutate_text(data, size, max_size, seed, head, closing, 1);  // and the later start
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint32_t> pool;
    size_t head = word_bytes(data, size, pool);
    const Built& built = fuzz::kept<Built>().get(data, head, build);
    if (!built.model) return 0;
    const std::vector<Word>& words = built.words;
    const bool fold = built.fold;
    const litmatch::Matcher* m = built.matcher.get();
    const Model& model = *built.model;
    std::vector<uint32_t> text;
    if (!m) {
        if (!model.may_refuse(fold)) fail("refused a list it must take", words, fold, text, 0);
        return 0;
    }
    fuzz::Input in(data + head, size - head);
    size_t from = in.u8();
    // Long lists make the model slow: their texts are kept shorter.
    const size_t longest_text = words.size() > 64 ? 512 : 2048;
    while (!in.empty() && text.size() < longest_text) text.push_back(next_char(in, pool));
    from = text.empty() ? 0 : from % (text.size() + 1);

    const std::vector<size_t> lengths = model.match_lengths(text);
    auto expected = [&](size_t pos, size_t* ms, size_t* me) {
        for (size_t i = pos; i < lengths.size(); i++)
            if (lengths[i]) {
                *ms = i;
                *me = i + lengths[i];
                return true;
            }
        return false;
    };
    fuzz::each_width(text, [&](const auto* s, size_t n) {
        const size_t width = sizeof *s;
        // Every match in turn, each search starting where the last match
        // ended, as the module collects them.
        size_t pos = 0, ms = 0, me = 0, es = 0, ee = 0;
        bool first = true;
        for (;;) {
            bool got = m->find(s, n, pos, &ms, &me, false);
            bool want = expected(pos, &es, &ee);
            if (got != want || (got && (ms != es || me != ee))) fail("a match differs", words, fold, text, width);
            if (!got) break;
            if (first) {
                if (!m->find(s, n, 0, &ms, &me, true)) fail("\"is there a match\" says no", words, fold, text, width);
                first = false;
            }
            pos = me;
        }
        if (first && m->find(s, n, 0, &ms, &me, true)) fail("\"is there a match\" says yes", words, fold, text, width);
        bool got = m->find(s, n, from, &ms, &me, false);
        bool want = expected(from, &es, &ee);
        if (got != want || (got && (ms != es || me != ee)))
            fail("a search from a later start differs", words, fold, text, width);
    });
    return 0;
}
