// WordGuard's matching engine: standard types in, spans out, no interpreter.
//
//   wg::Options o;                       // folds, skips, edges (below)
//   wg::Engine e(o);
//   e.add_word(U"nude");                 // in the caller's order; false: merged or empty
//   e.add_allowed(U"路口");
//   e.finish();                          // builds the trie; no more words after this
//   std::vector<uint32_t> idx;
//   e.index(text, n, idx);               // entries for the text's code points (may grow the cache)
//   std::vector<wg::Hit> hits;
//   e.find(text, n, idx, hits);          // const: leftmost-longest, non-overlapping
//   e.find_unfiltered(text, n, idx, hits);  // every start tried, every thread kept: the same hits, slower
//
// Text is a run of 1-, 2- or 4-byte code units (uint8_t, uint16_t, char32_t
// or uint32_t), as the interpreter stores a str; lone surrogates are
// characters like any other.
//
// Each character is read in its canonical form, made from the tables of
// ucd.hpp: its tag character's ASCII (fold_tags), the letter a styled letter
// stands for (fold_styled), NFKC (fold_width), case fold (ignore_case) and the
// simplified form of a Chinese character (fold_chinese).  A character may also
// be read another way, where its run allows it (a run is a stretch between
// whitespace): as the Latin letter it looks like (fold_lookalike) in a run
// that holds a Latin letter or only letters with such look-alikes, a Latin
// letter as the Cyrillic letter it looks like (fold_lookalike too) in a run
// that holds a Cyrillic letter, and as the letters a digit or sign stands
// for (fold_leet) in a run that holds a letter.  Words are folded the same
// way (look-alikes included, leetspeak not: a word is read as written).
//
// Invariants the code relies on:
// - The entries for a text's code points are made by index() before a scan,
//   and nothing changes the engine during a scan: Scan keeps references into
//   `entries_`, which index() may reallocate.  The binding calls index() and
//   find() back to back with the interpreter's lock held.
// - A thread's last read character is fixed by the position and the thread's
//   gap (the characters passed over since are the last `gap` visible ones), so
//   two threads that agree on node, gap, repeats, last reading and left edge
//   have the same future; the one that started first is kept (leftmost wins).
//   At most (trie nodes) x (max_skip + 1) x 3 x (readings) x 2 threads live at
//   once, whatever the text.
// - Passed-over repeats count as 0, 1 or "2 or more": a match is trusted
//   unless exactly one repeat was passed over (a single doubled letter is
//   ordinary spelling: "vacuum" does not hold "cum").
// - The filtered scan's step over a character depends on the threads (their
//   starts only through their order) and on what the text says there: the
//   character's entry, its run's flags, whether a match may start there and
//   its left edge, and for each gap whether it may be passed over.  The
//   memo of moves (scan.hpp) keys a step by exactly these; a step where a
//   match may end is always made by the plain step.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ucd.hpp"

namespace wg {

enum class Edges : uint8_t {
    Word,  // a word of a space-separated script matches only as a whole word
    None,  // every word matches anywhere
};

struct Options {
    bool ignore_case = true;
    bool fold_width = true;
    bool collapse = true;         // repeats of the character read before may be passed over
    int max_skip = 2;             // visible noise characters passed over in a row
    bool custom_skip = false;     // skip holds the noise characters; otherwise Unicode categories decide
    std::vector<char32_t> skip;   // sorted
    Edges edges = Edges::Word;
    bool fold_chinese = false;
    bool fold_lookalike = true;
    bool fold_styled = true;
    bool fold_leet = true;
    bool fold_tags = true;
};

struct Hit {
    size_t start, end;  // text[start:end], noise inside included
    int32_t word;       // index into the words added (allowed entries are never reported)
};

// How the scan treats a character.
enum : uint8_t {
    kWord = 0,       // matched against the words only
    kInvisible = 1,  // format characters and combining marks: always passed over
    kVisible = 2,    // spaces, punctuation, symbols: passed over in context
};

// What the start filter knows of a character from one byte (gate_table()):
// whether some reading starts a word (without the Cyrillic readings, and
// with them), whether one that needs no left edge does, and whether it is a
// letter or digit of a narrow script.  A match may start at a character
// only if it starts one that needs no left edge or the character before
// is no such letter (or a mark, which the left edge looks past).
enum : uint8_t {
    kGateStarts = 1,
    kGateStartsBound = 2,
    kGateLetter = 4,
    kGateMayStart = 8,
    kGateMayBound = 16,
};

// What a run of text (a stretch between whitespace) asks of a character,
// one byte a code point (Engine::run_table()).
enum : uint8_t {
    kRunSpace = 1,
    kRunAlpha = 2,
    kRunLatin = 4,
    kRunLookOk = 8,
    kRunCyrillic = 16,
    kRunKnown = 32,  // index() has made its entry
};

// Kinds of the readings of a character other than its canonical form.
enum : uint8_t { kAltLeet = 1, kAltLookalike = 2, kAltCyrillic = 4 };

// One way of reading a character: a canonical string, as atoms.
struct Reading {
    uint32_t canon = 0;  // id of the string read
    uint32_t aoff = 0;   // its atoms, in Engine::pool_
    uint32_t alen = 0;   // 0: it holds a code point no word uses
    int32_t start = -1;  // the node a match starting with it reaches; -1: none
    uint8_t kind = 0;    // 0: the canonical form; else kAlt*
};

// What the scan knows of a code point.
struct Entry {
    uint8_t cls = kWord;
    bool letter = false;     // a letter or digit of a narrow script (decides edges and gaps)
    bool wide = false;       // its canonical form is East Asian wide (CJK)
    bool space = false;      // whitespace (Z*, Cc): bounds a run
    bool mark = false;       // a format character or combining mark: edges look past it
    bool alpha = false;      // a letter (L*): makes a run one that leetspeak may be read in
    bool latin = false;      // a Latin letter
    bool look_ok = false;    // a letter that is Latin or looks like a Latin one
    uint8_t alt_kinds = 0;   // kAlt* bits of its other readings
    bool cyrillic = false;   // a Cyrillic letter
    bool may_start = false;  // starts or cyr_starts: one test where most characters start nothing
    bool cyr_starts = false;  // some Cyrillic reading (below) starts a word
    Reading main;            // the canonical form
    uint32_t alt_off = 0;    // other readings, in Engine::alts_
    uint16_t alt_n = 0;
    // Readings of a Latin letter as the Cyrillic letters it looks like, in
    // alts_ right after the others.  Kept out of alt_n and starts: they
    // count only in a run that holds a Cyrillic letter, which text of one
    // byte a character never holds, so the ASCII tables built from alt_n
    // and starts stay whole for it; the scan asks for them by the run.
    uint8_t cyr_n = 0;
    bool cyr_starts_bound = false;  // one starts a word that needs no left edge
    bool starts = false;     // some reading starts a word
    bool starts_bound = false;  // some reading starts a word that needs no left edge
    bool multi = false;      // its canonical form is several characters a word holds (ß: ss)
};
// Kept small: the scan reads an entry a character.
static_assert(sizeof(Entry) <= 44);

class Engine {
public:
    explicit Engine(Options o) : opt_(std::move(o)) {}

    const Options& options() const { return opt_; }

