// Fuzz target: WordGuard's engine (csrc/wordguard/engine.hpp), driven with
// options, words, allowed entries and a text from the bytes.
//
// The scan with its start filter must give exactly the hits of the scan
// that tries every start, in every string width; the hits must be in order
// and apart, each of a reported word; and each span must read as its word:
// leaving out characters the engine may pass over (invisible ones, visible
// noise up to max_skip in a row, repeats of the character read before) and
// reading every other one in one of its ways (its canonical form, or a
// look-alike or leetspeak reading), the span spells a path through the
// trie from its root to that word, starting and ending on a character read.
// A scan whose time is out of proportion to the text fails too.
#include <time.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "engine.hpp"
#include "input.hpp"

namespace {

// Ways to write a character that the engine reads as it: by the canonical
// form a code point folds to (case and width forms), by the letter it looks
// like, by the plain letter a styled one stands for.
struct Tables {
    std::unordered_map<char32_t, std::vector<char32_t>> folds_to, looks_like, styled_as;
    // A Cyrillic letter to the ASCII letters that may be read as it, in the
    // glyph's case (a Latin letter in a Cyrillic word).
    std::unordered_map<char32_t, std::vector<char32_t>> latin_for;

    Tables() {
        for (char32_t c = 0; c < 0x110000; c++) {
            std::u32string_view f = wg::ucd::casefold(c);
            if (f.size() == 1) folds_to[f[0]].push_back(c);
            std::u32string_view k = wg::ucd::nfkc(c);
            if (k.size() == 1) folds_to[k[0]].push_back(c);
            if (char32_t l = wg::ucd::lookalike(c)) looks_like[l].push_back(c);
            if (char32_t s = wg::ucd::styled(c)) styled_as[s].push_back(c);
        }
        for (char32_t l = 'A'; l <= 'z'; l++)
            for (char32_t c : wg::ucd::cyrillic_lookalikes(l)) latin_for[c].push_back(l);
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

// Characters a scan passes over or that decide its edges.
constexpr char32_t kNoise[] = {U' ', U'.', U'-', U'*', U'_', U'\n', U'\u200B', U'\u0301', U'\u00AD', U'\u3000',
                               U'\u3002', U'@', U'$', U'0', U'1', U'3', U'4', U'5', U'7', U'!', U'\'', U'\u2019'};

char32_t pick(const std::unordered_map<char32_t, std::vector<char32_t>>& m, char32_t c, uint8_t b) {
    auto it = m.find(c);
    return it == m.end() ? c : it->second[b % it->second.size()];
}

// A code point: often one of the words' in one of the ways the engine
// reads as it, else noise, a tricky or a raw one, or the one before again.
char32_t next_char(fuzz::Input& in, const std::vector<char32_t>& pool, char32_t before) {
    uint8_t b = in.u8();
    if (b < 0x90 && !pool.empty()) {
        char32_t c = pool[in.u8() % pool.size()];
        std::u32string_view f = wg::ucd::casefold(c);
        char32_t lo = f.size() == 1 ? f[0] : c;
        switch (b & 7) {
        case 1: return pick(tables().folds_to, lo, b >> 3);
        case 2: return pick(tables().looks_like, lo, b >> 3);
        case 3: return pick(tables().styled_as, lo, b >> 3);
        case 4: return c < 0x7F && c > 0x20 ? c + 0xFEE0 : c;  // full width
        case 5: return c < 0x7F && c > 0x20 ? c + 0xE0000 : c;  // tag
        case 6: return pick(tables().latin_for, c, b >> 3);
        default: return c;
        }
    }
    if (b < 0xA0) return before;
    if (b < 0xC0) return kNoise[b % std::size(kNoise)];
    return (char32_t)fuzz::plain_char(in, b);
}

struct Case {
    wg::Options options;
    std::vector<std::u32string> words, allowed;
};

// Options, then words and allowed entries (each of up to 8 characters,
// ending after as many as the options' bytes say, at fuzz::kEndOfWords or
// at the end of the input).  `closing` gets where the list could be closed
// (fuzz::close_at).
Case read_case(fuzz::Input& in, std::vector<char32_t>& pool, size_t* closing = nullptr) {
    Case c;
    wg::Options& o = c.options;
    const uint32_t bits = in.u16();
    o.ignore_case = !(bits & 1);
    o.fold_width = !(bits & 2);
    o.collapse = !(bits & 4);
    o.edges = bits & 8 ? wg::Edges::None : wg::Edges::Word;
    o.fold_chinese = !(bits & 16);
    o.fold_lookalike = !(bits & 32);
    o.fold_styled = !(bits & 64);
    o.fold_leet = !(bits & 128);
    o.fold_tags = !(bits & 256);
    const uint8_t counts = in.u8();
    const size_t nwords = 1 + (counts & 15) % 12, nallowed = (counts >> 4) % 4;
    const uint8_t skip = in.u8();
    o.max_skip = skip < 0xF0 ? skip % 4 : skip < 0xF8 ? 64 : INT_MAX;
    if (bits & 512) {
        o.custom_skip = true;
        for (size_t n = in.u8() % 6; n > 0; n--) o.skip.push_back(next_char(in, pool, 0));
        std::sort(o.skip.begin(), o.skip.end());
        o.skip.erase(std::unique(o.skip.begin(), o.skip.end()), o.skip.end());
    }
    bool ended = false;
    size_t whole = in.ran_out() ? 0 : in.read();
    for (size_t i = 0; !ended && !in.empty(); i++) {
        uint8_t l = in.u8();
        if (l == fuzz::kEndOfWords) {
            ended = true;
            break;
        }
        std::u32string w(1 + l % 8, 0);
        for (size_t k = 0; k < w.size(); k++) fuzz::add_to_pool(pool, w[k] = next_char(in, pool, k ? w[k - 1] : 0));
        (i < nwords ? c.words : c.allowed).push_back(std::move(w));
        ended = i + 1 == nwords + nallowed;
        if (!in.ran_out()) whole = in.read();
    }
    if (closing) *closing = fuzz::close_at(in, ended, whole);
    return c;
}

// A finished engine, kept by the bytes that made it (fuzz::Kept).
struct Built {
    Case c;
    std::unique_ptr<wg::Engine> engine;  // null: no word taken
    size_t entries = 0;                  // words and allowed entries taken
};

Built build(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    std::vector<char32_t> pool;
    Built b{read_case(in, pool), nullptr, 0};
    auto e = std::make_unique<wg::Engine>(b.c.options);
    for (const auto& w : b.c.words) b.entries += e->add_word(w);
    for (const auto& w : b.c.allowed) b.entries += e->add_allowed(w);
    e->finish();
    // The entries of the characters the texts are mostly drawn from, made
    // now, so that most texts add none and need no copy of the engine (see
    // LLVMFuzzerTestOneInput): the words' own characters, every way of
    // writing them that next_char() tries, the noise and the tricky ones.
    std::vector<uint32_t> known(std::begin(fuzz::kTricky), std::end(fuzz::kTricky)), idx;
    known.insert(known.end(), std::begin(kNoise), std::end(kNoise));
    for (const auto& w : b.c.words) {
        for (char32_t c : w) {
            std::u32string_view f = wg::ucd::casefold(c);
            const char32_t lo = f.size() == 1 ? f[0] : c;
            known.push_back(c);
            for (const auto* m : {&tables().folds_to, &tables().looks_like, &tables().styled_as})
                if (auto it = m->find(lo); it != m->end()) known.insert(known.end(), it->second.begin(), it->second.end());
            if (auto it = tables().latin_for.find(c); it != tables().latin_for.end())
                known.insert(known.end(), it->second.begin(), it->second.end());
            if (c > 0x20 && c < 0x7F) {
                known.push_back(c + 0xFEE0);
                known.push_back(c + 0xE0000);
            }
        }
    }
    e->index(known.data(), known.size(), idx);
    if (e->word_count() > 0) b.engine = std::move(e);
    return b;
}

size_t case_bytes(const uint8_t* data, size_t size, std::vector<char32_t>& pool, size_t* closing = nullptr) {
    fuzz::Input in(data, size);
    read_case(in, pool, closing);
    return in.read();
}

[[noreturn]] void fail(const char* what, const Case& c, const std::vector<uint32_t>& text, size_t width,
                       const wg::Hit* hit = nullptr) {
    const wg::Options& o = c.options;
    std::fprintf(stderr,
                 "wordguard: %s (%zu-byte text)\n  options: ignore_case %d fold_width %d collapse %d max_skip %d "
                 "edges %s chinese %d lookalike %d styled %d leet %d tags %d custom_skip %d\n",
                 what, width, o.ignore_case, o.fold_width, o.collapse, o.max_skip,
                 o.edges == wg::Edges::Word ? "word" : "none", o.fold_chinese, o.fold_lookalike, o.fold_styled,
                 o.fold_leet, o.fold_tags, o.custom_skip);
    if (o.custom_skip) fuzz::print_code_points("  skip", std::vector<uint32_t>(o.skip.begin(), o.skip.end()));
    for (const auto& w : c.words) fuzz::print_code_points("  word", std::vector<uint32_t>(w.begin(), w.end()));
    for (const auto& w : c.allowed) fuzz::print_code_points("  allowed", std::vector<uint32_t>(w.begin(), w.end()));
    fuzz::print_code_points("  text", text);
    if (hit) std::fprintf(stderr, "  hit: [%zu, %zu) word %d\n", hit->start, hit->end, hit->word);
    std::abort();
}

// Whether text[h.start:h.end) reads as word h.word (see the top of the
// file).  `idx` holds the entry of every character of the text, whatever
// width the scan read it in.
bool reads_as_word(const wg::Engine& e, const std::vector<uint32_t>& idx, const wg::Hit& h) {
    struct State {
        int32_t node;  // -1: nothing read yet
        uint32_t last;  // canonical id of the last reading
        int gap;
        bool operator<(const State& o) const {
            return std::tie(node, last, gap) < std::tie(o.node, o.last, o.gap);
        }
    };
    const int max_skip = e.options().max_skip;
    // Few states live at once: a sorted vector made unique per step, both
    // kept between calls (each allocation costs much under ASan).
    static std::vector<State> cur, next;
    cur.assign(1, {-1, 0, 0});
    for (size_t j = h.start; j < h.end; j++) {
        const wg::Entry& en = e.entry(idx[j]);
        next.clear();
        auto each_reading = [&](auto&& f) {
            f(en.main);
            for (uint32_t k = 0; k < en.alt_n + en.cyr_n; k++) f(e.alts(en)[k]);
        };
        for (const State& st : cur) {
            if (st.node < 0) {
                // A match starts on a character read, never on one passed over.
                if (j != h.start || en.cls == wg::kInvisible) continue;
                each_reading([&](const wg::Reading& r) {
                    if (r.start >= 0) next.push_back({r.start, r.canon, 0});
                });
                continue;
            }
            if (en.cls == wg::kInvisible) next.push_back(st);
            if (en.cls == wg::kVisible && st.gap < max_skip) next.push_back({st.node, st.last, st.gap + 1});
            each_reading([&](const wg::Reading& r) {
                int32_t nd = e.walk(st.node, r);
                if (nd >= 0) next.push_back({nd, r.canon, 0});
                if (e.options().collapse && r.canon == st.last) next.push_back({st.node, r.canon, 0});
            });
        }
        // Of two states apart only in their gap, the shorter gap can do all
        // the longer one can: keep it alone, so that a long max_skip does
        // not multiply the states by every gap length.
        std::sort(next.begin(), next.end());
        next.erase(std::unique(next.begin(), next.end(),
                               [](const State& a, const State& b) { return a.node == b.node && a.last == b.last; }),
                   next.end());
        std::swap(cur, next);
        if (cur.empty()) return false;
    }
    for (const State& st : cur)
        if (st.node >= 0 && st.gap == 0 && e.word_at(st.node) == h.word) return true;
    return false;
}

double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// A scan's time, CPU seconds, that no text of this length should need: the
// threads live at once are bounded by the trie and max_skip, not by the
// text, and an ordinary scan here takes a few microseconds a character;
// a thousand times that is a fault of its own.  The bound grows with
// max_skip (a thread per gap length), and so does the budget: once more
// for every 16 characters a gap may hold, as far as the text is long.
double budget(size_t n, int max_skip) {
    const double gaps = (double)std::min<size_t>((size_t)std::max(max_skip, 0), n);
    return 0.25 + 0.001 * (double)n * (1.0 + gaps / 16.0);
}

// The slowest scan met, said at exit: its time a character, and its text's length.
struct Slowest {
    double per_char = 0, seconds = 0;
    size_t n = 0;
    void met(double t, size_t len) {
        if (len && t / (double)len > per_char) {
            per_char = t / (double)len;
            seconds = t;
            n = len;
        }
    }
};

Slowest& slowest() {
    static Slowest s;
    return s;
}

// What every input scans with and into, kept from one input to the next:
// under ASan an allocation and its free cost more than a short text's scan,
// and the engine's copy most of all.  A vector refilled here ends at its
// size for ASan too (fuzz.py builds with the container annotations), so
// that what an input left past it cannot hide a read past the end.
struct Scratch {
    std::vector<char32_t> pool;
    std::vector<uint32_t> text, idx, entries;
    std::vector<wg::Hit> hits, all, first;
    // The engine a text with new characters scans, and the kept engine it
    // is the clean copy of (by serial), or 0 while it holds an input's entries.
    std::unique_ptr<wg::Engine> copy;
    uint64_t copy_of = 0;
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tables();
    std::atexit([] {
        fuzz::kept<Built>().report("wordguard", "engines");
        std::fprintf(stderr, "wordguard: slowest scan %.1f us a character (%.4f s, %zu characters)\n",
                     slowest().per_char * 1e6, slowest().seconds, slowest().n);
    });
    return 0;
}

#ifdef FUZZ_LIBFUZZER
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
    std::vector<char32_t> pool;
    size_t closing = 0;
    const size_t head = case_bytes(data, size, pool, &closing);
    return fuzz::mutate_text(data, size, max_size, seed, head, closing, 0);
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Scratch& sc = scratch();
    std::vector<char32_t>& pool = sc.pool;
    pool.clear();
    const size_t head = case_bytes(data, size, pool);
    const Built& built = fuzz::kept<Built>().get(data, head, build);
    if (!built.engine) return 0;
    fuzz::Input in(data + head, size - head);
    std::vector<uint32_t>& text = sc.text;
    text.clear();
    while (!in.empty() && text.size() < 2048) text.push_back(next_char(in, pool, text.empty() ? 0 : text.back()));
    // A text with a character the engine has no entry for adds one: it scans
    // a copy, so that no input meets entries another one made.  The copy is
    // assigned over the last one, which makes it the kept engine's equal and
    // names it anew (the scan's memo of moves starts empty), and assigned
    // again once the input is done: what the input added is freed within it,
    // as libFuzzer's leak check wants (or it runs the input again), and the
    // next input of the same engine finds the copy clean.
    bool copied = false;
    if (std::any_of(text.begin(), text.end(), [&](uint32_t c) { return !built.engine->knows(c); })) {
        if (!sc.copy) sc.copy = std::make_unique<wg::Engine>(*built.engine);
        else if (sc.copy_of != built.engine->serial()) *sc.copy = *built.engine;
        sc.copy_of = 0;
        copied = true;
    }
    wg::Engine& e = copied ? *sc.copy : *built.engine;

    // The entry of each character, found through the 4-byte text for every width.
    std::vector<uint32_t>& idx = sc.idx;
    std::vector<uint32_t>& entries = sc.entries;
    e.index(text.data(), text.size(), entries);
    std::vector<wg::Hit>& hits = sc.hits;
    std::vector<wg::Hit>& all = sc.all;
    std::vector<wg::Hit>& first = sc.first;
    first.clear();
    bool have_first = false;
    auto same = [](const std::vector<wg::Hit>& a, const std::vector<wg::Hit>& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const wg::Hit& x, const wg::Hit& y) {
                   return x.start == y.start && x.end == y.end && x.word == y.word;
               });
    };
    fuzz::each_width(text, [&](const auto* s, size_t n) {
        const size_t width = sizeof *s;
        hits.clear();
        all.clear();
        e.index(s, n, idx);
        const double most = budget(n, e.options().max_skip);
        // Each scan timed and held to the budget.
        auto timed = [&](auto&& scan) {
            const double t0 = cpu_seconds();
            scan();
            const double t = cpu_seconds() - t0;
            slowest().met(t, n);
            if (t > most) fail("a scan took too long", built.c, text, width);
        };
        timed([&] { e.find(s, n, idx, hits); });
        // The unfiltered scan runs in the first (narrowest) width only: the
        // filtered scan of every other width must give that width's hits,
        // so each is held to it all the same, and the reference, which
        // costs most here, runs once an input.
        if (!have_first) {
            timed([&] { e.find_unfiltered(s, n, idx, all); });
            if (!same(hits, all)) fail("the filtered scan differs from the unfiltered one", built.c, text, width);
        } else if (!same(hits, first)) {
            fail("the hits differ between string widths", built.c, text, width);
        }
        // The same hits over the same characters read alike in every width.
        const bool read_back = !have_first;
        first = hits;
        have_first = true;
        for (size_t k = 0; k < hits.size(); k++) {
            const wg::Hit& h = hits[k];
            if (h.start >= h.end || h.end > n || (k > 0 && h.start < hits[k - 1].end))
                fail("hits out of order or overlapping", built.c, text, width, &h);
            if (h.word < 0 || (size_t)h.word >= built.entries || !e.reported(h.word))
                fail("a hit of an entry that is not a reported word", built.c, text, width, &h);
            if (read_back && !reads_as_word(e, entries, h))
                fail("a span does not read as its word", built.c, text, width, &h);
        }
    });
    if (copied) {
        *sc.copy = *built.engine;
        sc.copy_of = built.engine->serial();
    }
    return 0;
}
