// A matcher for an alternation of literal words that gives the answers of
// the interpreter's `re` for the same pattern, in time that grows with the
// text rather than with the number of words.
//
// `re` tries the alternatives from left to right at each position, so on a
// list ordered longest first it finds, at the leftmost position where any
// word matches, the longest word that matches there.  That is leftmost-
// longest matching, which an Aho-Corasick automaton gives when every state
// reached after a match loses its failure transition: once a match is seen
// the scan may only extend it, never move on to a later start.
//
// Case-insensitive matching is reduced to equality of small integers
// ("atoms"): every position of a word is a set K of lower-cased code points,
// and a text character c matches it when lower(c) is in K.  The sets are
// derived from the interpreter's own case tables (its simple lower-case
// mapping and the extra-cases table of its `re` package) by the same steps
// its pattern compiler takes; where that compiler would do something the
// reduction cannot express, the caller is told to keep using `re`.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace litmatch {

inline uint32_t lower(uint32_t c) { return (uint32_t)Py_UNICODE_TOLOWER((Py_UCS4)c); }
inline uint32_t upper(uint32_t c) { return (uint32_t)Py_UNICODE_TOUPPER((Py_UCS4)c); }
// What the pattern compiler calls "cased".
inline bool cased(uint32_t c) { return c != lower(c) || c != upper(c); }

using Word = std::vector<uint32_t>;
using Fixes = std::unordered_map<uint32_t, std::vector<uint32_t>>;