    // The canonical form of one code point (what the words and text are compared by).
    std::u32string canonical(char32_t cp) const {
        char32_t c = cp;
        if (opt_.fold_tags) {
            if (char32_t t = ucd::tag(c)) c = t;
        }
        if (opt_.fold_styled) {
            if (char32_t t = ucd::styled(c)) c = t;
        }
        std::u32string s(1, c);
        if (opt_.fold_width) {
            std::u32string_view v = ucd::nfkc(c);
            if (!v.empty()) s.assign(v);
        }
        if (opt_.ignore_case) {
            std::u32string t;
            for (char32_t x : s) {
                std::u32string_view v = ucd::casefold(x);
                if (v.empty()) t.push_back(x);
                else t.append(v);
            }
            s.swap(t);
        }
        if (opt_.fold_chinese)
            for (char32_t& x : s)
                if (char32_t t = ucd::han_simplified(x)) x = t;
        return s;
    }

    // The Latin letter or digit a character looks like, or 0.  Asked of the
    // character as written: the glyph is what looks alike (Greek Ν looks
    // like N, its lower case ν like v).
    char32_t lookalike_of(char32_t cp) const {
        if (!opt_.fold_lookalike) return 0;
        char32_t l = ucd::lookalike(cp);
        if (!l || !opt_.ignore_case) return l;
        std::u32string_view v = ucd::casefold(l);
        return v.size() == 1 ? v[0] : l;
    }

    // Adds a word (as the caller wrote it, stripped); false when its
    // canonical form is empty or that of a word added before.
    bool add_word(const std::u32string& w) { return add_entry(w, false); }
    // Adds an allowed entry: matched like a word, never reported; a hit
    // inside the stretch it takes is not made.
    bool add_allowed(const std::u32string& w) { return add_entry(w, true); }

    size_t word_count() const { return nwords_; }

    // Names this engine once finished: the scan's memo of moves (scan.hpp)
    // is kept per thread for one engine at a time.  A copy is named anew, as
    // the copies make their own entries (and ids of canonical strings) for
    // the texts they meet.
    uint64_t serial() const { return serial_.v; }

    void finish();

    // Entries for every code point of the text that has none yet; `idx`
    // gets the entry of each character (left empty for ASCII-only text).
    template <class T>
    void index(const T* s, size_t n, std::vector<uint32_t>& idx);

    template <class T>
    void find(const T* s, size_t n, const std::vector<uint32_t>& idx, std::vector<Hit>& hits) const;
    template <class T>
    void find_unfiltered(const T* s, size_t n, const std::vector<uint32_t>& idx, std::vector<Hit>& hits) const;

    // -- what the scan reads (public for the scan and the tests) ---------------
    // Whether index() has made the entry of `cp` (finish() makes those of
    // the blocks below).
    bool knows(uint32_t cp) const { return lookup(cp) != nullptr; }
    const Entry& entry(uint32_t i) const { return entries_[i]; }
    const Reading* alts(const Entry& e) const { return alts_.data() + e.alt_off; }
    int32_t word_at(int32_t node) const { return nodes_[(size_t)node].word; }
    bool reported(int32_t w) const { return w >= 0 && !allowed_[(size_t)w]; }
    bool spaced(int32_t w) const { return spaced_[(size_t)w]; }
    bool unspaced_below(int32_t node) const { return unspaced_below_[(size_t)node]; }
    // Runs of one character through the trie (see finish()): the last node
    // of a node's run, its place along it, how many steps before it were not
    // a node's only way on, and how many could not stand in upwards; and
    // whether a trusted thread at the node can stand in for one further on.
    int32_t chain_top(int32_t node) const { return chain_top_[(size_t)node]; }
    uint32_t chain_pos(int32_t node) const { return chain_pos_[(size_t)node]; }
    uint32_t chain_branch(int32_t node) const { return chain_branch_[(size_t)node]; }
    uint32_t chain_up_break(int32_t node) const { return chain_up_break_[(size_t)node]; }
    bool lag_all(int32_t node) const { return lag_all_[(size_t)node]; }
    uint32_t in_canon(int32_t node) const { return in_canon_[(size_t)node]; }
    // Most readings are one atom: that step is made in place, the rest by a call.
    [[gnu::always_inline]] int32_t walk(int32_t node, const Reading& r) const {
        if (r.alen == 1) return step(node, pool_[r.aoff]);
        return walk_long(node, r);
    }
    [[gnu::noinline]] int32_t walk_long(int32_t node, const Reading& r) const {
        if (r.alen == 0) return -1;
        for (uint32_t k = 0; k < r.alen; k++) {
            node = step(node, pool_[r.aoff + k]);
            if (node < 0) return -1;
        }
        return node;
    }
    uint8_t pair(uint32_t a, uint32_t b) const { return ascii_pair_[a * 128 + b]; }
    // The entry of a BMP code point that index() has seen.
    const Entry& bmp_entry(uint32_t cp) const { return entries_[bmp_[cp] - 1]; }
    // The kGate* flags of every BMP code point that index() has seen (0 for
    // the others), one byte each: the start filter's first look at a
    // character, with no entry read.
    const uint8_t* gate_table() const { return gate_.data(); }
    // Whether some byte (code point below 256) starts a word that needs no
    // left edge (kGateStartsBound): then a match may start right after a letter.
    bool byte_starts_bound() const { return byte_starts_bound_; }
    static uint8_t gate_of(const Entry& e) {
        return (uint8_t)(e.starts * kGateStarts | e.starts_bound * kGateStartsBound | e.letter * kGateLetter |
                         e.may_start * kGateMayStart | (e.starts_bound || e.cyr_starts_bound) * kGateMayBound);
    }
    // classify() of two letters of the Russian alphabet's block (U+0400 to
    // U+045F, from 0), neither read another way: Russian text asks it at
    // nearly every word.
    static constexpr uint32_t kCyrBase = 0x400, kCyrSize = 0x60;
    // Blocks whose entries finish() makes, [from, to): Latin-1 and Latin
    // Extended-A and -B, Cyrillic and its supplement, general punctuation.
    static constexpr std::pair<uint32_t, uint32_t> kMadeBlocks[] = {{0, 0x250}, {0x400, 0x530}, {0x2000, 0x2070}};
    static_assert(kCyrBase >= 0x400 && kCyrBase + kCyrSize <= 0x530, "cyr_pair() reads entries finish() made");
    // For two letters of that block (from 0), what their readings other than
    // the canonical ones can do, whatever the run lets count: kCyrDead, no
    // reading of either starts a word with them; kCyrPlain, only the two
    // canonical forms may.  Most letters of Russian text have look-alike
    // readings, which count only if the run allows: with either answer
    // the run is not looked at.
    enum : uint8_t { kCyrLive = 0, kCyrDead = 1, kCyrPlain = 2 };
    uint8_t cyr_alts(uint32_t a, uint32_t b) const { return cyr_alts_[a * kCyrSize + b]; }
    // For two letters of the block read as written into a word's first two
    // (kPairReads), and a third c of the block: whether c, in any of its
    // readings, ends every such match at once (third_ends() for Russian).
    bool cyr_third_ends(uint32_t a, uint32_t b, uint32_t c) const {
        return cyr_third_[cyr_third_row_[a * kCyrSize + b]][c >> 6] >> (c & 63) & 1;
    }
    // For a letter c of the block (from 0) right after a match that stands
    // at `node`, having read the character before in its canonical form:
    // whether c, in any of its readings, ends the match (no word reads it
    // next, and it repeats nothing read).  Further into a Russian word,
    // one load instead of a step for each reading.
    bool cyr_next_ends(int32_t node, uint32_t c) const {
        return cyr_next_dead_[(size_t)node][c >> 6] >> (c & 63) & 1;
    }
    // For two characters of Latin-1 and Latin Extended-A (kLatinSize), not
    // both ASCII, in text where no Cyrillic reading counts: kLatinAsk, the
    // scan's steps decide; kLatinNone, no match starts with them;
    // kLatinStarts, one may (as classify() says of two read as written).
    // Czech and Polish words begin with such pairs.
    static constexpr uint32_t kLatinSize = 0x180;
    enum : uint8_t { kLatinAsk = 0, kLatinNone = 1, kLatinStarts = 2 };
    uint8_t latin_start(uint32_t a, uint32_t b) const { return latin_start_[a * kLatinSize + b]; }
    // For a letter a of the block, then an ASCII character b, a letter c of
    // the block and a character d (d from 0, of the block too): whether
    // every match that starts at a ends there, whatever counts.  That is
    // so where b is noise that no word reads after any reading of a, and a
    // completes no word; c, in none of its readings, goes on from a (and
    // repeats none of a's); and d is a letter of words unlike c, so that c
    // is not written on its own and the noise may not be passed over to
    // it.  Russian text asks it after each word of one letter ("в доме").
    bool cyr_gap_ends(uint32_t a, uint32_t b, uint32_t c, uint32_t d) const {
        return (cyr_gap_b_[a][b >> 6] >> (b & 63) & 1) && (cyr_gap_c_[a][c >> 6] >> (c & 63) & 1) &&
               (cyr_joined_[c][d >> 6] >> (d & 63) & 1);
    }
    uint8_t cyr_pair(uint32_t a, uint32_t b, int32_t& node) const {
        node = cyr_pair_node_[a * kCyrSize + b];
        return cyr_pair_[a * kCyrSize + b];
    }
    // The kRun* flags of every BMP code point that index() has seen.
    const uint8_t* run_table() const { return run_.data(); }
    static uint8_t run_class_of(const Entry& e) {
        return (uint8_t)(e.space * kRunSpace | e.alpha * kRunAlpha | e.latin * kRunLatin | e.look_ok * kRunLookOk |
                         e.cyrillic * kRunCyrillic | kRunKnown);
    }
    // For ASCII c, d after a letter and one visible noise character (a
    // kPairThroughGap pair): whether c and d end every match that passes
    // over the noise.  Only for text with no Cyrillic readings.
    bool gap_ends(uint32_t c, uint32_t d) const { return gap_ends_[(c << 7 | d) >> 6] >> (d & 63) & 1; }
    // For ASCII a, b (their pair_code()) and c: whether a match that starts
    // by reading a and b as a word's first two characters ends at c at once.
    // Only for text with no Cyrillic readings: c's own are not looked at.
    bool third_ends(uint16_t code, uint32_t c) const { return third_dead_[code >> 2][c >> 6] >> (c & 63) & 1; }
    // third_ends() for c of Latin-1 and Latin Extended-A past ASCII (from
    // 128 to kLatinSize): the third letter of many Czech and Polish words.
    bool third_ends_latin(uint16_t code, uint32_t c) const {
        const uint32_t z = c - 128;
        return third_dead_latin_[code >> 2][z >> 6] >> (z & 63) & 1;
    }
    // The kPair kind of ASCII a, b in the low two bits, above them its row of
    // the thirds that end it: one load for the start filter's first look.
    uint16_t pair_code(uint32_t a, uint32_t b) const { return pair_code_[a << 7 | b]; }
    int32_t pair_node(uint32_t a, uint32_t b) const { return pair_node_[a * 128 + b]; }
    // pair() and pair_node() where neither character's other readings count:
    // in a run with no letter, where leetspeak is not read ("1999", "!!").
    uint8_t plain_pair(uint32_t a, uint32_t b, int32_t& node) const {
        node = plain_pair_node_[a * 128 + b];
        return plain_pair_[a * 128 + b];
    }
    bool ascii_letter(uint32_t c) const { return c < 128 && entries_[c].letter; }

