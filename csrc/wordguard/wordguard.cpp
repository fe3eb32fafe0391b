// vorpix.wordguard: screens text for banned words written so that a plain
// substring match misses them (full-width or styled letters, case, noise
// characters between the letters, doubled letters).
//
// Text and words are compared character by character in a canonical form:
// NFKC of the character, then its case fold.  Both steps, and the Unicode
// category and East Asian width that decide which characters are noise,
// come from the interpreter's own `unicodedata` and `str.casefold`, asked
// once per code point and remembered by the guard; the scan itself calls no
// Python code.
//
// The scan is a breadth-first walk of a trie of the canonical words over
// the text (one thread per partial match, the earliest start kept when two
// threads reach the same state), so that noise and repeats, which let one
// text character be read in several ways, never make it worse than linear
// in the text times the number of live states.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vx.hpp"

namespace {

#define WORDGUARD_NAMES(X)                                                                                  \
    X(unicodedata) X(category) X(normalize) X(east_asian_width) X(casefold) X(strip) X(NFKC) X(words)       \
    X(ignore_case) X(fold_width) X(skip_chars) X(max_skip) X(collapse_repeats) X(_guard) X(Hit)             \
    X(PromptBanError) X(error_msg) X(data) X(banned_words)
VX_NAMES(Names, WORDGUARD_NAMES)

struct State : vx::StateBase<Names> {};

using vx::Ref;
using N = Names;
using Ctx = vx::Ctx<State>;

constexpr const char* kCapsule = "vorpix.wordguard.Guard";

// How the scan treats a character.
enum : uint8_t {
    kWord = 0,       // matched against the words only
    kInvisible = 1,  // format characters and combining marks: always passed over
    kVisible = 2,    // spaces, punctuation, symbols: passed over in context
};

struct Entry {
    uint8_t cls = kWord;
    bool letter = false;  // a letter or digit of a narrow script
    bool wide = false;    // its canonical form is East Asian wide (CJK)
    uint32_t canon = 0;   // id of its canonical form
    uint32_t aoff = 0;    // its canonical form in atoms, in Guard::pool_
    uint32_t alen = 0;    // 0: holds a code point no word uses
    int32_t start = -1;   // the node a match starting here reaches; -1: none starts here
    int32_t atom1 = 0;    // the only atom, when alen is 1
};

// What two ASCII characters in a row say about a match starting at the first.
enum : uint8_t {
    kPairNone = 0,        // none can start there
    kPairStarts = 1,      // one may
    kPairThroughGap = 2,  // one may only by passing over the second (Scan::gap_may_follow)
    kPairReads = 3,       // one may only by reading the second as a word's (Scan::run_may_match)
};

struct Options {
    bool ignore_case = true;
    bool fold_width = true;
    bool collapse = true;
    int max_skip = 2;
    bool custom_skip = false;
    std::unordered_set<uint32_t> skip;  // the caller's skip characters
};

// Everything a guard needs at scan time.  The cache of canonical forms grows
// as texts bring new code points; it holds no Python object.
struct Guard {
    Options opt;
    std::vector<Entry> entries;                            // 0..127: ASCII
    std::vector<uint32_t> bmp;                             // code point -> entry + 1, 0: unknown
    std::unordered_map<uint32_t, uint32_t> astral;         // code point -> entry
    std::vector<std::u32string> canon_text;                // by canonical id
    std::map<std::u32string, uint32_t> canon_id;
    std::unordered_map<uint32_t, int32_t> atom_of;         // canonical code point -> atom (1..)
    std::vector<int32_t> pool;                             // atoms of the entries
    bool atoms_ready = false;
    std::vector<std::u32string> words;  // as the caller wrote them, by word index
    // For two ASCII characters in a row: whether a match may start at the
    // first (worth_starting below, as a table: running text is mostly
    // ASCII pairs that end a start at once).  kPair* values.
    std::vector<uint8_t> ascii_pair;
    std::vector<int32_t> pair_node;  // for kPairReads: the node after the two
    // A coarser form of the pair table for 1-byte strs, which lets few
    // positions of running text through to the exact test (so that the
    // skip loop's one branch is seldom taken): for two characters a, b, a
    // row of 256 bits over the third character c, set where a match
    // starting at a may survive reading c.  Row 0: no start; row 1: always
    // tested (as is any pair not both ASCII); row 2: the pairs that go on only
    // through a gap (kPairThroughGap), which the character before a may
    // also allow (lone, canon8).  A bit is cleared only where the exact
    // test is sure to fail.
    std::vector<uint8_t> byte_row;                  // a << 7 | b -> row, for ASCII a and b
    std::vector<std::array<uint32_t, 8>> row_bits;  // by row
    uint8_t lone[256] = {};    // 0: a letter right after this one cannot stand alone, unless a repeat of it
    uint8_t canon8[256] = {};  // canonical id of each ASCII character, 255 for the rest

    // The trie of the canonical words, in atoms.
    std::vector<int32_t> root;      // by atom: child or -1
    std::vector<uint32_t> first;    // per node, into lab/dst (size nodes + 1)
    std::vector<int32_t> lab, dst;
    std::vector<int32_t> word_at;   // per node: index of the word ending there, or -1

    const Entry* lookup(uint32_t cp) const {
        // The ASCII entries are made first, in order, when the guard is built.
        if (cp < 128) return cp < entries.size() ? &entries[cp] : nullptr;
        if (cp < 0x10000) {
            if (bmp.empty() || bmp[cp] == 0) return nullptr;
            return &entries[bmp[cp] - 1];
        }
        auto it = astral.find(cp);
        return it == astral.end() ? nullptr : &entries[it->second];
    }
    uint32_t index_of(uint32_t cp) const {
        if (cp < 128) return cp;
        if (cp < 0x10000) return bmp[cp] - 1;
        return astral.find(cp)->second;
    }

    void set_atoms(Entry& e) {
        const std::u32string& t = canon_text[e.canon];
        e.aoff = (uint32_t)pool.size();
        e.alen = 0;
        for (char32_t ch : t) {
            auto it = atom_of.find((uint32_t)ch);
            if (it == atom_of.end()) {
                pool.resize(e.aoff);
                return;
            }
            pool.push_back(it->second);
        }
        e.alen = (uint32_t)t.size();
        e.atom1 = e.alen == 1 ? pool[e.aoff] : 0;
        e.start = e.cls == kInvisible ? -1 : walk(-1, e);
    }