// Code points that are the lower-case form of some other code point, sorted.
inline std::vector<uint32_t> lower_images() {
    std::vector<uint32_t> out;
    for (uint32_t c = 0; c < 0x110000; c++) {
        uint32_t lo = lower(c);
        if (lo != c) out.push_back(lo);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The characters above Latin-1 in the BMP whose lower case is another
// character, with that lower case; made once.
inline const std::vector<std::pair<uint32_t, uint32_t>>& lowered_bmp() {
    static const std::vector<std::pair<uint32_t, uint32_t>> pairs = [] {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (uint32_t c = 256; c < 0x10000; c++)
            if (uint32_t lo = lower(c); lo != c) out.emplace_back(c, lo);
        return out;
    }();
    return pairs;
}

class Matcher {
public:
    // Builds the matcher for the alternation `alts` (in pattern order),
    // matched exactly or case-insensitively.  Returns null when the answers
    // could not be guaranteed to equal the pattern's own; `images` is
    // lower_images(), needed only when `fold` is set.
    static std::unique_ptr<Matcher> build(const std::vector<Word>& alts, bool fold, const Fixes& fixes,
                                          const std::vector<uint32_t>& images) {
        if (alts.empty()) return nullptr;
        for (size_t i = 0; i < alts.size(); i++) {
            if (alts[i].empty()) return nullptr;
            // Leftmost-longest equals "first alternative" only longest first.
            if (i > 0 && alts[i].size() > alts[i - 1].size()) return nullptr;
        }
        std::unique_ptr<Matcher> m(new Matcher());
        m->fold_ = fold;
        std::vector<std::vector<int>> pos_kid;  // K of every position
        std::vector<std::vector<uint32_t>> ks;
        std::vector<bool> k_exact;
        m->position_sets(alts, fold, fixes, pos_kid, ks, k_exact);
        if (fold) {
            // A set matched by code point equality behaves as "lower(c) in K"
            // only when no other code point lower-cases into it.
            for (size_t k = 0; k < ks.size(); k++) {
                if (!k_exact[k]) continue;
                for (uint32_t v : ks[k])
                    if (lower(v) != v || std::binary_search(images.begin(), images.end(), v)) return nullptr;
            }
        }
        std::vector<std::vector<int32_t>> k_atoms;
        m->make_atoms(ks, k_atoms);
        if (!m->make_trie(pos_kid, k_atoms, alts)) return nullptr;
        m->make_failures();
        m->renumber();
        if (!m->make_dense()) return nullptr;
        m->make_starts();
        return m;
    }

    // The leftmost-longest match at or after `pos`: true with [*ms, *me).
    // With `any` it answers only whether a match exists.
    template <class T>
    bool find(const T* s, size_t n, size_t pos, size_t* ms, size_t* me, bool any) const {
        return skip_ ? scan<true>(s, n, pos, ms, me, any) : scan<false>(s, n, pos, ms, me, any);
    }

private:
    // Numbers that stand for a state: kRoot, the root; kDead, where the
    // failure of a state at which a match ends leads (fail_), since after a
    // match the scan may only extend it.
    static constexpr int32_t kRoot = 0;
    static constexpr int32_t kDead = -1;
    // The step outcome that names no next state (an outcome that does is a
    // row offset, never negative; see dense_): the step led to kDead and the
    // scan is over.
    static constexpr int32_t kStop = -2;

    // Kept out of line: inlined into a caller, the loop's code came out
    // differently with each caller, and for one of them a fifth slower.
    template <bool Skip, class T>
    [[gnu::noinline]] bool scan(const T* s, size_t n, size_t pos, size_t* ms, size_t* me, bool any) const {
        const int32_t* dense = dense_.data();
        const uint32_t cols = cols_, row_shift = row_shift_, limit = rows_ << row_shift;
        uint32_t at = 0;  // the last step's outcome
        bool found = false;
        for (size_t i = pos; i < n; i++) {
            if (Skip && at == 0) {
                while (!starts(s[i]))
                    if (++i == n) return found;
            }
            uint32_t a = (uint32_t)atom((uint32_t)s[i]);
            int32_t v = (at < limit && a < cols) ? dense[at + (a << 1)] : next(at >> row_shift, a);
            if (v < 0) return found;
            at = (uint32_t)v;
            if (v & 1) {
                found = true;
                *ms = i + 1 - (size_t)mlen_[at >> row_shift];
                *me = i + 1;
                if (any) return true;
            }
        }
        return found;
    }

    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;  // a free slot of the code point map

    // Dense transitions cover the first rows_ states (breadth first, so the
    // shallow ones a scan spends its time in) and the first cols_ atoms
    // (the most used in the words); the sparse tables answer for the rest.
    // The table is kept within this many bytes.
    static constexpr size_t kDenseBytes = size_t(1) << 20;
    static constexpr uint32_t kMaxCols = 128;

    // Skipping character by character to the next one that can begin a
    // word pays only where such characters are rare: where words may begin
    // at most letters, the branch that ends the skip is mispredicted at
    // every other character and costs more than the steps it saves.  So the
    // skip is used only when few printable ASCII characters begin a word.
    static constexpr int kRareStarts = 8;
    bool skip_ = false;

    bool fold_ = false;
    int32_t latin1_[256] = {};
    // The characters that can begin a word: below 256, and in the BMP by bit.
    uint8_t starts1_[256] = {};
    std::vector<uint8_t> starts_bmp_;

    template <class T>
    bool starts(T c) const {
        if constexpr (sizeof(T) == 1)
            return starts1_[c] != 0;
        else if constexpr (sizeof(T) == 2)
            return (starts_bmp_[c >> 3] >> (c & 7)) & 1;
        else
            return c >= 0x10000 || ((starts_bmp_[c >> 3] >> (c & 7)) & 1);
    }

    // Open-addressed map from (lower-cased) code point to atom.
    std::vector<uint32_t> hkeys_;
    std::vector<int32_t> hvals_;
    uint32_t hmask_ = 0;
    int natoms_ = 0;

    std::vector<int32_t> root_;     // root transitions, by atom; 0 = none
    std::vector<uint32_t> first_;   // per state, into lab_/dst_
    std::vector<int32_t> lab_, dst_;
    std::vector<int32_t> fail_;
    std::vector<int32_t> mlen_;     // length of the match reported at a state
    std::vector<uint8_t> dead_end_; // the failure chain ends in the dead state
    // A step's outcome: the next state shifted left by row_shift_, so that
    // it indexes its row without a multiplication, with the lowest bit set
    // when a match ends there; or kStop.  A row holds every column twice, at
    // 2a and 2a + 1, so it is 2 * cols_ = 1 << row_shift_ entries long.
    std::vector<int32_t> dense_;
    uint32_t rows_ = 0, cols_ = 0, row_shift_ = 0;

    int32_t outcome(int32_t t) const { return (t << row_shift_) | (mlen_[(size_t)t] ? 1 : 0); }

    // The step from `state` on atom `a` through the sparse tables.
    int32_t next(uint32_t state, uint32_t a) const {
        int32_t st = (int32_t)state;
        if (a == 0) return st == kRoot || !dead_end_[(size_t)st] ? outcome(kRoot) : kStop;
        for (;;) {
            if (st == kRoot) {
                int32_t nx = root_[a];
                return outcome(nx > 0 ? nx : kRoot);
            }
            int32_t nx = step(st, (int32_t)a);
            if (nx > 0) return outcome(nx);
            st = fail_[(size_t)st];
            if (st == kDead) return kStop;
        }
    }

    static uint32_t hash(uint32_t k) { return k * 0x9E3779B1u; }

    int32_t lookup(uint32_t key) const {
        uint32_t i = hash(key) & hmask_;
        for (;;) {
            uint32_t k = hkeys_[i];
            if (k == key) return hvals_[i];
            if (k == kEmpty) return 0;
            i = (i + 1) & hmask_;
        }
    }

    // Atoms numbered by how many transitions they label, most first, and
    // states breadth first, so that the dense table's rows and columns are
    // the ones a scan uses most.
    void renumber() {
        size_t n = first_.size() - 1;
        std::vector<uint32_t> uses((size_t)natoms_ + 1, 0);
        for (int32_t a : lab_) uses[(size_t)a]++;
        std::vector<int32_t> by_use((size_t)natoms_);
        for (int32_t a = 1; a <= natoms_; a++) by_use[(size_t)a - 1] = a;
        std::stable_sort(by_use.begin(), by_use.end(),
                         [&](int32_t x, int32_t y) { return uses[(size_t)x] > uses[(size_t)y]; });
        std::vector<int32_t> new_atom((size_t)natoms_ + 1, 0);
        for (size_t i = 0; i < by_use.size(); i++) new_atom[(size_t)by_use[i]] = (int32_t)i + 1;
        for (int32_t& v : hvals_) v = new_atom[(size_t)v];
        for (int32_t& v : latin1_) v = new_atom[(size_t)v];

        std::vector<int32_t> order{kRoot};
        order.reserve(n);
        for (size_t q = 0; q < order.size(); q++)
            for (uint32_t j = first_[(size_t)order[q]]; j < first_[(size_t)order[q] + 1]; j++)
                order.push_back(dst_[j]);
        std::vector<int32_t> new_id(n);
        for (size_t i = 0; i < n; i++) new_id[(size_t)order[i]] = (int32_t)i;

        std::vector<uint32_t> first(n + 1, 0);
        std::vector<int32_t> lab(lab_.size()), dst(dst_.size()), fail(n), mlen(n);
        std::vector<uint8_t> dead_end(n);
        std::vector<std::pair<int32_t, int32_t>> edges;
        for (size_t i = 0; i < n; i++) {
            int32_t old = order[i];
            edges.clear();
            for (uint32_t j = first_[(size_t)old]; j < first_[(size_t)old + 1]; j++)
                edges.emplace_back(new_atom[(size_t)lab_[j]], new_id[(size_t)dst_[j]]);
            std::sort(edges.begin(), edges.end());
            uint32_t at = first[i];
            for (auto& [l, d] : edges) {
                lab[at] = l;
                dst[at] = d;
                at++;
            }
            first[i + 1] = at;
            int32_t f = fail_[(size_t)old];
            fail[i] = f == kDead ? kDead : new_id[(size_t)f];
            mlen[i] = mlen_[(size_t)old];
            dead_end[i] = dead_end_[(size_t)old];
        }
        std::vector<int32_t> root((size_t)natoms_ + 1, 0);
        for (int32_t a = 1; a <= natoms_; a++)
            if (root_[(size_t)a] > 0) root[(size_t)new_atom[(size_t)a]] = new_id[(size_t)root_[(size_t)a]];
        first_ = std::move(first);
        lab_ = std::move(lab);
        dst_ = std::move(dst);
        fail_ = std::move(fail);
        mlen_ = std::move(mlen);
        dead_end_ = std::move(dead_end);
        root_ = std::move(root);
    }

    // Every state's failure lies closer to the root, so its row is filled
    // before the state's own, which takes what it lacks from there.
    bool make_dense() {
        size_t n = first_.size() - 1;
        // Columns a power of two, as many as the atoms up to kMaxCols, and
        // fewer when every state shifted left would not fit in an outcome.
        uint32_t col_bits = 0;
        while ((1u << col_bits) < (uint32_t)natoms_ + 1 && (1u << col_bits) < kMaxCols) col_bits++;
        while (col_bits > 0 && (n << (col_bits + 1)) >= (size_t(1) << 31)) col_bits--;
        if ((n << 1) >= (size_t(1) << 31)) return false;
        cols_ = 1u << col_bits;
        row_shift_ = col_bits + 1;
        rows_ = (uint32_t)std::min<size_t>(n, std::max<size_t>(1, kDenseBytes / (8 * cols_)));
        // Columns past the last atom are never read.
        const uint32_t used = std::min<uint32_t>(cols_, (uint32_t)natoms_ + 1);
        // Each entry twice, so that an outcome indexes its row as it stands,
        // match bit and all, without a shift on the path from one step to
        // the next.
        const size_t width = 2 * (size_t)cols_;
        dense_.assign((size_t)rows_ * width, kStop);
        auto put = [](int32_t* row, uint32_t a, int32_t v) { row[2 * a] = row[2 * a + 1] = v; };
        for (uint32_t a = 0; a < used; a++) put(dense_.data(), a, next(kRoot, a));
        for (uint32_t st = 1; st < rows_; st++) {
            int32_t* row = dense_.data() + (size_t)st * width;
            int32_t f = fail_[st];
            // A state whose failure is kDead (a match ends there) stops on
            // every atom but its own steps' and the "other" atom's: the row
            // is left as kStop.  Any other takes what it lacks from its
            // failure's row, whole.
            if (f != kDead) {
                const int32_t* frow = dense_.data() + (size_t)f * width;
                std::copy(frow, frow + 2 * (size_t)used, row);
            }
            put(row, 0, next(st, 0));
            for (uint32_t j = first_[st]; j < first_[st + 1]; j++)
                if ((uint32_t)lab_[j] < cols_) put(row, (uint32_t)lab_[j], outcome(dst_[j]));
        }
        return true;
    }

    // The characters that can begin a word (a step from the root that
    // leaves it), and whether the scan skips to them.
    void make_starts() {
        // A step from the root on atom a leaves it when root_[a] names a state.
        auto leaves_root = [&](int32_t a) { return root_[(size_t)a] > 0; };
        auto mark = [&](uint32_t c) { starts_bmp_[c >> 3] |= (uint8_t)(1u << (c & 7)); };
        starts_bmp_.assign(0x10000 / 8, 0);
        for (uint32_t c = 0; c < 256; c++)
            if ((starts1_[c] = leaves_root(latin1_[c]))) mark(c);
        // Above Latin-1 a character's atom is that of its key (its lower
        // case when case is ignored), and a character that is no key's
        // stays in the root.  So only the keys, and what lower-cases into
        // them, need asking: a few thousand steps, not 65,280 per build.
        for (size_t i = 0; i <= hmask_; i++) {
            uint32_t k = hkeys_[i];
            if (k == kEmpty || k < 256 || k >= 0x10000 || !leaves_root(hvals_[i])) continue;
            if (!fold_ || lower(k) == k) mark(k);
        }
        if (fold_)
            for (auto [c, lo] : lowered_bmp())
                if (leaves_root(lookup(lo))) mark(c);
        int printable = 0;
        for (uint32_t c = 0x20; c < 0x7F; c++) printable += starts1_[c];
        skip_ = printable <= kRareStarts;
    }

    int32_t atom(uint32_t c) const {
        if (c < 256) return latin1_[c];
        return lookup(fold_ ? lower(c) : c);
    }

    int32_t step(int32_t state, int32_t a) const {
        uint32_t lo = first_[(size_t)state], hi = first_[(size_t)state + 1];
        if (hi - lo <= 8) {
            for (uint32_t j = lo; j < hi; j++)
                if (lab_[j] == a) return dst_[j];
            return 0;
        }
        const int32_t* b = lab_.data() + lo;
        const int32_t* e = lab_.data() + hi;
        const int32_t* p = std::lower_bound(b, e, a);
        return (p != e && *p == a) ? dst_[lo + (uint32_t)(p - b)] : 0;
    }

    // The set K of every position, as the pattern compiler sees it.  The
    // parser turns an alternation whose words share all but their last
    // character into that prefix followed by a character set, which the
    // compiler lower-cases and completes differently from single literals.
    void position_sets(const std::vector<Word>& alts, bool fold, const Fixes& fixes,
                       std::vector<std::vector<int>>& pos_kid, std::vector<std::vector<uint32_t>>& ks,
                       std::vector<bool>& k_exact) {
        std::map<std::pair<std::vector<uint32_t>, bool>, int> interned;
        auto intern = [&](std::vector<uint32_t> k, bool exact) {
            std::sort(k.begin(), k.end());
            k.erase(std::unique(k.begin(), k.end()), k.end());
            auto key = std::make_pair(k, exact);
            auto it = interned.find(key);
            if (it != interned.end()) return it->second;
            int id = (int)ks.size();
            interned.emplace(std::move(key), id);
            ks.push_back(std::move(k));
            k_exact.push_back(exact);
            return id;
        };

        size_t len = alts[0].size();
        bool charset = alts.size() >= 2;
        bool last_differs = false;
        for (const Word& w : alts) {
            if (w.size() != len) {
                charset = false;
                break;
            }
            if (!std::equal(w.begin(), w.end() - 1, alts[0].begin())) {
                charset = false;
                break;
            }
            if (w.back() != alts[0].back()) last_differs = true;
        }
        charset = charset && last_differs;

        int set_kid = -1;
        if (charset && fold) {
            // The compiler's character-set step: each literal lower-cased
            // (again after its map grows past 256 or 65536 entries), its
            // extra cases added, and what does not fit in the map kept as a
            // lower-cased literal.  "Cased" is judged on the lowered values.
            std::vector<uint32_t> k;
            bool hascased = false;
            uint32_t size = 256;
            for (const Word& w : alts) {
                uint32_t av = w.back();
                for (;;) {
                    av = lower(av);
                    bool fits = av < size;
                    if (fits) {
                        k.push_back(av);
                        auto f = fixes.find(av);
                        if (f != fixes.end()) {
                            for (uint32_t x : f->second) {
                                if (x >= size) {
                                    fits = false;
                                    break;
                                }
                                k.push_back(x);
                            }
                        }
                    }
                    if (fits) {
                        if (!hascased && cased(av)) hascased = true;
                        break;
                    }
                    if (size == 256) {
                        size = 0x10000;
                        continue;
                    }
                    if (!hascased && cased(av)) hascased = true;
                    k.push_back(av);
                    break;
                }
            }
            set_kid = intern(std::move(k), !hascased);
        }

        // The set of each literal character, met once and reused.
        std::vector<int> bmp_kid(0x10000, -1);
        std::unordered_map<uint32_t, int> literal_kid;
        pos_kid.resize(alts.size());
        for (size_t a = 0; a < alts.size(); a++) {
            const Word& w = alts[a];
            pos_kid[a].resize(w.size());
            for (size_t i = 0; i < w.size(); i++) {
                uint32_t c = w[i];
                if (charset && i + 1 == w.size()) {
                    pos_kid[a][i] = fold ? set_kid : intern({c}, true);
                    continue;
                }
                int& known = c < 0x10000 ? bmp_kid[c] : literal_kid.try_emplace(c, -1).first->second;
                if (known >= 0) {
                    pos_kid[a][i] = known;
                    continue;
                }
                int id;
                if (!fold || !cased(c)) {
                    id = intern({c}, true);
                } else {
                    uint32_t lo = lower(c);
                    std::vector<uint32_t> k{lo};
                    auto f = fixes.find(lo);
                    if (f != fixes.end()) k.insert(k.end(), f->second.begin(), f->second.end());
                    id = intern(std::move(k), false);
                }
                known = id;
                pos_kid[a][i] = id;
            }
        }
    }

    // Splits the code points named by the sets into atoms: two code points
    // share an atom when exactly the same sets hold them, so every set is a
    // union of atoms and a text character needs just one.
    void make_atoms(const std::vector<std::vector<uint32_t>>& ks, std::vector<std::vector<int32_t>>& k_atoms) {
        std::unordered_map<uint32_t, std::vector<int>> holders;
        for (size_t k = 0; k < ks.size(); k++)
            for (uint32_t v : ks[k]) holders[v].push_back((int)k);
        std::map<std::vector<int>, int32_t> by_holders;
        std::vector<std::pair<uint32_t, int32_t>> atom_of;
        atom_of.reserve(holders.size());
        for (auto& [v, hs] : holders) {
            auto it = by_holders.find(hs);
            int32_t a;
            if (it == by_holders.end()) {
                a = ++natoms_;
                by_holders.emplace(hs, a);
            } else {
                a = it->second;
            }
            atom_of.emplace_back(v, a);
        }
        uint32_t cap = 16;
        while (cap < 2 * atom_of.size() + 2) cap <<= 1;
        hkeys_.assign(cap, kEmpty);
        hvals_.assign(cap, 0);
        hmask_ = cap - 1;
        for (auto& [v, a] : atom_of) {
            uint32_t i = hash(v) & hmask_;
            while (hkeys_[i] != kEmpty) i = (i + 1) & hmask_;
            hkeys_[i] = v;
            hvals_[i] = a;
        }
        for (uint32_t c = 0; c < 256; c++) latin1_[c] = lookup(fold_ ? lower(c) : c);
        k_atoms.resize(ks.size());
        for (size_t k = 0; k < ks.size(); k++) {
            for (uint32_t v : ks[k]) k_atoms[k].push_back(lookup(v));
            std::sort(k_atoms[k].begin(), k_atoms[k].end());
            k_atoms[k].erase(std::unique(k_atoms[k].begin(), k_atoms[k].end()), k_atoms[k].end());
        }
    }

    // The trie of every word spelt in atoms; a position whose set spans
    // several atoms puts one path through each.  The spellings are sorted,
    // so the trie grows along the previous spelling and every state's
    // transitions come out in ascending order.
    bool make_trie(const std::vector<std::vector<int>>& pos_kid, const std::vector<std::vector<int32_t>>& k_atoms,
                   const std::vector<Word>& alts) {
        std::vector<int32_t> flat;
        std::vector<std::pair<size_t, size_t>> spelt;  // offset and length in flat
        // Spelling out several-atom positions multiplies paths; beyond a
        // bound the pattern's own search is the better tool.
        size_t budget = 8 * alts.size() + 4096;
        for (const std::vector<int>& kid : pos_kid) {
            size_t paths = 1;
            for (int k : kid) {
                paths *= k_atoms[(size_t)k].size();
                if (paths > budget) return false;
            }
            budget -= paths - 1;
            std::vector<size_t> pick(kid.size(), 0);
            for (size_t p = 0; p < paths; p++) {
                spelt.emplace_back(flat.size(), kid.size());
                for (size_t i = 0; i < kid.size(); i++) flat.push_back(k_atoms[(size_t)kid[i]][pick[i]]);
                for (size_t i = kid.size(); i-- > 0;) {
                    if (++pick[i] < k_atoms[(size_t)kid[i]].size()) break;
                    pick[i] = 0;
                }
            }
        }
        std::sort(spelt.begin(), spelt.end(), [&](const auto& x, const auto& y) {
            return std::lexicographical_compare(flat.begin() + (ptrdiff_t)x.first,
                                                flat.begin() + (ptrdiff_t)(x.first + x.second),
                                                flat.begin() + (ptrdiff_t)y.first,
                                                flat.begin() + (ptrdiff_t)(y.first + y.second));
        });

        std::vector<int32_t> depth{0};
        std::vector<uint8_t> terminal{0};
        struct Edge {
            int32_t from, label, to;
        };
        std::vector<Edge> edges;
        std::vector<int32_t> path{kRoot};
        const int32_t* prev = nullptr;
        size_t prev_len = 0;
        for (const auto& [off, len] : spelt) {
            const int32_t* w = flat.data() + off;
            size_t lcp = 0;
            while (lcp < len && lcp < prev_len && w[lcp] == prev[lcp]) lcp++;
            path.resize(lcp + 1);
            for (size_t i = lcp; i < len; i++) {
                int32_t t = (int32_t)depth.size();
                depth.push_back((int32_t)i + 1);
                terminal.push_back(0);
                edges.push_back({path.back(), w[i], t});
                path.push_back(t);
            }
            terminal[(size_t)path[len]] = 1;
            prev = w;
            prev_len = len;
        }

        size_t n = depth.size();
        root_.assign((size_t)natoms_ + 1, 0);
        first_.assign(n + 1, 0);
        for (const Edge& e : edges) first_[(size_t)e.from + 1]++;
        for (size_t s = 0; s < n; s++) first_[s + 1] += first_[s];
        lab_.resize(edges.size());
        dst_.resize(edges.size());
        std::vector<uint32_t> fill(first_.begin(), first_.end() - 1);
        for (const Edge& e : edges) {
            uint32_t j = fill[(size_t)e.from]++;
            lab_[j] = e.label;
            dst_[j] = e.to;
            if (e.from == kRoot) root_[(size_t)e.label] = e.to;
        }
        // Only words end at terminal states, so a state's own match is its
        // depth; others take theirs from the failure chain below.
        mlen_.assign(n, 0);
        for (size_t s = 0; s < n; s++)
            if (terminal[s]) mlen_[s] = depth[s];
        return true;
    }

    void make_failures() {
        size_t n = first_.size() - 1;
        fail_.assign(n, kRoot);
        dead_end_.assign(n, 0);
        std::vector<int32_t> queue;
        queue.reserve(n);
        for (uint32_t j = first_[0]; j < first_[1]; j++) {
            int32_t t = dst_[j];
            // After a match the scan may only extend it.
            fail_[(size_t)t] = mlen_[(size_t)t] ? kDead : kRoot;
            dead_end_[(size_t)t] = mlen_[(size_t)t] ? 1 : 0;
            queue.push_back(t);
        }
        for (size_t q = 0; q < queue.size(); q++) {
            int32_t s = queue[q];
            for (uint32_t j = first_[(size_t)s]; j < first_[(size_t)s + 1]; j++) {
                int32_t a = lab_[j], t = dst_[j];
                queue.push_back(t);
                if (mlen_[(size_t)t]) {
                    fail_[(size_t)t] = kDead;
                    dead_end_[(size_t)t] = 1;
                    continue;
                }
                int32_t f = fail_[(size_t)s];
                for (;;) {
                    if (f == kDead) break;
                    int32_t g = f == kRoot ? root_[(size_t)a] : step(f, a);
                    if (g > 0) {
                        f = g;
                        break;
                    }
                    if (f == kRoot) break;
                    f = fail_[(size_t)f];
                }
                fail_[(size_t)t] = f;
                if (f == kDead) {
                    dead_end_[(size_t)t] = 1;
                } else if (f != kRoot) {
                    mlen_[(size_t)t] = mlen_[(size_t)f];
                    dead_end_[(size_t)t] = dead_end_[(size_t)f];
                }
            }
        }
    }
};

}  // namespace litmatch