    // What two characters in a row say about a match starting at the first
    // (a kPair* value); for kPairReads, `node` is where the match stands
    // after reading both.  `alts`: whether another reading of either counts
    // there; if so, that is left to the scan.
    uint8_t classify(const Entry& e, const Entry& f, int32_t& node, bool alts) const;
    // Whether no reading of e, then of f, starts a word, whatever counts;
    // `canon`: their canonical forms together too; `cyr`: with the
    // Cyrillic readings.
    bool no_start(const Entry& e, const Entry& f, bool canon, bool cyr) const;

private:
    struct Word {
        std::u32string canon;
        bool allowed;
    };
    bool add_entry(const std::u32string& w, bool allowed);
    std::u32string fold_word(const std::u32string& w) const;
    uint32_t canon_id(const std::u32string& t) {
        auto [it, added] = canon_id_.try_emplace(t, (uint32_t)canon_text_.size());
        if (added) canon_text_.push_back(t);
        return it->second;
    }
    Reading reading(const std::u32string& t, uint8_t kind);
    Entry make_entry(char32_t cp);
    void add_cp(char32_t cp);
    const Entry* lookup(uint32_t cp) const {
        if (cp < 128) return &entries_[cp];
        if (cp < 0x10000) return bmp_.empty() || bmp_[cp] == 0 ? nullptr : &entries_[bmp_[cp] - 1];
        auto it = astral_.find(cp);
        return it == astral_.end() ? nullptr : &entries_[it->second];
    }
    uint32_t index_of(uint32_t cp) const {
        if (cp < 128) return cp;
        if (cp < 0x10000) return bmp_[cp] - 1;
        return astral_.find(cp)->second;
    }
    [[gnu::always_inline]] int32_t step(int32_t node, int32_t atom) const {
        if (node < 0) return root_[(size_t)atom];
        const Node& nd = nodes_[(size_t)node];
        if (nd.count <= Node::kInline) return nd.lab[0] == atom ? nd.dst[0] : nd.lab[1] == atom ? nd.dst[1] : -1;
        if ((uint32_t)atom < kDenseAtoms && nd.dense >= 0) return dense_[(size_t)nd.dense * kDenseAtoms + (size_t)atom];
        uint32_t j = nd.first;
        const uint32_t end = j + nd.count;
        // Labels are sorted: the wide nodes near the root are searched by halves.
        if (end - j > 8) j = (uint32_t)(std::lower_bound(lab_.begin() + j, lab_.begin() + end, atom) - lab_.begin());
        for (; j < end; j++)
            if (lab_[j] == atom) return dst_[j];
        return -1;
    }
    bool noise_char(char32_t cp, uint8_t cat) const;