    int32_t step(int32_t node, int32_t atom) const {
        if (node < 0) return root[(size_t)atom];
        for (uint32_t j = first[(size_t)node]; j < first[(size_t)node + 1]; j++)
            if (lab[j] == atom) return dst[j];
        return -1;
    }
    // The node after reading a whole character from `node` (-1: the root).
    int32_t walk(int32_t node, const Entry& e) const {
        if (e.alen == 1) return step(node, e.atom1);
        if (e.alen == 0) return -1;
        for (uint32_t k = 0; k < e.alen; k++) {
            node = step(node, pool[e.aoff + k]);
            if (node < 0) return -1;
        }
        return node;
    }

    // What e, where a word starts, followed by f says about a match
    // starting at e (a kPair* value); for kPairReads, `node` is where the
    // match stands after reading f.  The same rule serves the ASCII pair
    // table, made once, and any other pair, asked at scan time.
    uint8_t classify(const Entry& e, const Entry& f, int32_t& node) const {
        node = -1;
        if (word_at[(size_t)e.start] >= 0) return kPairStarts;
        node = walk(e.start, f);
        if (opt.collapse && f.canon == e.canon) {
            // Read as a repeat only: the match stays where e took it.
            if (f.cls != kWord || node >= 0) return kPairStarts;
            node = e.start;
            return kPairReads;
        }
        if (node >= 0) return f.cls == kWord ? kPairReads : kPairStarts;
        if (f.cls != kVisible) return f.cls == kInvisible ? kPairStarts : kPairNone;
        return e.letter && !e.wide ? kPairThroughGap : kPairStarts;
    }
};

struct Hit {
    size_t start, end;
    int32_t word;
};

// -- canonical forms, through the interpreter ---------------------------------

// str(obj) as UTF-32.
bool to_u32(PyObject* s, std::u32string& out) {
    if (!PyUnicode_Check(s)) {
        PyErr_SetString(PyExc_TypeError, "unicodedata returned a non-str");
        return false;
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    out.resize((size_t)n);
    for (Py_ssize_t i = 0; i < n; i++) out[(size_t)i] = (char32_t)PyUnicode_READ_CHAR(s, i);
    return true;
}

// Works out the entry of `cp` and records it, unless another call recorded
// it meanwhile (the interpreter may switch threads inside the calls below).
bool fill(Ctx& c, Guard& g, uint32_t cp) {
    Ref ud = c.global(N::unicodedata);
    if (!ud) return false;
    Ref ch = Ref::steal(PyUnicode_FromOrdinal((int)cp));
    if (!ch) return false;
    Ref cat = vx::call_method(ud.get(), c.n(N::category), ch.get());
    if (!cat) return false;
    if (!PyUnicode_Check(cat.get()) || PyUnicode_GET_LENGTH(cat.get()) != 2) {
        PyErr_SetString(PyExc_TypeError, "unicodedata.category returned no category");
        return false;
    }
    Py_UCS4 c0 = PyUnicode_READ_CHAR(cat.get(), 0), c1 = PyUnicode_READ_CHAR(cat.get(), 1);
    Ref form = Ref::borrow(ch.get());
    if (g.opt.fold_width) {
        form = vx::call_method(ud.get(), c.n(N::normalize), c.n(N::NFKC), ch.get());
        if (!form) return false;
    }
    if (g.opt.ignore_case) {
        form = vx::call_method(form.get(), c.n(N::casefold));
        if (!form) return false;
    }
    std::u32string text;
    if (!to_u32(form.get(), text)) return false;
    bool wide = false;
    if (!text.empty()) {
        Ref head = Ref::steal(PyUnicode_FromOrdinal((int)text[0]));
        if (!head) return false;
        Ref w = vx::call_method(ud.get(), c.n(N::east_asian_width), head.get());
        if (!w) return false;
        if (!PyUnicode_Check(w.get())) {
            PyErr_SetString(PyExc_TypeError, "unicodedata.east_asian_width returned a non-str");
            return false;
        }
        wide = PyUnicode_CompareWithASCIIString(w.get(), "W") == 0 ||
               PyUnicode_CompareWithASCIIString(w.get(), "F") == 0;
    }
    // Python code ran: the entry may be there now.
    if (g.lookup(cp)) return true;

    bool invisible = (c0 == 'C' && c1 == 'f') || (c0 == 'M' && (c1 == 'n' || c1 == 'e'));
    bool noise = invisible || c0 == 'Z' || (c0 == 'C' && c1 == 'c') || c0 == 'P' || c0 == 'S';
    bool skipped = g.opt.custom_skip ? g.opt.skip.count(cp) > 0 : noise;
    Entry e;
    e.cls = !skipped ? kWord : invisible ? kInvisible : kVisible;
    e.wide = wide;
    e.letter = !wide && (c0 == 'L' || c0 == 'N');
    auto [it, added] = g.canon_id.try_emplace(text, (uint32_t)g.canon_text.size());
    if (added) g.canon_text.push_back(text);
    e.canon = it->second;
    if (g.atoms_ready) g.set_atoms(e);
    uint32_t idx = (uint32_t)g.entries.size();
    g.entries.push_back(e);
    if (cp < 128) {
        // found by its index
    } else if (cp < 0x10000) {
        if (g.bmp.empty()) g.bmp.assign(0x10000, 0);
        g.bmp[cp] = idx + 1;
    } else {
        g.astral[cp] = idx;
    }
    return true;
}

// The entry of every character of `text`, made where missing; nothing for
// ASCII text, whose entries are always there.
bool fill_text(Ctx& c, Guard& g, PyObject* text, std::vector<uint32_t>& idx) {
    if (PyUnicode_MAX_CHAR_VALUE(text) < 128) return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    idx.resize((size_t)n);
    for (Py_ssize_t i = 0; i < n; i++) {
        uint32_t cp = PyUnicode_READ(kind, data, i);
        if (cp < 128) {
            idx[(size_t)i] = cp;
            continue;
        }
        if (!g.lookup(cp) && !fill(c, g, cp)) return false;
        idx[(size_t)i] = g.index_of(cp);
    }
    return true;
}

// -- the scan -----------------------------------------------------------------

// Filter: pass over the starts that cannot lead to a match (worth_starting).
// Without it every character a word starts with starts a thread, which
// gives the same hits more slowly; tests compare the two.
template <class T, bool Filter = true>
struct Scan {
    const Guard& g;
    const T* s;
    size_t n;
    std::vector<uint32_t> idx;  // entry of each character; empty for ASCII text

    const Entry& at(size_t j) const {
        uint32_t c = (uint32_t)s[j];
        return c < 128 ? g.entries[c] : g.entries[idx[j]];
    }

    // A letter written on its own: no letter of a narrow script next to it,
    // looking past invisible characters and (collapsing repeats) past copies
    // of itself.
    bool alone(size_t x) const {
        // Threads ask about the same few characters over and over.
        size_t slot = x & 1;
        if (memo_pos[slot] == x) return memo_val[slot];
        memo_pos[slot] = x;
        return memo_val[slot] = alone_uncached(x);
    }
    mutable size_t memo_pos[2] = {SIZE_MAX, SIZE_MAX};
    mutable bool memo_val[2] = {false, false};

    bool alone_uncached(size_t x) const {
        const Entry& e = at(x);
        auto same = [&](const Entry& o) { return o.cls == kInvisible || (g.opt.collapse && o.canon == e.canon); };
        size_t k = x;
        while (k > 0 && same(at(k - 1))) k--;
        if (k > 0 && at(k - 1).letter && at(k - 1).cls == kWord) return false;
        k = x + 1;
        while (k < n && same(at(k))) k++;
        if (k < n && at(k).letter && at(k).cls == kWord) return false;
        return true;
    }

    // Whether visible noise between the characters at p and q may be passed
    // over: between two CJK characters, beside a punctuation mark or symbol
    // that the word itself holds ("self - harm"), or between two letters
    // written one at a time.  Anything else would join separate words
    // ("an album").
    bool gap_ok(size_t p, size_t q) const {
        const Entry &a = at(p), &b = at(q);
        if (a.wide && b.wide) return true;
        if (a.wide || b.wide) return false;
        if (!a.letter || !b.letter) return true;
        return alone(p) && alone(q);
    }

    // Passed-over repeats are trusted when the text repeats more than one
    // character of the match, or one character at least three times:
    // a single doubled letter is common in clean words ("vacuum" is not
    // "cum"), doubling as an evasion doubles them all.
    struct Thread {
        int32_t node;
        uint32_t last;  // the last character read (matched or a repeat)
        int32_t gap;    // visible noise passed over since then
        uint32_t start;
        uint8_t extra;  // repeats passed over in the current run, up to 2
        uint8_t weak;   // finished runs with exactly one repeat passed over, up to 2
        uint8_t runs;   // finished runs with repeats passed over, up to 2
    };
    // Whether a match may end after thread t, with its current run.
    static bool trusted(uint8_t extra, uint8_t weak, uint8_t runs) {
        weak += extra == 1;
        runs += extra >= 1;
        return weak == 0 || runs >= 2;
    }
    static uint8_t up(uint8_t v, bool inc) { return v + (inc && v < 2); }

    // Whether a match may start at j: a word starts with the character,
    // and the characters after it do not already end every such match.
    bool worth_starting(size_t j) const {
        if constexpr (!Filter) return at(j).start >= 0;
        if (j + 1 < n && (uint32_t)s[j] < 128 && (uint32_t)s[j + 1] < 128) {
            const size_t pair = (size_t)s[j] * 128 + (size_t)s[j + 1];
            return pair_worth(j, g.ascii_pair[pair], g.pair_node[pair]);
        }
        const Entry& e = at(j);
        if (e.start < 0) return false;
        if (j + 1 == n) return g.word_at[(size_t)e.start] >= 0;
        int32_t node;
        const uint8_t v = g.classify(e, at(j + 1), node);
        return pair_worth(j, v, node);
    }

    bool pair_worth(size_t j, uint8_t v, int32_t node) const {
        switch (v) {
        case kPairStarts: return true;
        case kPairThroughGap: return gap_may_follow(j, j + 2, at(j).start);
        case kPairReads: return run_may_match(j + 1, node);
        default: return false;
        }
    }

    // A live match at `node`, whose last character read is the narrow letter
    // at p and which must pass over visible noise that no word reads there,
    // can go on only to a character q with gap_ok(p, q).  Unless the letter
    // at p stands alone, q must be a narrow non-letter (a letter standing
    // alone too, if it does) that the match reads; other noise is passed
    // over while max_skip allows.  `from` is the first character after the
    // first noise.  In running text this ends most such matches at once: the
    // last letter of nearly every word is followed by a space or a comma and
    // another word.
    bool gap_may_follow(size_t p, size_t from, int32_t node) const {
        if (g.opt.max_skip == 0) return false;
        const bool lone = alone(p);
        int gap = 1;
        for (size_t k = from; k < n; k++) {
            const Entry& q = at(k);
            if (q.cls == kInvisible) continue;
            // gap_ok(p, k), p being a narrow letter
            const bool joins = !q.wide && (!q.letter || (lone && alone(k)));
            if (joins && (g.walk(node, q) >= 0 || (g.opt.collapse && q.canon == at(p).canon))) return true;
            if (q.cls == kWord || ++gap > g.opt.max_skip) return false;
        }
        return false;
    }

    // A match with one way on: the character at p was just read, reaching
    // `node`, with nothing passed over since.  Follows it while the text
    // leaves it that one way: whether it can still reach a word.  Most
    // starts in running text end within a few characters ("he" in "the",
    // "por" in "important"), and here that costs a trie step a character
    // instead of a round of the scan.
    bool run_may_match(size_t p, int32_t node) const {
        for (;;) {
            if (g.word_at[(size_t)node] >= 0) return true;
            const size_t k = p + 1;
            if (k >= n) return false;
            const Entry& q = at(k);
            if (q.cls == kInvisible) return true;
            const Entry& f = at(p);
            const int32_t next = g.walk(node, q);
            if (g.opt.collapse && q.canon == f.canon) {
                // Read as a repeat only ("too", "been"): the match stays at
                // its node.  Anything more is left to the scan.
                if (q.cls != kWord || next >= 0) return true;
                p = k;
                continue;
            }
            if (q.cls != kWord) return next >= 0 || !f.letter || f.wide || gap_may_follow(p, k + 1, node);
            if (next < 0) return false;
            node = next;
            p = k;
        }
    }

    // The first j' >= j where worth_starting(j') holds, or n.  In 1-byte
    // text a coarse table (Guard::byte_row) passes over nearly every
    // position without the exact test.
    size_t next_start(size_t j) const {
        if constexpr (Filter && sizeof(T) == 1) {
            const uint8_t* row_of = g.byte_row.data();
            const std::array<uint32_t, 8>* bits = g.row_bits.data();
            for (; j + 2 < n; j++) {
                const uint32_t a = s[j], b = s[j + 1], c = s[j + 2];
                const uint32_t row = (a | b) < 128 ? row_of[a << 7 | b] : 1u;
                uint32_t take = (bits[row][c >> 5] >> (c & 31)) & 1u;
                if (row == 2) {
                    const uint32_t prev = j > 0 ? (uint32_t)s[j - 1] : 0u;
                    take |= g.lone[prev] | (g.canon8[prev] == g.canon8[a]);
                }
                if (take && worth_starting(j)) return j;
            }
        } else if constexpr (Filter) {
            // Wider strs: ASCII pairs on the pair table, passing over those
            // no match starts with before any call.
            for (; j + 1 < n; j++) {
                const uint32_t a = s[j], b = s[j + 1];
                if ((a | b) >= 128) {
                    if (worth_starting(j)) return j;
                    continue;
                }
                const size_t pair = a * 128 + b;
                const uint8_t v = g.ascii_pair[pair];
                if (v != kPairNone && pair_worth(j, v, g.pair_node[pair])) return j;
            }
        }
        for (; j < n; j++)
            if (worth_starting(j)) return j;
        return n;
    }

    void scan(std::vector<Hit>& hits) const {
        // Made on the first start: most texts never need them.
        std::vector<Thread> cur, next;
        auto add = [&](const Thread& t) {
            if (next.empty()) {
                next.push_back(t);
                return;
            }
            for (const Thread& o : next)
                if (o.node == t.node && o.last == t.last && o.gap == t.gap && o.extra == t.extra &&
                    o.weak == t.weak && o.runs == t.runs)
                    return;
            next.push_back(t);
        };
        size_t pos = 0;
        const int max_skip = g.opt.max_skip;
        const bool collapse = g.opt.collapse;
        while (pos < n) {
            cur.clear();
            bool found = false;
            size_t best_start = 0, best_end = 0;
            int32_t best_word = -1;
            auto record = [&](size_t st, size_t en, int32_t w) {
                if (!found || st < best_start || (st == best_start && (en > best_end || (en == best_end && w < best_word)))) {
                    found = true;
                    best_start = st;
                    best_end = en;
                    best_word = w;
                }
            };
            size_t j = pos;
            for (; j < n; j++) {
                // Nothing live: on to the next character a word starts
                // with, passing over starts that the character after them
                // already ends (most of them, in running text).  The start
                // found there is worth starting, so it is not asked again.
                const bool skipped = cur.empty();
                if (skipped) {
                    if (found) break;
                    j = next_start(j);
                    if (j == n) break;
                }
                const Entry& e = at(j);
                // Passed over by every live thread, and no match starts here.
                if (e.cls == kInvisible) continue;
                if (next.capacity() == 0) {
                    cur.reserve(16);
                    next.reserve(16);
                }
                next.clear();
                for (const Thread& t : cur) {
                    bool joins = t.gap == 0 || gap_ok(t.last, j);
                    if (joins) {
                        int32_t nd = g.walk(t.node, e);
                        if (nd >= 0) {
                            uint8_t weak = up(t.weak, t.extra == 1), runs = up(t.runs, t.extra >= 1);
                            add({nd, (uint32_t)j, 0, t.start, 0, weak, runs});
                            if (g.word_at[(size_t)nd] >= 0 && trusted(0, weak, runs))
                                record(t.start, j + 1, g.word_at[(size_t)nd]);
                        }
                        if (collapse && e.canon == at(t.last).canon) {
                            uint8_t extra = up(t.extra, true);
                            add({t.node, (uint32_t)j, 0, t.start, extra, t.weak, t.runs});
                            if (g.word_at[(size_t)t.node] >= 0 && trusted(extra, t.weak, t.runs))
                                record(t.start, j + 1, g.word_at[(size_t)t.node]);
                        }
                    }
                    if (e.cls == kVisible && t.gap < max_skip)
                        add({t.node, t.last, t.gap + 1, t.start, t.extra, t.weak, t.runs});
                }
                // A match never starts on a character passed over, and none
                // starts after the leftmost one found.
                if (!found && (skipped || worth_starting(j))) {
                    const int32_t nd = e.start;
                    add({nd, (uint32_t)j, 0, (uint32_t)j, 0, 0, 0});
                    if (g.word_at[(size_t)nd] >= 0) record(j, j + 1, g.word_at[(size_t)nd]);
                }
                if (found) {
                    next.erase(std::remove_if(next.begin(), next.end(),
                                              [&](const Thread& t) { return t.start > best_start; }),
                               next.end());
                }
                std::swap(cur, next);
                if (found && cur.empty()) break;
            }
            if (!found) return;
            hits.push_back({best_start, best_end, best_word});
            pos = best_end;
        }
    }
};

// The hits in `text`, found without running Python code.
template <bool Filter, class T>
void scan_chars(const Guard& g, const T* s, size_t n, std::vector<uint32_t>&& idx, std::vector<Hit>& hits) {
    Scan<T, Filter> sc{g, s, n, std::move(idx)};
    sc.scan(hits);
}

template <bool Filter = true>
void scan_text(const Guard& g, PyObject* text, std::vector<uint32_t>&& idx, std::vector<Hit>& hits) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        scan_chars<Filter>(g, PyUnicode_1BYTE_DATA(text), (size_t)n, std::move(idx), hits);
        break;
    case PyUnicode_2BYTE_KIND:
        scan_chars<Filter>(g, PyUnicode_2BYTE_DATA(text), (size_t)n, std::move(idx), hits);
        break;
    default:
        scan_chars<Filter>(g, PyUnicode_4BYTE_DATA(text), (size_t)n, std::move(idx), hits);
        break;
    }
}

// The coarse rows of Guard::byte_row.
void build_rows(Guard& g) {
    const Options& o = g.opt;
    std::array<uint32_t, 8> none{}, all{}, high{};
    all.fill(~0u);
    for (size_t w = 4; w < 8; w++) high[w] = ~0u;  // past ASCII: always let through
    g.row_bits = {none, all, high};
    for (uint32_t c = 0; c < 128; c++) {
        const Entry& q = g.entries[c];
        if (q.cls == kVisible || (!q.letter && !q.wide)) g.row_bits[2][c >> 5] |= 1u << (c & 31);
    }
    std::map<std::array<uint32_t, 8>, uint8_t> rows;
    g.byte_row.assign(128 * 128, 1);
    for (uint32_t a = 0; a < 128; a++) {
        for (uint32_t b = 0; b < 128; b++) {
            uint8_t& row = g.byte_row[a << 7 | b];
            switch (g.ascii_pair[a * 128 + b]) {
            case kPairNone: row = 0; continue;
            case kPairThroughGap: row = 2; continue;
            case kPairReads: break;
            default: continue;
            }
            const int32_t node = g.pair_node[a * 128 + b];
            if (g.word_at[(size_t)node] >= 0) continue;
            auto bits = high;
            const Entry& f = g.entries[b];
            for (uint32_t c = 0; c < 128; c++) {
                const Entry& q = g.entries[c];
                if (q.cls != kWord || (o.collapse && q.canon == f.canon) || g.walk(node, q) >= 0)
                    bits[c >> 5] |= 1u << (c & 31);
            }
            auto [it, added] = rows.try_emplace(bits, (uint8_t)1);
            if (added && g.row_bits.size() < 256) {
                it->second = (uint8_t)g.row_bits.size();
                g.row_bits.push_back(bits);
            }
            row = it->second;  // 1 once the rows run out: always tested
        }
    }
    for (uint32_t x = 0; x < 256; x++) {
        const bool ascii = x < 128;
        g.lone[x] = !(ascii && g.entries[x].letter && g.entries[x].cls == kWord);
        g.canon8[x] = ascii ? (uint8_t)g.entries[x].canon : 255;
    }
}