    Options opt_;
    std::vector<Word> words_;                               // banned words, then allowed entries, in order added
    std::map<std::u32string, size_t> seen_;                 // canonical form -> index in words_
    size_t nwords_ = 0;                                     // banned words among words_
    std::vector<std::u32string> canon_text_;                // canonical strings, by id
    std::map<std::u32string, uint32_t> canon_id_;
    std::unordered_map<char32_t, int32_t> atom_of_;         // code point of a word's canonical form -> atom (1..)
    std::vector<int32_t> pool_;                             // atoms of the readings
    std::vector<Entry> entries_;                            // 0..127: ASCII, in order
    std::vector<Reading> alts_;                             // other readings of the entries
    std::vector<uint32_t> bmp_;                             // code point -> entry + 1 (0: none yet)
    std::unordered_map<uint32_t, uint32_t> astral_;         // code point -> entry
    // The trie of the canonical words, in atoms; node numbers from 0, the
    // root being -1 for walk() and step().
    std::vector<int32_t> root_;                             // by atom: child or -1
    std::vector<uint32_t> first_;                           // per node, into lab_/dst_ (size nodes + 1)
    std::vector<int32_t> lab_, dst_;
    std::vector<int32_t> word_at_;                          // per node: the entry ending there, or -1
    // What a step and word_at() read of a node, in one place: deep in the
    // trie most nodes have one or two children, kept inline, so that a step
    // there reads one cache line where the arrays above cost three or four.
    struct Node {
        static constexpr uint32_t kInline = 2;
        int32_t word;          // word_at_
        int32_t dense;         // dense_row_
        uint32_t first, count;  // its children in lab_/dst_
        int32_t lab[kInline];  // the first of them (label 0, which no atom has, where none)
        int32_t dst[kInline];
    };
    static_assert(sizeof(Node) == 32);
    std::vector<Node> nodes_;
    // Nodes with many children step through a row of the common atoms
    // instead of searching their labels.
    static constexpr uint32_t kDenseAtoms = 64;
    std::vector<int32_t> dense_row_;                        // per node: its row, or -1
    std::vector<int32_t> dense_;                            // rows of kDenseAtoms children (-1: none)
    std::vector<bool> allowed_;                             // per entry of words_: an allowed one
    std::vector<bool> spaced_;                              // per entry: holds a narrow letter or digit
    std::vector<bool> unspaced_below_;                      // per node: a word without edges ends there or below
    // A thread at node n that last read c, the character into n, may read c
    // again as the word's next character or as a repeat; along a run of c
    // through the trie a trusted thread can often stand in for another with
    // no later start (finish() says when), so the other can go.
    std::vector<uint32_t> in_canon_;                        // canonical id of the character into each node
    std::vector<int32_t> chain_top_;                        // see chain_top()
    std::vector<uint32_t> chain_pos_, chain_branch_, chain_up_break_;
    std::vector<bool> lag_all_;
    std::vector<uint8_t> ascii_pair_;                       // classify() of two ASCII characters
    std::vector<uint8_t> gate_;                             // see gate_table(), by BMP code point
    std::vector<uint8_t> run_;                              // see run_table(), by BMP code point
    bool byte_starts_bound_ = true;
    std::vector<int32_t> pair_node_;                        // its node, for kPairReads
    std::vector<uint8_t> plain_pair_;                       // see plain_pair()
    std::vector<int32_t> plain_pair_node_;
    std::vector<uint8_t> cyr_pair_;                         // see cyr_pair()
    std::vector<int32_t> cyr_pair_node_;
    std::vector<uint8_t> cyr_alts_;                         // see cyr_alts()
    std::vector<uint16_t> cyr_third_row_;                   // row of cyr_third_ per pair; row 0 ends nothing
    std::vector<std::array<uint64_t, 2>> cyr_third_;        // see cyr_third_ends()
    std::vector<std::array<uint64_t, 2>> cyr_next_dead_;    // see cyr_next_ends(), per node
    std::vector<uint8_t> latin_start_;                      // see latin_start()
    std::vector<std::array<uint64_t, 2>> cyr_gap_b_;        // see cyr_gap_ends(): by a, the b
    std::vector<std::array<uint64_t, 2>> cyr_gap_c_;        // by a, the c
    std::vector<std::array<uint64_t, 2>> cyr_joined_;       // by c, the d
    std::vector<uint16_t> pair_code_;                       // see pair_code(), by a << 7 | b
    std::vector<std::array<uint64_t, 2>> third_dead_;       // see third_ends(); row 0 ends nothing
    std::vector<std::array<uint64_t, 4>> third_dead_latin_;  // see third_ends_latin(), by the same rows
    std::vector<uint64_t> gap_ends_;                        // see gap_ends(), by c << 7 | d
    bool finished_ = false;
    struct Serial {
        uint64_t v = 0;
        static uint64_t next() {
            static std::atomic<uint64_t> serials{0};
            return ++serials;
        }
        Serial() = default;
        Serial(const Serial& o) : v(o.v ? next() : 0) {}
        Serial& operator=(const Serial& o) {
            v = o.v ? next() : 0;
            return *this;
        }
    };
    Serial serial_;
};

// What two characters in a row say about a match starting at the first.
enum : uint8_t {
    kPairNone = 0,        // none can start there
    kPairStarts = 1,      // one may
    kPairThroughGap = 2,  // one may only by passing over the second
    kPairReads = 3,       // one may only by reading the second as a word's
};

// -- building ---------------------------------------------------------------------

inline bool Engine::noise_char(char32_t cp, uint8_t cat) const {
    using ucd::Cat;
    if (opt_.custom_skip) return std::binary_search(opt_.skip.begin(), opt_.skip.end(), cp);
    switch ((Cat)cat) {
    case Cat::Cf: case Cat::Mn: case Cat::Me: case Cat::Zs: case Cat::Zl: case Cat::Zp: case Cat::Cc:
    case Cat::Pc: case Cat::Pd: case Cat::Ps: case Cat::Pe: case Cat::Pi: case Cat::Pf: case Cat::Po:
    case Cat::Sm: case Cat::Sc: case Cat::Sk: case Cat::So:
        return true;
    default:
        return false;
    }
}

namespace detail {
inline bool is_letter_cat(uint8_t c) {
    using ucd::Cat;
    switch ((Cat)c) {
    case Cat::Lu: case Cat::Ll: case Cat::Lt: case Cat::Lm: case Cat::Lo: return true;
    default: return false;
    }
}
inline bool is_number_cat(uint8_t c) {
    using ucd::Cat;
    return (Cat)c == Cat::Nd || (Cat)c == Cat::Nl || (Cat)c == Cat::No;
}
inline bool is_space_cat(uint8_t c) {
    using ucd::Cat;
    return (Cat)c == Cat::Zs || (Cat)c == Cat::Zl || (Cat)c == Cat::Zp || (Cat)c == Cat::Cc;
}
inline bool is_invisible_cat(uint8_t c) {
    using ucd::Cat;
    return (Cat)c == Cat::Cf || (Cat)c == Cat::Mn || (Cat)c == Cat::Me;
}
}  // namespace detail

// A word's canonical form: each character's, invisible characters dropped,
// and look-alikes read as Latin letters where that makes the whole word Latin.
inline std::u32string Engine::fold_word(const std::u32string& w) const {
    std::u32string out;
    bool all_look = true, any_look = false;
    std::vector<std::pair<size_t, char32_t>> looks;  // position in out, Latin letter
    for (char32_t cp : w) {
        uint8_t cat = ucd::category(cp);
        char32_t folded = cp;
        if (opt_.fold_tags && ucd::tag(cp)) folded = ucd::tag(cp);
        else if (opt_.fold_styled && ucd::styled(cp)) folded = ucd::styled(cp);
        if (folded != cp) cat = ucd::category(folded);
        bool skipped = opt_.custom_skip ? noise_char(cp, cat) : false;
        if (detail::is_invisible_cat(cat) && (!opt_.custom_skip || skipped)) continue;
        std::u32string c = canonical(cp);
        if (detail::is_letter_cat(cat)) {
            char32_t l = c.size() == 1 ? lookalike_of(folded) : 0;
            bool latin = c.size() == 1 && ucd::script(c[0]) == (uint8_t)ucd::Script::Latin;
            if (l) {
                any_look = true;
                looks.emplace_back(out.size(), l);
            } else if (!latin) {
                all_look = false;
            }
        }
        out += c;
    }
    // Only a word that look-alikes turn wholly Latin is read so: a word of
    // another script with a Latin letter or two in it ("eбaть") is kept as
    // written, to be found as written.
    if (any_look && all_look)
        for (auto [at, l] : looks) out[at] = l;
    return out;
}

inline bool Engine::add_entry(const std::u32string& w, bool allowed) {
    std::u32string c = fold_word(w);
    if (c.empty()) return false;
    auto [it, added] = seen_.try_emplace(c, words_.size());
    if (!added) {
        // An allowed entry of a banned word's form takes its place: allowed wins.
        if (allowed) words_[it->second].allowed = true;
        return false;
    }
    words_.push_back({std::move(c), allowed});
    if (!allowed) nwords_++;
    return true;
}

inline Reading Engine::reading(const std::u32string& t, uint8_t kind) {
    Reading r;
    r.kind = kind;
    r.canon = canon_id(t);
    r.aoff = (uint32_t)pool_.size();
    for (char32_t ch : t) {
        auto it = atom_of_.find(ch);
        if (it == atom_of_.end()) {
            pool_.resize(r.aoff);
            r.alen = 0;
            return r;
        }
        pool_.push_back(it->second);
    }
    r.alen = (uint32_t)t.size();
    r.start = walk(-1, r);
    return r;
}

inline Entry Engine::make_entry(char32_t cp) {
    uint8_t cat = ucd::category(cp);
    char32_t folded = cp;
    if (opt_.fold_tags && ucd::tag(cp)) folded = ucd::tag(cp);
    else if (opt_.fold_styled && ucd::styled(cp)) folded = ucd::styled(cp);
    // A tag or styled character is read as the letter it stands for.
    const uint8_t fcat = folded != cp ? ucd::category(folded) : cat;
    std::u32string t = canonical(cp);
    Entry e;
    const bool invisible = detail::is_invisible_cat(fcat);
    const bool noise = invisible || detail::is_space_cat(fcat) || noise_char(folded, fcat);
    const bool skipped = opt_.custom_skip ? noise_char(cp, fcat) : noise;
    e.cls = !skipped ? kWord : (invisible ? kInvisible : kVisible);
    e.wide = !t.empty() && ucd::wide(t[0]);
    e.letter = !e.wide && (detail::is_letter_cat(fcat) || detail::is_number_cat(fcat));
    e.space = detail::is_space_cat(fcat);
    e.mark = invisible;
    e.alpha = detail::is_letter_cat(fcat);
    e.latin = e.alpha && t.size() == 1 && ucd::script(t[0]) == (uint8_t)ucd::Script::Latin;
    // By the code point as written, as ucd::any_maybe_cyrillic() reads a text.
    e.cyrillic = e.alpha && ucd::script(cp) == (uint8_t)ucd::Script::Cyrillic;
    char32_t look = e.alpha && t.size() == 1 ? lookalike_of(folded) : 0;
    e.look_ok = e.alpha && (e.latin || look != 0);
    e.main = reading(t, 0);
    e.multi = e.main.alen > 1;
    e.starts = e.cls != kInvisible && e.main.start >= 0;
    auto bound_ok = [&](const Reading& r) { return r.start >= 0 && unspaced_below_[(size_t)r.start]; };
    e.starts_bound = e.starts && bound_ok(e.main);
    e.alt_off = (uint32_t)alts_.size();
    auto add_alt = [&](const std::u32string& s, uint8_t kind, bool& starts, bool& starts_bound) {
        Reading r = reading(s, kind);
        if (r.alen == 0 || r.canon == e.main.canon) return;
        for (uint32_t k = e.alt_off; k < alts_.size(); k++)
            if (alts_[k].canon == r.canon) return;
        alts_.push_back(r);
        e.alt_kinds |= kind;
        starts |= e.cls != kInvisible && r.start >= 0;
        starts_bound |= e.cls != kInvisible && bound_ok(r);
    };
    if (look) add_alt(std::u32string(1, look), kAltLookalike, e.starts, e.starts_bound);
    if (opt_.fold_leet && t.size() == 1 && !e.alpha)
        for (char32_t l : ucd::leet(t[0])) add_alt(std::u32string(1, l), kAltLeet, e.starts, e.starts_bound);
    e.alt_n = (uint16_t)(alts_.size() - e.alt_off);
    // The Cyrillic letters a Latin letter looks like, asked of its glyph:
    // the letter a tag or styled character stands for, in its compatibility
    // form, case kept (H looks like Н, h does not).
    if (opt_.fold_lookalike && e.latin) {
        std::u32string_view glyph = opt_.fold_width ? ucd::nfkc(folded) : std::u32string_view{};
        const char32_t g = glyph.size() == 1 ? glyph[0] : folded;
        for (char32_t c : ucd::cyrillic_lookalikes(g)) add_alt(canonical(c), kAltCyrillic, e.cyr_starts, e.cyr_starts_bound);
    }
    e.cyr_n = (uint8_t)(alts_.size() - e.alt_off - e.alt_n);
    e.may_start = e.starts || e.cyr_starts;
    return e;
}

inline void Engine::add_cp(char32_t cp) {
    Entry e = make_entry(cp);
    uint32_t i = (uint32_t)entries_.size();
    entries_.push_back(e);
    if (cp < 0x10000) {
        gate_[cp] = gate_of(e);
        run_[cp] = run_class_of(e);
    }
    if (cp < 128) return;
    if (cp < 0x10000) {
        bmp_[cp] = i + 1;
    } else {
        astral_[cp] = i;
    }
}

inline void Engine::finish() {
    finished_ = true;
    serial_.v = Serial::next();
    // Atoms numbered by how often the words use them, so that the common
    // ones fall in the dense rows below.
    std::map<char32_t, size_t> uses;
    for (const Word& w : words_)
        for (char32_t ch : w.canon) uses[ch]++;
    std::vector<std::pair<size_t, char32_t>> by_use;
    for (auto& [ch, k] : uses) by_use.emplace_back(k, ch);
    std::stable_sort(by_use.begin(), by_use.end(), [](auto& a, auto& b) { return a.first > b.first; });
    int32_t natoms = 0;
    for (auto& [k, ch] : by_use) atom_of_[ch] = ++natoms;
    // The trie, nodes numbered as made, children kept sorted.
    std::vector<std::map<int32_t, int32_t>> kids(1);  // node 0 is the root
    std::vector<int32_t> ends(1, -1);
    for (size_t w = 0; w < words_.size(); w++) {
        int32_t node = 0;
        for (char32_t ch : words_[w].canon) {
            int32_t a = atom_of_[ch];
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
        ends[(size_t)node] = (int32_t)w;  // canonical forms are distinct
    }
    root_.assign((size_t)natoms + 1, -1);
    for (auto& [a, child] : kids[0]) root_[(size_t)a] = child - 1;
    // Nodes renumbered from 0 without the root.
    const size_t nodes = kids.size() - 1;
    first_.assign(nodes + 1, 0);
    word_at_.assign(nodes, -1);
    for (size_t k = 1; k < kids.size(); k++) {
        first_[k] = first_[k - 1] + (uint32_t)kids[k].size();
        for (auto& [a, child] : kids[k]) {
            lab_.push_back(a);
            dst_.push_back(child - 1);
        }
        word_at_[k - 1] = ends[k];
    }
    dense_row_.assign(nodes, -1);
    for (size_t k = 0; k < nodes; k++) {
        if (first_[k + 1] - first_[k] < 6) continue;
        dense_row_[k] = (int32_t)(dense_.size() / kDenseAtoms);
        dense_.resize(dense_.size() + kDenseAtoms, -1);
        for (uint32_t j = first_[k]; j < first_[k + 1]; j++)
            if ((uint32_t)lab_[j] < kDenseAtoms) dense_[(size_t)dense_row_[k] * kDenseAtoms + (size_t)lab_[j]] = dst_[j];
    }
    nodes_.assign(nodes, Node{});
    for (size_t k = 0; k < nodes; k++) {
        Node& nd = nodes_[k];
        nd.word = word_at_[k];
        nd.dense = dense_row_[k];
        nd.first = first_[k];
        nd.count = first_[k + 1] - first_[k];
        for (uint32_t i = 0; i < Node::kInline; i++) {
            nd.lab[i] = i < nd.count ? lab_[nd.first + i] : 0;
            nd.dst[i] = i < nd.count ? dst_[nd.first + i] : -1;
        }
    }
    allowed_.resize(words_.size());
    spaced_.resize(words_.size());
    for (size_t w = 0; w < words_.size(); w++) {
        allowed_[w] = words_[w].allowed;
        bool sp = false;
        for (char32_t ch : words_[w].canon) {
            uint8_t cat = ucd::category(ch);
            if ((detail::is_letter_cat(cat) || detail::is_number_cat(cat)) && !ucd::wide(ch)) sp = true;
        }
        spaced_[w] = sp && opt_.edges == Edges::Word;
    }
    // Children are numbered after their parents: one pass from the end
    // carries the flag up.
    unspaced_below_.assign(nodes, false);
    std::vector<int32_t> parent(nodes, -1);
    for (size_t k = 0; k < nodes; k++)
        for (uint32_t j = first_[k]; j < first_[k + 1]; j++) parent[(size_t)dst_[j]] = (int32_t)k;
    for (size_t k = nodes; k-- > 0;) {
        if (word_at_[k] >= 0 && !spaced_[(size_t)word_at_[k]]) unspaced_below_[k] = true;
        if (unspaced_below_[k] && parent[k] >= 0) unspaced_below_[(size_t)parent[k]] = true;
    }
    // Per node, the atom into it; then up_.
    std::vector<int32_t> in_atom(nodes, 0);
    for (size_t k = 0; k < nodes; k++)
        for (uint32_t j = first_[k]; j < first_[k + 1]; j++) in_atom[(size_t)dst_[j]] = lab_[j];
    for (int32_t a = 1; a <= natoms; a++)
        if (root_[(size_t)a] >= 0) in_atom[(size_t)root_[(size_t)a]] = a;
    std::vector<char32_t> atom_cp((size_t)natoms + 1, 0);
    for (auto& [cp, a] : atom_of_) atom_cp[(size_t)a] = cp;
    in_canon_.assign(nodes, 0);
    for (size_t k = 0; k < nodes; k++) in_canon_[k] = canon_id(std::u32string(1, atom_cp[(size_t)in_atom[k]]));
    // Whether every match below x has one of the same end below y, which
    // needs no more of the left edge than x's does (and, with `prio`, names
    // a word that wins a tie against x's).  Bounded: a long proof is given
    // up, which only keeps a thread that could have gone.
    size_t budget = 0;
    auto rank = [&](int32_t w) { return std::make_pair(!words_[(size_t)w].allowed, w); };
    auto covers = [&](auto&& self, int32_t x, int32_t y, bool prio) -> bool {
        if (++budget > 64) return false;
        const int32_t wx = word_at_[(size_t)x], wy = word_at_[(size_t)y];
        if (wx >= 0 && (wy < 0 || (spaced_[(size_t)wy] && !spaced_[(size_t)wx]) || (prio && rank(wy) > rank(wx))))
            return false;
        for (uint32_t j = first_[(size_t)x]; j < first_[(size_t)x + 1]; j++) {
            const int32_t yd = step(y, lab_[j]);
            if (yd < 0 || !self(self, dst_[j], yd, prio)) return false;
        }
        return true;
    };
    // The runs of one character through the trie: next_same[n] is n's child
    // by the character into n.  Per step n -> m of a run:
    //   up:  a trusted thread at m can stand in for one at n (it reads n's
    //        next c as a repeat): n ends no word, and every other way on from
    //        n has its match from m too;
    //   lag: a trusted thread at n can stand in for one at m or further on
    //        (it reads each c one step behind): every word that m ends, or
    //        that a way on from m reaches, n or n's way on has too, winning
    //        a tie.
    std::vector<int32_t> next_same(nodes, -1);
    std::vector<bool> up_ok(nodes, false), lag_ok(nodes, false);
    std::vector<bool> single(nodes, false);
    for (size_t k = 0; k < nodes; k++) {
        const int32_t n = (int32_t)k;
        const int32_t m = step(n, in_atom[k]);
        if (m < 0) continue;
        next_same[k] = m;
        single[k] = first_[k + 1] - first_[k] == 1;
        bool ok = word_at_[k] < 0;
        budget = 0;
        for (uint32_t j = first_[k]; j < first_[k + 1] && ok; j++) {
            if (lab_[j] == in_atom[k]) continue;
            const int32_t md = step(m, lab_[j]);
            ok = md >= 0 && covers(covers, dst_[j], md, false);
        }
        up_ok[k] = ok;
        const int32_t wm = word_at_[(size_t)m], wn = word_at_[k];
        ok = wm < 0 || (wn >= 0 && !(spaced_[(size_t)wn] && !spaced_[(size_t)wm]) && rank(wn) <= rank(wm));
        budget = 0;
        for (uint32_t j = first_[(size_t)m]; j < first_[(size_t)m + 1] && ok; j++) {
            if (lab_[j] == in_atom[k]) continue;
            const int32_t nd = step(n, lab_[j]);
            ok = nd >= 0 && covers(covers, dst_[j], nd, true);
        }
        lag_ok[k] = ok;
    }
    {
        std::vector<bool> target(nodes, false);
        for (size_t k = 0; k < nodes; k++)
            if (next_same[k] >= 0) target[(size_t)next_same[k]] = true;
        chain_top_.assign(nodes, -1);
        chain_pos_.assign(nodes, 0);
        chain_branch_.assign(nodes, 0);
        chain_up_break_.assign(nodes, 0);
        lag_all_.assign(nodes, false);
        std::vector<int32_t> path;
        for (size_t k = 0; k < nodes; k++) {
            if (target[k]) continue;  // not the head of its run
            path.clear();
            uint32_t branch = 0, breaks = 0;
            for (int32_t n = (int32_t)k; n >= 0; n = next_same[(size_t)n]) {
                chain_pos_[(size_t)n] = (uint32_t)path.size();
                chain_branch_[(size_t)n] = branch;
                chain_up_break_[(size_t)n] = breaks;
                if (next_same[(size_t)n] >= 0) {
                    branch += !single[(size_t)n];
                    breaks += !up_ok[(size_t)n];
                }
                path.push_back(n);
            }
            bool all = true;  // lag_ok from here to the end of the run
            for (size_t i = path.size(); i-- > 0;) {
                const size_t n = (size_t)path[i];
                if (next_same[n] >= 0) all = all && lag_ok[n];
                lag_all_[n] = all;
                chain_top_[n] = path.back();
            }
        }
    }
    entries_.reserve(256);
    bmp_.assign(0x10000, 0);
    gate_.assign(0x10000, 0);
    run_.assign(0x10000, 0);
    for (char32_t cp = 0; cp < 128; cp++) add_cp(cp);
    ascii_pair_.assign(128 * 128, kPairNone);
    pair_node_.assign(128 * 128, -1);
    for (uint32_t x = 0; x < 128; x++) {
        const Entry& e = entries_[x];
        if (!e.starts) continue;
        for (uint32_t y = 0; y < 128; y++)
            ascii_pair_[x * 128 + y] = classify(e, entries_[y], pair_node_[x * 128 + y], e.alt_n || entries_[y].alt_n);
    }
    plain_pair_ = ascii_pair_;
    plain_pair_node_ = pair_node_;
    for (uint32_t x = 0; x < 128; x++) {
        const Entry& e = entries_[x];
        if (!e.starts) continue;
        for (uint32_t y = 0; y < 128; y++) {
            if (!e.alt_n && !entries_[y].alt_n) continue;
            int32_t& node = plain_pair_node_[x * 128 + y];
            node = -1;
            plain_pair_[x * 128 + y] = e.main.start < 0 ? kPairNone : classify(e, entries_[y], node, false);
            // Where no other reading of either could start a word with
            // them, the pair is read as written, with no look at its runs.
            if (no_start(e, entries_[y], false, false)) {
                ascii_pair_[x * 128 + y] = plain_pair_[x * 128 + y];
                pair_node_[x * 128 + y] = node;
            }
        }
    }
    // Where two ASCII characters are read as a word's first two, whether a
    // third ASCII character ends every such match at once: a character of a
    // word with no other reading, not a repeat of the second, that no word
    // goes on with.  Most starts in running text end so.
    third_dead_.assign(1, {});
    pair_code_.assign(ascii_pair_.begin(), ascii_pair_.end());
    for (uint32_t x = 0; x < 128 * 128; x++) {
        const int32_t node = pair_node_[x];
        if (ascii_pair_[x] != kPairReads || word_at_[(size_t)node] >= 0) continue;
        const Entry& f = entries_[x & 127];
        std::array<uint64_t, 2> dead{};
        for (uint32_t z = 0; z < 128; z++) {
            const Entry& q = entries_[z];
            if (q.cls != kWord || q.alt_n || (opt_.collapse && q.main.canon == f.main.canon)) continue;
            if (walk(node, q.main) < 0) dead[z >> 6] |= 1ull << (z & 63);
        }
        // Rows past what a code holds are left out: their pairs are looked
        // at further, as if no third ended them.
        if (third_dead_.size() >= 1u << 14) continue;
        pair_code_[x] |= (uint16_t)(third_dead_.size() << 2);
        third_dead_.push_back(dead);
    }
    // A letter written on its own, then noise: a match passing over the
    // noise needs a letter after it that is written on its own too, or that
    // a word reads.  An ASCII letter of words only, with a different letter
    // right after it, is neither.
    // The entries of the blocks that most text of Latin and Cyrillic script
    // is written in are made now: a text of them only (all text of one byte
    // a character) has none to make, which index() sees with no lookup.
    for (auto [lo, hi] : kMadeBlocks)
        for (char32_t cp = std::max<char32_t>(lo, 128); cp < hi; cp++) add_cp(cp);
    // The entry of a letter of the block (from 0), and every reading of an
    // entry, the Cyrillic ones too: what the tables for Russian text ask.
    auto cyr_entry = [&](uint32_t x) -> const Entry& { return bmp_entry(kCyrBase + x); };
    auto each_reading = [&](const Entry& e, auto&& f) {
        const Reading* ea = alts(e);
        for (uint32_t i = 0; i <= (uint32_t)e.alt_n + e.cyr_n; i++) f(i == 0 ? e.main : ea[i - 1]);
    };
    cyr_pair_.assign(kCyrSize * kCyrSize, kPairNone);
    cyr_pair_node_.assign(kCyrSize * kCyrSize, -1);
    cyr_alts_.assign(kCyrSize * kCyrSize, kCyrLive);
    for (uint32_t x = 0; x < kCyrSize; x++)
        for (uint32_t y = 0; y < kCyrSize; y++) {
            const Entry& e = cyr_entry(x);
            const Entry& f = cyr_entry(y);
            cyr_pair_[x * kCyrSize + y] = classify(e, f, cyr_pair_node_[x * kCyrSize + y], false);
            cyr_alts_[x * kCyrSize + y] =
                no_start(e, f, true, true) ? kCyrDead : no_start(e, f, false, true) ? kCyrPlain : kCyrLive;
        }
    static_assert(kCyrSize <= 128, "a row of thirds holds 128");
    static_assert(kCyrSize * kCyrSize < 1u << 16, "a pair's row of thirds fits its 16 bits");
    cyr_third_.assign(1, {});
    cyr_third_row_.assign(kCyrSize * kCyrSize, 0);
    for (uint32_t x = 0; x < kCyrSize * kCyrSize; x++) {
        const int32_t node = cyr_pair_node_[x];
        if (cyr_pair_[x] != kPairReads || word_at_[(size_t)node] >= 0) continue;
        const Entry& f = cyr_entry(x % kCyrSize);
        std::array<uint64_t, 2> dead{};
        for (uint32_t z = 0; z < kCyrSize; z++) {
            const Entry& q = cyr_entry(z);
            if (q.cls != kWord) continue;
            bool on = false;
            each_reading(q, [&](const Reading& r) {
                on = on || walk(node, r) >= 0 || (opt_.collapse && r.canon == f.main.canon);
            });
            if (!on) dead[z >> 6] |= 1ull << (z & 63);
        }
        if (dead[0] == 0 && dead[1] == 0) continue;
        cyr_third_row_[x] = (uint16_t)cyr_third_.size();
        cyr_third_.push_back(dead);
    }
    // A reading of several characters is counted as going on: the repeat a
    // match asks about is of the character before, read as it was read.
    // Made from each node's children, not by walking every letter from
    // every node: a reading of one atom goes on from a node only by a
    // child of that atom, or as a repeat of the atom into it.
    {
        std::vector<std::vector<uint32_t>> by_atom((size_t)natoms + 1);
        std::array<uint64_t, 2> dead{};
        for (uint32_t z = 0; z < kCyrSize; z++) {
            const Entry& q = cyr_entry(z);
            if (q.cls != kWord) continue;
            bool everywhere = false;
            each_reading(q, [&](const Reading& r) {
                everywhere = everywhere || r.alen > 1;
                if (r.alen == 1) by_atom[(size_t)pool_[r.aoff]].push_back(z);
            });
            if (!everywhere) dead[z >> 6] |= 1ull << (z & 63);
        }
        auto live = [&](std::array<uint64_t, 2>& row, int32_t atom) {
            for (uint32_t z : by_atom[(size_t)atom]) row[z >> 6] &= ~(1ull << (z & 63));
        };
        cyr_next_dead_.assign(nodes, dead);
        for (size_t k = 0; k < nodes; k++) {
            for (uint32_t j = first_[k]; j < first_[k + 1]; j++) live(cyr_next_dead_[k], lab_[j]);
            if (opt_.collapse) live(cyr_next_dead_[k], in_atom[k]);
        }
    }
    static_assert(kMadeBlocks[0].second >= kLatinSize, "latin_start() reads entries finish() made");
    static_assert(kLatinSize - 128 <= 256, "a row of Latin thirds holds 256");
    third_dead_latin_.assign(third_dead_.size(), {});
    for (uint32_t x = 0; x < 128 * 128; x++) {
        const uint32_t row = pair_code_[x] >> 2;
        if (row == 0) continue;
        const int32_t node = pair_node_[x];
        const Entry& f = entries_[x & 127];
        for (uint32_t z = 128; z < kLatinSize; z++) {
            // As for ASCII thirds; a character read as several is left to the walk.
            const Entry& q = bmp_entry(z);
            if (q.cls != kWord || q.alt_n || q.main.alen > 1 || (opt_.collapse && q.main.canon == f.main.canon)) continue;
            if (walk(node, q.main) < 0) third_dead_latin_[row][(z - 128) >> 6] |= 1ull << ((z - 128) & 63);
        }
    }
    latin_start_.assign(kLatinSize * kLatinSize, kLatinNone);
    for (uint32_t x = 0; x < kLatinSize; x++) {
        const Entry& e = *lookup(x);
        if (!e.starts) continue;  // worth_starting() ends there at once
        // A second letter that no word holds and that has no other reading
        // gives every such pair one answer: most of the blocks' letters.
        int inert = -1;
        for (uint32_t y = 0; y < kLatinSize; y++) {
            const Entry& f = *lookup(y);
            uint8_t& v = latin_start_[x * kLatinSize + y];
            const bool plain = f.cls == kWord && !f.alt_n && f.main.alen == 0;
            if (plain && inert >= 0) {
                v = (uint8_t)inert;
                continue;
            }
            if (!no_start(e, f, true, false)) {
                int32_t node;
                const uint8_t k = no_start(e, f, false, false) ? classify(e, f, node, false) : kPairReads;
                v = k == kPairNone ? kLatinNone : k == kPairStarts ? kLatinStarts : kLatinAsk;
            }
            if (plain) inert = v;
        }
    }
    cyr_gap_b_.assign(kCyrSize, {});
    cyr_gap_c_.assign(kCyrSize, {});
    cyr_joined_.assign(kCyrSize, {});
    for (uint32_t x = 0; x < kCyrSize; x++) {
        const Entry& e = cyr_entry(x);
        if (e.cls != kWord || !e.letter || e.wide) continue;
        bool ends = true;
        each_reading(e, [&](const Reading& r) { ends = ends && !(r.start >= 0 && word_at_[(size_t)r.start] >= 0); });
        if (!ends) continue;
        // Whether a reading of q goes on from a reading of e.
        auto goes_on = [&](const Entry& q) {
            bool on = false;
            each_reading(e, [&](const Reading& r) {
                if (r.start < 0) return;
                each_reading(q, [&](const Reading& t) {
                    on = on || walk(r.start, t) >= 0 || (opt_.collapse && t.canon == r.canon);
                });
            });
            return on;
        };
        for (uint32_t y = 0; y < 128; y++) {
            const Entry& f = entries_[y];
            if (f.cls == kVisible && !f.alt_n && !f.cyr_n && !goes_on(f)) cyr_gap_b_[x][y >> 6] |= 1ull << (y & 63);
        }
        for (uint32_t z = 0; z < kCyrSize; z++) {
            const Entry& q = cyr_entry(z);
            if (q.cls == kWord && q.letter && !q.wide && !goes_on(q)) cyr_gap_c_[x][z >> 6] |= 1ull << (z & 63);
        }
    }
    for (uint32_t z = 0; z < kCyrSize; z++) {
        const Entry& q = cyr_entry(z);
        for (uint32_t y = 0; y < kCyrSize; y++) {
            const Entry& d = cyr_entry(y);
            if (d.cls == kWord && d.letter && d.main.canon != q.main.canon) cyr_joined_[z][y >> 6] |= 1ull << (y & 63);
        }
    }
    static_assert(kMadeBlocks[0].first == 0 && kMadeBlocks[0].second >= 256, "every byte has its entry");
    byte_starts_bound_ = std::any_of(gate_.begin(), gate_.begin() + 256, [](uint8_t g) { return g & kGateStartsBound; });
    gap_ends_.assign(128 * 128 / 64, 0);
    for (uint32_t y = 0; y < 128; y++) {
        const Entry& q = entries_[y];
        if (!(q.cls == kWord && q.letter && !q.wide && q.alt_n == 0)) continue;
        for (uint32_t z = 0; z < 128; z++) {
            const Entry& r = entries_[z];
            if (r.cls == kWord && r.letter && r.main.canon != q.main.canon)
                gap_ends_[(y << 7 | z) >> 6] |= 1ull << (z & 63);
        }
    }
}

inline bool Engine::no_start(const Entry& e, const Entry& f, bool canon, bool cyr) const {
    const Reading* ea = alts(e);
    const Reading* fa = alts(f);
    const uint32_t en = e.alt_n + (cyr ? e.cyr_n : 0u), fn = f.alt_n + (cyr ? f.cyr_n : 0u);
    for (uint32_t i = 0; i <= en; i++) {
        const Reading& r = i == 0 ? e.main : ea[i - 1];
        if (r.start < 0) continue;
        // The ways on from r that this answers for: all of them, or (for
        // the canonical form of e) those through another reading of f.
        const bool all = canon || i > 0;
        // A word of one character, or noise passed over.
        if (all && (word_at_[(size_t)r.start] >= 0 || f.cls != kWord)) return false;
        for (uint32_t k = all ? 0 : 1; k <= fn; k++) {
            const Reading& q = k == 0 ? f.main : fa[k - 1];
            // A repeat may be passed over.
            if (walk(r.start, q) >= 0 || (opt_.collapse && q.canon == r.canon)) return false;
        }
    }
    return true;
}

inline uint8_t Engine::classify(const Entry& e, const Entry& f, int32_t& node, bool alts) const {
    node = -1;
    // Other readings, and a start that may end at once, are left to the scan.
    if (alts || e.main.start < 0) return kPairStarts;
    if (word_at_[(size_t)e.main.start] >= 0) return kPairStarts;
    node = walk(e.main.start, f.main);
    if (opt_.collapse && f.main.canon == e.main.canon) {
        if (f.cls != kWord || node >= 0) return kPairStarts;
        node = e.main.start;
        return kPairReads;
    }
    if (node >= 0) return f.cls == kWord ? kPairReads : kPairStarts;
    if (f.cls != kVisible) return f.cls == kInvisible ? kPairStarts : kPairNone;
    return e.letter && !e.wide ? kPairThroughGap : kPairStarts;
}

template <class T>
void Engine::index(const T* s, size_t n, std::vector<uint32_t>& idx) {
    idx.clear();
    if constexpr (sizeof(T) == 1) {
        return;  // finish() made them all
    } else if constexpr (sizeof(T) == 2) {
        // The scan reads the entries of 2-byte text through bmp_.  A text
        // of the blocks finish() made is seen so with no lookup (a loop the
        // compiler runs many code units at a time); otherwise which are made
        // is read off the byte table of runs, a quarter of bmp_'s size.
        // Looked at 256 code units at a time: a text of other blocks (CJK)
        // is told apart within its first ones.
        T all_made = 1;
        for (size_t k = 0; k < n && all_made; k += 256) {
            const size_t end = n - k < 256 ? n : k + 256;
            for (size_t i = k; i < end; i++) {
                const T c = s[i];
                T in = 0;
                for (auto [lo, hi] : kMadeBlocks) in |= (T)((T)(c - (T)lo) < (T)(hi - lo));
                all_made &= in;
            }
        }
        if (all_made) return;
        for (size_t i = 0; i < n; i++) {
            const uint32_t cp = (uint32_t)s[i];
            if (!(run_[cp] & kRunKnown)) add_cp((char32_t)cp);
        }
    } else {
        idx.resize(n);
        for (size_t i = 0; i < n; i++) {
            const uint32_t cp = (uint32_t)s[i];
            if (cp >= 128 && !lookup(cp)) add_cp((char32_t)cp);
            idx[i] = index_of(cp);
        }
    }
}

}  // namespace wg

#include "scan.hpp"