// -- building a guard ---------------------------------------------------------

void free_guard(PyObject* capsule) {
    delete static_cast<std::shared_ptr<Guard>*>(PyCapsule_GetPointer(capsule, kCapsule));
}

// The guard of an instance, shared so that it outlives a concurrent
// re-initialisation of the instance.
// Read with the generic look-up, which leaves the instance's attributes
// where they are: asking for the instance dict would build one, and the
// interpreter's clean-up of a built dict, when an allocation fails while the
// instance dies, drops whatever exception is on its way out.
std::shared_ptr<Guard> guard_of(Ctx& c, PyObject* self) {
    Ref found = Ref::steal(PyObject_GenericGetAttr(self, c.n(N::_guard)));
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    }
    if (!found || !PyCapsule_IsValid(found.get(), kCapsule)) {
        PyErr_SetString(PyExc_TypeError, "WordGuard instance is not initialised (call __init__ first)");
        return nullptr;
    }
    return *static_cast<std::shared_ptr<Guard>*>(PyCapsule_GetPointer(found.get(), kCapsule));
}

// Builds the guard and sets the instance's attributes.
bool setup(Ctx& c, PyObject* self, PyObject* words, PyObject* ignore_case, PyObject* fold_width,
           PyObject* skip_chars, PyObject* max_skip, PyObject* collapse_repeats) {
    auto g = std::make_shared<Guard>();
    Options& o = g->opt;
    int t;
    if ((t = vx::to_bool(ignore_case)) < 0) return false;
    o.ignore_case = t;
    if ((t = vx::to_bool(fold_width)) < 0) return false;
    o.fold_width = t;
    if (!vx::expect_exact_or_none(skip_chars, &PyUnicode_Type, "skip_chars")) return false;
    Ref ms = vx::to_int(max_skip, "max_skip");
    if (!ms) return false;
    if ((t = vx::to_bool(collapse_repeats)) < 0) return false;
    o.collapse = t;
    int overflow = 0;
    long skip_n = PyLong_AsLongAndOverflow(ms.get(), &overflow);
    if (skip_n == -1 && PyErr_Occurred()) return false;
    if (overflow < 0 || (overflow == 0 && skip_n < 0)) {
        PyErr_SetString(PyExc_ValueError, "max_skip must not be negative");
        return false;
    }
    o.max_skip = (overflow > 0 || skip_n > INT_MAX) ? INT_MAX : (int)skip_n;
    if (skip_chars != Py_None) {
        o.custom_skip = true;
        for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(skip_chars); i++)
            o.skip.insert(PyUnicode_READ_CHAR(skip_chars, i));
    }
    if (PyUnicode_Check(words) || PyBytes_Check(words) || PyByteArray_Check(words)) {
        PyErr_Format(PyExc_TypeError, "words must be an iterable of str, not %T", words);
        return false;
    }
    Ref it = Ref::steal(PyObject_GetIter(words));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "words must be an iterable of str, not %T", words);
        }
        return false;
    }
    for (uint32_t cp = 0; cp < 128; cp++)
        if (!fill(c, *g, cp)) return false;

    Ref kept = Ref::steal(PyList_New(0));
    if (!kept) return false;
    std::vector<std::u32string> canon;  // of the kept words
    std::map<std::u32string, size_t> seen;
    Py_ssize_t index = 0;
    while (Ref w = Ref::steal(PyIter_Next(it.get()))) {
        if (!PyUnicode_Check(w.get())) {
            PyErr_Format(PyExc_TypeError, "words must hold str only; item %zd is %T", index, w.get());
            return false;
        }
        index++;
        Ref stripped = vx::call_method(w.get(), c.n(N::strip));
        if (!stripped) return false;
        if (!PyUnicode_Check(stripped.get())) {
            PyErr_SetString(PyExc_TypeError, "str.strip() returned a non-str");
            return false;
        }
        std::u32string form;
        for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(stripped.get()); i++) {
            uint32_t cp = PyUnicode_READ_CHAR(stripped.get(), i);
            if (!g->lookup(cp) && !fill(c, *g, cp)) return false;
            const Entry* e = g->lookup(cp);
            // Always passed over in the text, so left out of the word.
            if (e->cls == kInvisible) continue;
            form += g->canon_text[e->canon];
        }
        if (form.empty() || seen.count(form)) continue;
        seen.emplace(form, canon.size());
        canon.push_back(form);
        // The word as the caller wrote it, but as a plain str.
        Ref plain = Ref::steal(PyUnicode_FromObject(stripped.get()));
        if (!plain || PyList_Append(kept.get(), plain.get()) < 0) return false;
        std::u32string as_written;
        if (!to_u32(plain.get(), as_written)) return false;
        g->words.push_back(std::move(as_written));
    }
    if (PyErr_Occurred()) return false;

    // Atoms: the code points the words use.
    int32_t natoms = 0;
    for (const auto& w : canon)
        for (char32_t ch : w)
            if (g->atom_of.try_emplace((uint32_t)ch, natoms + 1).second) natoms++;

    // The trie, nodes numbered as they are made; children kept sorted.
    std::vector<std::map<int32_t, int32_t>> kids(1);  // node 0 is the root
    std::vector<int32_t> ends(1, -1);
    for (size_t w = 0; w < canon.size(); w++) {
        int32_t node = 0;
        for (char32_t ch : canon[w]) {
            int32_t a = g->atom_of[(uint32_t)ch];
            auto f = kids[(size_t)node].find(a);
            if (f == kids[(size_t)node].end()) {
                int32_t nn = (int32_t)kids.size();
                kids[(size_t)node][a] = nn;
                kids.emplace_back();
                ends.push_back(-1);
                node = nn;
            } else {
                node = f->second;
            }
        }
        if (ends[(size_t)node] < 0) ends[(size_t)node] = (int32_t)w;
    }
    g->root.assign((size_t)natoms + 1, -1);
    for (auto& [a, child] : kids[0]) g->root[(size_t)a] = child;
    g->first.assign(kids.size() + 1, 0);
    for (size_t k = 0; k < kids.size(); k++) {
        g->first[k + 1] = g->first[k] + (uint32_t)kids[k].size();
        for (auto& [a, child] : kids[k]) {
            g->lab.push_back(a);
            g->dst.push_back(child);
        }
    }
    g->word_at = std::move(ends);
    // With the trie in place, every entry made so far learns its atoms.
    g->atoms_ready = true;
    for (Entry& e : g->entries) g->set_atoms(e);
    g->ascii_pair.assign(128 * 128, kPairNone);
    g->pair_node.assign(128 * 128, -1);
    for (uint32_t x = 0; x < 128; x++) {
        const Entry& e = g->entries[x];
        if (e.start < 0) continue;
        for (uint32_t y = 0; y < 128; y++)
            g->ascii_pair[x * 128 + y] = g->classify(e, g->entries[y], g->pair_node[x * 128 + y]);
    }
    build_rows(*g);

    auto* holder = new std::shared_ptr<Guard>(std::move(g));
    Ref capsule = Ref::steal(PyCapsule_New(holder, kCapsule, free_guard));
    if (!capsule) {
        delete holder;
        return false;
    }
    Ref skip_attr = Ref::borrow(skip_chars);
    if (skip_chars != Py_None) skip_attr = Ref::steal(PyUnicode_FromObject(skip_chars));
    if (!skip_attr) return false;
    return c.set_attr(self, N::words, kept.get()) &&
           c.set_attr(self, N::ignore_case, o.ignore_case ? Py_True : Py_False) &&
           c.set_attr(self, N::fold_width, o.fold_width ? Py_True : Py_False) &&
           c.set_attr(self, N::skip_chars, skip_attr.get()) && c.set_attr(self, N::max_skip, ms.get()) &&
           c.set_attr(self, N::collapse_repeats, o.collapse ? Py_True : Py_False) &&
           c.set_attr(self, N::_guard, capsule.get());
}

// -- methods ------------------------------------------------------------------

constexpr vx::Param init_params[] = {{"self"},
                                     {"words", "Iterable[str]"},
                                     {"ignore_case", "bool", true},
                                     {"fold_width", "bool", true},
                                     {"skip_chars", "Optional[str]", vx::None},
                                     {"max_skip", "int", 2},
                                     {"collapse_repeats", "bool", true}};

PyObject* init(Ctx::Args<init_params> c) {
    if (!setup(c, c.arg<"self">(), c.arg<"words">(), c.arg<"ignore_case">(), c.arg<"fold_width">(),
               c.arg<"skip_chars">(), c.arg<"max_skip">(), c.arg<"collapse_repeats">()))
        return nullptr;
    Py_RETURN_NONE;
}

constexpr vx::Param from_checker_params[] = {{"cls"}, {"checker", "object"}};

PyObject* from_checker(Ctx::Args<from_checker_params> c) {
    Ref words = c.attr(c.arg<"checker">(), N::banned_words);
    if (!words) return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(1, words.get()));
    if (!args) return nullptr;
    return PyObject_Call(c.arg<"cls">(), args.get(), c.kwargs);
}

// The hits of `text` by the instance's guard; false with an error set.
template <bool Filter = true>
std::shared_ptr<Guard> hits_of(Ctx& c, PyObject* self, PyObject* text, std::vector<Hit>& hits) {
    std::shared_ptr<Guard> g = guard_of(c, self);
    if (!g) return nullptr;
    std::vector<uint32_t> idx;
    if (!fill_text(c, *g, text, idx)) return nullptr;
    scan_text<Filter>(*g, text, std::move(idx), hits);
    return g;
}

Ref word_at(const Guard& g, int32_t w) {
    const std::u32string& t = g.words[(size_t)w];
    return Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.data(), (Py_ssize_t)t.size()));
}

constexpr vx::Param text_params[] = {{"self"}, {"text", "str"}};

template <bool Filter>
PyObject* find_hits(Ctx::Args<text_params> c) {
    PyObject* text = c.arg<"text">();
    if (!vx::expect_str(text, "text")) return nullptr;
    std::vector<Hit> hits;
    std::shared_ptr<Guard> g = hits_of<Filter>(c, c.arg<"self">(), text, hits);
    if (!g) return nullptr;
    Ref hit_cls = c.global(N::Hit);
    Ref out = Ref::steal(PyList_New(0));
    if (!hit_cls || !out) return nullptr;
    for (const Hit& h : hits) {
        Ref w = word_at(*g, h.word);
        Ref s = vx::integer((long long)h.start), e = vx::integer((long long)h.end);
        if (!w || !s || !e) return nullptr;
        Ref hit = vx::call(hit_cls.get(), w.get(), s.get(), e.get());
        if (!hit || PyList_Append(out.get(), hit.get()) < 0) return nullptr;
    }
    return out.release();
}

PyObject* find(Ctx::Args<text_params> c) { return find_hits<true>(c); }
PyObject* find_unfiltered(Ctx::Args<text_params> c) { return find_hits<false>(c); }

PyObject* check(Ctx::Args<text_params> c) {
    PyObject* text = c.arg<"text">();
    if (!vx::expect_str(text, "text")) return nullptr;
    std::vector<Hit> hits;
    std::shared_ptr<Guard> g = hits_of(c, c.arg<"self">(), text, hits);
    if (!g) return nullptr;
    if (hits.empty()) return Py_NewRef(text);
    Ref found = Ref::steal(PyList_New(0));
    if (!found) return nullptr;
    std::vector<int32_t> named;
    for (const Hit& h : hits) {
        if (std::find(named.begin(), named.end(), h.word) != named.end()) continue;
        named.push_back(h.word);
        Ref w = word_at(*g, h.word);
        if (!w || PyList_Append(found.get(), w.get()) < 0) return nullptr;
    }
    Ref comma = vx::str(",");
    if (!comma) return nullptr;
    Ref joined = Ref::steal(PyUnicode_Join(comma.get(), found.get()));
    if (!joined) return nullptr;
    Ref msg = vx::prefixed("违禁词: ", joined.get());
    if (!msg) return nullptr;
    Ref error_cls = c.global(N::PromptBanError);
    if (!error_cls) return nullptr;
    Ref kwnames = Ref::steal(PyTuple_Pack(2, c.n(N::error_msg), c.n(N::data)));
    if (!kwnames) return nullptr;
    PyObject* argv[] = {msg.get(), found.get()};
    vx::raise_object(vx::call_kw(error_cls.get(), argv, 0, kwnames.get()));
    return nullptr;
}

// A guard travels as its attributes (its words and options, and whatever a
// caller added) and is built again on arrival; its native part stays behind.
constexpr vx::Param self_params[] = {{"self"}};

PyObject* get_state(Ctx::Args<self_params> c) {
    Ref dict = Ref::steal(PyObject_GenericGetDict(c.arg<"self">(), nullptr));
    if (!dict) return nullptr;
    Ref state = Ref::steal(PyDict_Copy(dict.get()));
    if (!state) return nullptr;
    // The key keeps its place, so the attributes come back in their order.
    int has = PyDict_Contains(state.get(), c.n(N::_guard));
    if (has < 0 || (has && PyDict_SetItem(state.get(), c.n(N::_guard), Py_None) < 0)) return nullptr;
    return state.release();
}

// copy.copy: a new instance sharing the attribute values, the native guard
// included, as a plain instance is copied.
PyObject* copy_guard(Ctx::Args<self_params> c) {
    PyObject* self = c.arg<"self">();
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
    Ref copy = Ref::steal(PyObject_CallMethod(cls, "__new__", "O", cls));
    if (!copy) return nullptr;
    Ref from = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    Ref to = from ? Ref::steal(PyObject_GenericGetDict(copy.get(), nullptr)) : Ref();
    if (!to || PyDict_Update(to.get(), from.get()) < 0) return nullptr;
    return copy.release();
}

constexpr vx::Param state_params[] = {{"self"}, {"state"}};

PyObject* set_state(Ctx::Args<state_params> c) {
    PyObject* self = c.arg<"self">();
    PyObject* state = c.arg<"state">();
    if (!PyDict_Check(state)) {
        PyErr_SetString(PyExc_TypeError, "state is not a dictionary");
        return nullptr;
    }
    constexpr int names[] = {N::words, N::ignore_case, N::fold_width, N::skip_chars, N::max_skip, N::collapse_repeats};
    Ref hold[6];
    for (int k = 0; k < 6; k++) {
        PyObject* got = nullptr;
        if (PyDict_GetItemRef(state, c.n(names[k]), &got) < 0) return nullptr;
        if (!got) {
            PyErr_Format(PyExc_KeyError, "state lacks %R", c.n(names[k]));
            return nullptr;
        }
        hold[k] = Ref::steal(got);
    }
    Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict) return nullptr;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(state, &pos, &key, &value)) {
        // A native guard never travels; the one built below takes its place.
        bool guard_key = PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "_guard") == 0;
        if (PyDict_SetItem(dict.get(), key, guard_key ? Py_None : value) < 0) return nullptr;
    }
    if (!setup(c, self, hold[0].get(), hold[1].get(), hold[2].get(), hold[3].get(), hold[4].get(), hold[5].get()))
        return nullptr;
    Py_RETURN_NONE;
}

// -- declarations -----------------------------------------------------------------

const vx::FuncDef init_def{
    .name = "__init__", .body = vx::body<init>,
    .doc = "\n        建立筛查器。\n\n"
           "        :param words: 违禁词，任意 str 的可迭代对象；去掉首尾空白，丢弃空词，\n"
           "            规范形式相同的词只保留第一个\n"
           "        :param ignore_case: 是否忽略大小写（规范形式再做 casefold），默认 True\n"
           "        :param fold_width: 是否做 NFKC 兼容归一（全角、带圈、花体字母与数字、连字），默认 True\n"
           "        :param skip_chars: 可跳过的字符；None 为默认集合（按 Unicode 类别：\n"
           "            Cf、Mn、Me 为不可见字符，Z*、Cc、P*、S* 为可见分隔符），\n"
           "            给出 str 时只跳过其中的字符，类别规则同样适用\n"
           "        :param max_skip: 词内两个字符之间最多跳过的连续可见分隔符个数，默认 2；\n"
           "            不可见字符不计数，总是跳过\n"
           "        :param collapse_repeats: 是否跳过与前一个字符相同的重复字符，默认 True\n\n"
           "        参数按 ignore_case、fold_width、skip_chars、max_skip、collapse_repeats、words 的顺序检查。\n"
           "        ",
    .keyword_only = 5};
const vx::FuncDef from_checker_def{
    .name = "from_checker", .body = vx::body<from_checker>,
    .doc = "\n        以 PromptBanChecker 的 banned_words 建立筛查器，其余参数同构造函数。\n        ",
    .returns = "WordGuard", .kind = vx::Kind::Class, .var_kwargs = "options"};
const vx::FuncDef find_def{
    .name = "find", .body = vx::body<find>,
    .doc = "\n        查找文本中的违禁词。\n\n"
           "        :param text: 待检测文本\n"
           "        :return: Hit(word, start, end) 列表，按文本顺序、互不重叠、最左最长；\n"
           "            text[start:end] 是原文中写出该词的一段（含其中被跳过的字符）\n"
           "        ",
    .returns = "List[Hit]"};
const vx::FuncDef find_unfiltered_def{
    .name = "_find_unfiltered", .body = vx::body<find_unfiltered>,
    .doc = "\n        find() 不预先排除不可能命中的起点：结果相同，较慢（供测试比对）。\n        ",
    .returns = "List[Hit]"};
const vx::FuncDef check_def{
    .name = "check", .body = vx::body<check>,
    .doc = "\n        校验文本，存在违禁词则抛出 PromptBanError\n\n"
           "        :param text: 待检测文本\n"
           "        :return: 校验通过时返回原文本\n"
           "        :raises PromptBanError: error_msg 为 \"违禁词: \" 加逗号连接的命中词，data 为命中词列表\n"
           "        ",
    .returns = "str"};
const vx::FuncDef getstate_def{
    .name = "__getstate__", .body = vx::body<get_state>,
    .doc = "供 pickle 与 copy 使用的状态：违禁词与各选项；匹配结构在恢复时重建。"};
const vx::FuncDef copy_def{
    .name = "__copy__", .body = vx::body<copy_guard>,
    .doc = "浅拷贝：新实例与原实例共用各属性值（包括匹配结构）。"};
const vx::FuncDef setstate_def{
    .name = "__setstate__", .body = vx::body<set_state>,
    .doc = "由 __getstate__ 的结果重建筛查器。", .returns = "None"};

constexpr const char* class_doc =
    "\n    识别常见变形写法的违禁词筛查器\n\n"
    "    文本与违禁词逐字符比较规范形式：字符的 NFKC 形式（fold_width），再 casefold（ignore_case）。\n"
    "    匹配规则：\n"
    "    - 不可见字符（格式字符 Cf、组合符号 Mn/Me）在词内总是跳过，不计入 max_skip；\n"
    "    - 可见分隔符（空白 Z*/Cc、标点 P*、符号 S*）在词内最多连续跳过 max_skip 个，且只在两侧\n"
    "      都是 CJK 宽字符（如 \"血 腥\"），或两侧都是单独书写的字母或数字时（如 \"n u d e\"、\n"
    "      \"f.u.c.k\"）才跳过，因此 \"an album\" 不会命中 anal；单独书写指前后（越过不可见字符\n"
    "      与相同字符）都不是窄字母或数字；\n"
    "    - collapse_repeats 时，与前一个读入字符规范形式相同的字符可以跳过，词本身需要的\n"
    "      重复仍须出现（ass 命中 ass 与 aasss，不命中 as）；跳过的重复只在一处命中里有两个以上\n"
    "      字符重复、或同一字符至少重复三次时才算数（nnuuddee、nuuude 命中 nude，nuude 与\n"
    "      vacuum 中的 cum 不算）；\n"
    "    - 匹配不以被跳过的字符开始或结束；多个词在同一位置命中时取最长，等长取先列出的词。\n"
    "    ";

constexpr const char* hit_doc = "一处命中：违禁词 word，原文位置 text[start:end]。";

int exec_module(PyObject* m, State& s) {
    if (vx::bind_import(m, "unicodedata", "unicodedata") < 0) return -1;
    if (vx::bind_from(m, "typing", {"Iterable", "List", "NamedTuple", "Optional"}) < 0) return -1;
    if (vx::bind_from(m, "faultdefs", {"PromptBanError"}) < 0) return -1;
    {
        Ref collections = Ref::steal(PyImport_ImportModule("collections"));
        if (!collections) return -1;
        Ref nt = vx::getattr(collections.get(), "namedtuple");
        Ref name = vx::str("Hit");
        Ref fields = Ref::steal(Py_BuildValue("(sss)", "word", "start", "end"));
        if (!nt || !name || !fields) return -1;
        Ref kw = Ref::steal(Py_BuildValue("{sO}", "module", s.module_name));
        Ref args = Ref::steal(PyTuple_Pack(2, name.get(), fields.get()));
        if (!kw || !args) return -1;
        Ref hit = Ref::steal(PyObject_Call(nt.get(), args.get(), kw.get()));
        if (!hit) return -1;
        Ref doc = vx::str(hit_doc);
        if (!doc || PyObject_SetAttrString(hit.get(), "__doc__", doc.get()) < 0) return -1;
        if (PyModule_AddObjectRef(m, "Hit", hit.get()) < 0) return -1;
    }
    vx::ClassBuilder b(s, "WordGuard", class_doc);
    b.method(init_def)
        .method(from_checker_def)
        .method(find_def)
        .method(find_unfiltered_def)
        .method(check_def)
        .method(getstate_def)
        .method(setstate_def)
        .method(copy_def);
    return vx::add_class(m, b, "WordGuard");
}

}  // namespace

VX_MODULE(wordguard, State, exec_module, "识别变形写法的违禁词筛查。")
