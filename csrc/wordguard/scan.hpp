// WordGuard's scan: a breadth-first walk of the trie of canonical words over
// the text, one thread per partial match, threads in the same state merged
// (engine.hpp states the invariants).  Included by engine.hpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wg {

namespace detail {

// The runs of text between whitespace decide whether a character may be
// read another way; the scan asks about the same run over and over.
// One byte, the kAlt* kinds of reading the run lets count, so that a
// character's other readings count where e.alt_kinds & bits (and so that it
// is stored and read back whole: three bools stored apart and read together
// stalled every look at a run).
struct RunFlags {
    uint8_t bits = 0;
    // Holds a letter: leetspeak may be read in it.
    bool alpha() const { return bits & kAltLeet; }
    // Holds a Latin letter, or only letters that look like Latin ones.
    bool lookalike() const { return bits & kAltLookalike; }
    // Holds a Cyrillic letter: its Latin letters may be read as Cyrillic ones.
    bool cyrillic() const { return bits & kAltCyrillic; }
};


// A thread as the memo of moves keeps it: its start replaced by its rank
// among the starts of the threads alive with it, so that the same threads
// met again later in the text, or in another text, are the same state.
struct MemoThread {
    int32_t node;
    uint32_t lastcanon;
    int32_t gap;
    uint32_t rank;
    uint8_t reps;
    bool left_ok;
    bool operator==(const MemoThread&) const = default;
};

// The memo of moves: a lazily built automaton over the states of the whole
// set of threads.  A move is keyed by the state, the character's entry and
// what the text around it says (whether a match may start there and its left
// edge, the run's flags, which gaps may be passed over); it gives the next
// state and where each of its starts comes from.  Hostile text keeps many
// threads alive for a long stretch, but meets few such states: one lookup a
// character then does the work of all of them.
struct Memo {
    static constexpr uint32_t kNew = UINT32_MAX;  // a start made at the character
    // Bounds on what one memo holds; past them it is emptied and built again.
    static constexpr size_t kMaxStates = 1u << 15, kMaxThreads = 1u << 18, kMaxMoves = 1u << 18,
                            kMaxMaps = 1u << 20;
    struct State {
        uint32_t off, len;  // its threads, in `threads`, in the order the scan keeps them
        uint32_t ranks;     // starts
        uint32_t gapmask;   // bit g: a thread has gap g > 0
    };
    struct Move {
        uint32_t next, map_off;  // the next state; per start of it, the start it keeps (or kNew), in `maps`
        uint32_t end_off, end_n;  // the matches that may end at the character, in `ends`
        // Unless `general`, the map drops the `drop` oldest starts, keeps the
        // next `keep` in order, and adds the new one last if `add_new`.
        uint32_t drop, keep;
        bool add_new, general;
        uint32_t gapmask;  // the next state's
        bool empty;        // the next state has no thread
    };
    // A match that ends at the character of a move: its start (a rank, or
    // kNew), its word, and whether it needs no letter after it.
    struct End {
        uint32_t rank;
        int32_t word;
        bool right;
    };

    uint64_t serial = 0;  // the engine it was built for
    std::vector<MemoThread> threads;
    std::vector<State> states;
    std::vector<uint32_t> state_slot;  // open addressing: state + 1, 0 empty
    std::vector<uint64_t> move_key;
    std::vector<uint32_t> move_slot;  // move + 1, 0 empty
    std::vector<Move> moves;
    std::vector<uint32_t> maps;
    std::vector<End> ends;

    // A move's key gives the state 21 bits (run_memo).
    static_assert(kMaxStates + 2 < (1u << 21));

    void clear(uint64_t s) {
        serial = s;
        threads.clear();
        states.clear();
        moves.clear();
        maps.clear();
        ends.clear();
        state_slot.assign(1024, 0);
        move_key.assign(4096, 0);
        move_slot.assign(4096, 0);
    }
    bool full() const {
        return states.size() >= kMaxStates || threads.size() >= kMaxThreads || moves.size() >= kMaxMoves ||
               maps.size() >= kMaxMaps || ends.size() >= kMaxMaps;
    }

    static uint64_t hash(const MemoThread* t, size_t n) {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
        for (size_t i = 0; i < n; i++) {
            h = (h ^ (uint64_t)(uint32_t)t[i].node) * 0xC2B2AE3D27D4EB4Full;
            h = (h ^ ((uint64_t)t[i].lastcanon << 20 ^ (uint64_t)(uint32_t)t[i].gap)) * 0x165667B19E3779F9ull;
            h = (h ^ ((uint64_t)t[i].rank << 3 ^ (uint64_t)t[i].reps << 1 ^ (uint64_t)t[i].left_ok)) * 0x9E3779B97F4A7C15ull;
            h ^= h >> 31;
        }
        return h;
    }

    // The state of threads v (ranks from 0), made if new.
    uint32_t intern(const std::vector<MemoThread>& v) {
        if ((states.size() + 1) * 2 > state_slot.size()) {
            std::vector<uint32_t> old(state_slot.size() * 2, 0);
            old.swap(state_slot);
            for (uint32_t id = 0; id < states.size(); id++) place_state(id, hash(&threads[states[id].off], states[id].len));
        }
        const uint64_t h = hash(v.data(), v.size());
        const size_t mask = state_slot.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const uint32_t at = state_slot[i];
            if (at == 0) break;
            const State& st = states[at - 1];
            if (st.len == v.size() && std::equal(v.begin(), v.end(), threads.begin() + st.off)) return at - 1;
        }
        State st{(uint32_t)threads.size(), (uint32_t)v.size(), 0, 0};
        for (const MemoThread& t : v) {
            st.ranks = std::max(st.ranks, t.rank + 1);
            if (t.gap > 0) st.gapmask |= 1u << t.gap;
        }
        threads.insert(threads.end(), v.begin(), v.end());
        states.push_back(st);
        place_state((uint32_t)states.size() - 1, h);
        return (uint32_t)states.size() - 1;
    }
    void place_state(uint32_t id, uint64_t h) {
        const size_t mask = state_slot.size() - 1;
        size_t i = h & mask;
        while (state_slot[i]) i = (i + 1) & mask;
        state_slot[i] = id + 1;
    }

    static size_t key_hash(uint64_t k) {
        k ^= k >> 29;
        k *= 0xBF58476D1CE4E5B9ull;
        return (size_t)(k ^ (k >> 32));
    }
    const Move* find(uint64_t key) const {
        const size_t mask = move_slot.size() - 1;
        for (size_t i = key_hash(key) & mask;; i = (i + 1) & mask) {
            const uint32_t at = move_slot[i];
            if (at == 0) return nullptr;
            if (move_key[i] == key) return &moves[at - 1];
        }
    }
    const Move& add(uint64_t key, const Move& m) {
        if ((moves.size() + 1) * 2 > move_slot.size()) {
            std::vector<uint64_t> ok(move_key.size() * 2, 0);
            std::vector<uint32_t> os(move_slot.size() * 2, 0);
            ok.swap(move_key);
            os.swap(move_slot);
            for (size_t i = 0; i < ok.size(); i++)
                if (os[i]) place_move(ok[i], os[i]);
        }
        moves.push_back(m);
        place_move(key, (uint32_t)moves.size());
        return moves.back();
    }
    void place_move(uint64_t key, uint32_t at) {
        const size_t mask = move_slot.size() - 1;
        size_t i = key_hash(key) & mask;
        while (move_slot[i]) i = (i + 1) & mask;
        move_key[i] = key;
        move_slot[i] = at;
    }
};

// Whether a text may hold a Cyrillic letter at all: some code unit reaches
// the first one's code point.  Latin text of two bytes a character (Polish,
// Czech) never does, and Chinese and Russian text at once; so a look of a
// few instructions a character (text of one byte is never asked).
template <class T>
bool cyrillic_possible(const T* s, size_t n) {
    static_assert(sizeof(T) > 1);
    constexpr T lo = (T)ucd::data::cyrillic_ranges[0];
    for (size_t k = 0; k < n; k += 64) {
        const size_t end = n - k < 64 ? n : k + 64;
        T top = 0;
        for (size_t i = k; i < end; i++) top = s[i] > top ? s[i] : top;
        if (top >= lo) return true;
    }
    return false;
}

}  // namespace detail

template <class T, bool Filter, bool Cyr>
class Scan {
public:
    // `cyr`: whether ucd::any_maybe_cyrillic() holds for the text, if known (-1: not yet).
    Scan(const Engine& g, const T* s, size_t n, const std::vector<uint32_t>& idx, int8_t cyr = -1)
        : g_(g), s_(s), n_(n), idx_(idx), cyr_text_(cyr) {}

    void run(std::vector<Hit>& hits) const;

private:
    // Thread steps in one scan before the memo of moves takes over: a short
    // text is done before the memo would pay for itself.
    static constexpr size_t kMemoAfter = 64;
    // Characters the start filter reads ahead of a start at most.
    static constexpr int kLookAhead = 12;
    struct Thread {
        int32_t node;
        uint32_t last;       // position of the last character read
        uint32_t lastcanon;  // the reading it was read as
        int32_t gap;         // visible noise passed over since
        uint32_t start;
        uint8_t reps;        // repeats passed over: 0, 1, or 2 for two or more
        bool left_ok;        // no letter of a narrow script right before the start
    };
    static bool trusted(uint8_t reps) { return reps != 1; }

    const Entry& at(size_t j) const {
        uint32_t c = (uint32_t)s_[j];
        if (c < 128) return g_.entry(c);
        if constexpr (sizeof(T) <= 2) return g_.bmp_entry(c);
        return g_.entry(idx_[j]);
    }

    detail::RunFlags run_at(size_t j) const {
        if (j >= run_a_ && j < run_b_) return run_flags_;
        return new_run(j);
    }
    // The kRun* flags of the character at k, from one byte where it can.
    uint8_t run_class(size_t k) const {
        const uint32_t c = (uint32_t)s_[k];
        if constexpr (sizeof(T) == 4)
            if (c >= 0x10000) return Engine::run_class_of(g_.entry(idx_[k]));
        return g_.run_table()[c];
    }
    [[gnu::noinline]] detail::RunFlags new_run(size_t j) const {
        // Letters only: what they all are (look like Latin ones) and what
        // any is.
        uint32_t any = 0, all = kRunLookOk;
        auto take = [&](uint32_t f) {
            if (f & kRunAlpha) {
                any |= f;
                all &= f;
            }
        };
        size_t a = j, b = j;
        for (uint32_t f; a > 0 && !((f = run_class(a - 1)) & kRunSpace); a--) take(f);
        for (uint32_t f; b < n_ && !((f = run_class(b)) & kRunSpace); b++) take(f);
        const bool alpha = any & kRunAlpha;
        run_a_ = a;
        run_b_ = b;
        run_flags_.bits = (uint8_t)(alpha * kAltLeet | (alpha && ((any & kRunLatin) || (all & kRunLookOk))) * kAltLookalike |
                                    ((any & kRunCyrillic) != 0) * kAltCyrillic);
        return run_flags_;
    }

    // Engine::find() gives a text no Cyrillic letter can be in (all text of
    // one byte a character, most other text) a scan with no code for
    // Cyrillic readings at all: the same code as before they existed.
    static constexpr bool kCyr = Cyr;
    static_assert(!Cyr || sizeof(T) > 1, "text of one byte a character holds no Cyrillic letter");
    // Whether the text may hold a Cyrillic letter: it is looked through once,
    // by code unit and without the entries, so that text without one (most
    // of it) never asks its runs.
    bool cyr_text() const {
        if constexpr (!kCyr) {
            return false;
        } else {
            if (cyr_text_ < 0) cyr_text_ = find_cyr_text();
            return cyr_text_ > 0;
        }
    }
    [[gnu::noinline]] bool find_cyr_text() const { return ucd::any_maybe_cyrillic(s_, n_); }
    // Whether the Latin letter at j may be read as the Cyrillic letters it
    // looks like: its run holds a Cyrillic letter.
    bool cyr_on(size_t j) const {
        return kCyr && cyr_text() && run_at(j).cyrillic();
    }
    // The same for an entry: it has such readings, and they count at j.
    bool cyr_reads(size_t j, const Entry& e) const { return e.cyr_n && cyr_on(j); }

    // Whether the text holds a character read as several that words hold;
    // asked only where threads are compared, once a scan.
    bool multi() const {
        if (multi_ < 0) {
            bool look = true;
            if constexpr (sizeof(T) == 1) {
                // ASCII reads as one character or none: only a text with a
                // byte past it is looked at, eight bytes at a time.
                uint64_t high = 0;
                size_t k = 0;
                for (; k + 8 <= n_; k += 8) {
                    uint64_t w;
                    std::memcpy(&w, s_ + k, 8);
                    high |= w;
                }
                for (; k < n_; k++) high |= (uint64_t)s_[k];
                look = (high & 0x8080808080808080ull) != 0;
            }
            bool any = false;
            for (size_t k = 0; look && k < n_ && !any; k++) any = at(k).multi;
            multi_ = any;
        }
        return multi_ > 0;
    }

    // Whether some reading of the character at j other than its canonical
    // form and its Cyrillic ones counts there (readings() reads them).
    bool alts_count(size_t j, const Entry& e) const {
        if (!e.alt_n) return false;
        return e.alt_kinds & run_at(j).bits & (kAltLeet | kAltLookalike);
    }

    // alts_count() where a match stands at `node`, its last reading `last`:
    // the run is looked at only if one of those readings would take the
    // match on there (read next by a word, or a repeat).  In Russian text
    // nearly every letter has a look-alike reading, and few go on.
    bool alts_count(size_t k, const Entry& q, int32_t node, uint32_t last) const {
        if (!q.alt_n) return false;
        const Reading* alt = g_.alts(q);
        bool go = false;
        for (uint32_t i = 0; i < q.alt_n; i++) go |= g_.walk(node, alt[i]) >= 0 || (collapse_ && alt[i].canon == last);
        return go && alts_count(k, q);
    }

    // Calls f for each way the character at j may be read there.
    template <class F>
    void readings(size_t j, const Entry& e, F&& f) const {
        f(e.main);
        if (e.alt_n) {
            const detail::RunFlags r = run_at(j);
            const Reading* alt = g_.alts(e);
            for (uint32_t k = 0; k < e.alt_n; k++) {
                if (alt[k].kind & r.bits & (kAltLeet | kAltLookalike)) f(alt[k]);
            }
        }
        if constexpr (kCyr) {
            if (cyr_reads(j, e)) {
                const Reading* alt = g_.alts(e) + e.alt_n;
                for (uint32_t k = 0; k < e.cyr_n; k++) f(alt[k]);
            }
        }
    }

    // No letter or digit of a narrow script right before j (looking past
    // format characters and combining marks).
    bool left_ok(size_t j) const {
        size_t k = j;
        while (k > 0 && at(k - 1).mark) k--;
        return !(k > 0 && at(k - 1).letter);
    }
    bool right_ok(size_t j) const {
        size_t k = j;
        while (k < n_ && at(k).mark) k++;
        return !(k < n_ && at(k).letter);
    }

    // A letter written on its own: no letter of a narrow script next to it,
    // looking past invisible characters and (collapsing repeats) past copies
    // of itself.
    // Every character of a run of copies has the same answer, and threads
    // ask about the characters of one run over and over, or of the two runs
    // either side of a gap: the last two runs are kept.
    bool alone(size_t x) const {
        const Entry& e = at(x);
        if (e.cls != kInvisible)
            for (const AloneRun& r : alone_)
                if (x >= r.a && x < r.b && e.main.canon == r.canon) return r.val;
        if (x > 0 && x + 1 < n_) {
            // Most often neither neighbour is a copy or invisible: the run is x alone.
            const Entry &l = at(x - 1), &r = at(x + 1);
            if (l.cls != kInvisible && r.cls != kInvisible && l.main.canon != e.main.canon &&
                r.main.canon != e.main.canon) {
                const bool val = !(l.letter && l.cls == kWord) && !(r.letter && r.cls == kWord);
                alone_[1] = alone_[0];
                alone_[0] = {x, x + 1, e.main.canon, val};
                return val;
            }
        }
        auto same = [&](const Entry& o) { return o.cls == kInvisible || (collapse_ && o.main.canon == e.main.canon); };
        size_t a = x, b = x + 1;
        while (a > 0 && same(at(a - 1))) a--;
        while (b < n_ && same(at(b))) b++;
        const bool val = !(a > 0 && at(a - 1).letter && at(a - 1).cls == kWord) &&
                         !(b < n_ && at(b).letter && at(b).cls == kWord);
        alone_[1] = alone_[0];
        alone_[0] = {a, b, e.main.canon, val};
        return val;
    }

    // Whether visible noise between the characters at p and q may be passed
    // over: between two CJK characters, beside a punctuation mark or symbol
    // (the word's own, as in "self - harm"), or between two letters written
    // one at a time.  Anything else would join separate words ("an album").
    bool gap_ok(size_t p, size_t q) const {
        const Entry &a = at(p), &b = at(q);
        if (a.wide && b.wide) return true;
        if (a.wide || b.wide) return false;
        if (!a.letter || !b.letter) return true;
        return alone(p) && alone(q);
    }

    // -- the start filter -------------------------------------------------------
    // Whether a match may start at j.  Without the filter: a word starts with
    // a reading of the character there.  With it: the characters after it
    // do not already end every such match.  The filter only ever answers
    // true where it cannot be sure, so both give the same hits.
    bool worth_starting(size_t j) const {
        const Entry& e = at(j);
        if constexpr (!kCyr) {
            return e.starts && main_worth(j, e);
        } else if constexpr (!Filter) {
            return e.starts || (e.cyr_starts && cyr_on(j));
        } else {
            if (!e.may_start) return false;
            // Most characters follow a letter: one look at the left edge.
            if (!e.starts_bound && !e.cyr_starts_bound) {
                if (!left_ok(j)) return false;
                if (e.starts && main_worth(j, e, true)) return true;
                return e.cyr_starts && cyr_on(j);
            }
            return (e.starts && main_worth(j, e)) || (e.cyr_starts && cyr_worth(j, e));
        }
    }

    // worth_starting() for the readings of the character other than the
    // Cyrillic ones (`left`: its left edge is known to be free).
    bool main_worth(size_t j, const Entry& e, bool left = false) const {
        if constexpr (Filter) {
            if (!left && !e.starts_bound && !left_ok(j)) return false;
            // The tables of pairs read the second character in its main
            // readings: where they end every match, a Cyrillic reading of it
            // may still go on.
            if (j + 1 < n_ && (uint32_t)s_[j] < 128 && (uint32_t)s_[j + 1] < 128) {
                int32_t node;
                const uint8_t v = ascii_pair(j, (uint32_t)s_[j], (uint32_t)s_[j + 1], node);
                return pair_worth(j, v, node) || (kCyr && g_.entry(s_[j + 1]).cyr_n && cyr_on(j));
            }
            if (j + 1 == n_) return true;
            const uint32_t a = (uint32_t)s_[j] - Engine::kCyrBase, b = (uint32_t)s_[j + 1] - Engine::kCyrBase;
            const bool cyr = a < Engine::kCyrSize && b < Engine::kCyrSize;
            const uint8_t ca = cyr ? g_.cyr_alts(a, b) : Engine::kCyrLive;
            if (ca == Engine::kCyrDead) return false;
            const Entry& f = at(j + 1);
            // Where another reading of either counts (a Russian word of
            // letters that all look like Latin ones), each is followed.
            if (ca == Engine::kCyrLive && (alts_count(j, e) || alts_count(j + 1, f) || (kCyr && f.cyr_n && cyr_on(j)))) {
                int budget = 2 * kLookAhead;
                bool may = false;
                readings(j, e, [&](const Reading& r) {
                    may = may || (r.start >= 0 && readings_may_match(j, r.start, r.canon, 0, budget));
                });
                return may;
            }
            // Read as written only.
            if (e.main.start < 0) return false;
            if (cyr) return cyr_pair_worth(j, a, b);
            int32_t node = -1;
            const uint8_t v = g_.classify(e, f, node, false);
            return pair_worth(j, v, node);
        }
        return true;
    }

    // main_worth() for two letters a, b of the Russian block (from 0) at j,
    // read as written: their tables of pairs and thirds, then the look ahead.
    bool cyr_pair_worth(size_t j, uint32_t a, uint32_t b) const {
        int32_t node = -1;
        const uint8_t v = g_.cyr_pair(a, b, node);
        if (v == kPairReads && j + 2 < n_) {
            const uint32_t c = (uint32_t)s_[j + 2] - Engine::kCyrBase;
            if (c < Engine::kCyrSize && g_.cyr_third_ends(a, b, c)) return false;
        }
        return pair_worth(j, v, node);
    }

    // worth_starting() for a Cyrillic reading of the character, where some
    // reading needs no left edge.
    [[gnu::noinline]] bool cyr_worth(size_t j, const Entry& e) const {
        if (!e.cyr_starts_bound && !left_ok(j)) return false;
        return cyr_on(j);
    }

    // The kPair* kind of the ASCII characters a, b at j, and its node.  A
    // digit or sign read as a letter makes a pair kPairStarts; where neither
    // one's run lets another reading count (numbers are common text), the
    // pair is read as written.  Each is asked in its own run: a character
    // that custom skip_chars leave to words may start one, and a space has
    // no run of its own.
    uint8_t ascii_pair(size_t j, uint32_t a, uint32_t b, int32_t& node) const {
        const uint8_t v = g_.pair(a, b);
        if (v == kPairStarts && !alts_count(j, g_.entry(a)) && !alts_count(j + 1, g_.entry(b)))
            return g_.plain_pair(a, b, node);
        node = g_.pair_node(a, b);
        return v;
    }

    bool pair_worth(size_t j, uint8_t v, int32_t node) const {
        switch (v) {
        case kPairStarts: return true;
        case kPairThroughGap: return gap_may_follow(j, j + 2, at(j).main.start, at(j).main.canon);
        case kPairReads: return run_may_match(j + 1, node);
        default: return false;
        }
    }

    // A live match at `node`, whose last character read is the narrow letter
    // at p (read as `last`) and which must pass over visible noise no word
    // reads there, can go on only to a character q with gap_ok(p, q).
    // `from` is the first character after the first noise.
    bool gap_may_follow(size_t p, size_t from, int32_t node, uint32_t last) const {
        const int max_skip = g_.options().max_skip;
        if (max_skip == 0) return false;
        const bool lone = alone(p);
        int gap = 1;
        for (size_t k = from; k < n_; k++) {
            const Entry& q = at(k);
            if (q.cls == kInvisible) continue;
            if (alts_count(k, q, node, last) || (kCyr && cyr_reads(k, q))) return true;
            const bool joins = !q.wide && (!q.letter || (lone && alone(k)));
            if (joins && (g_.walk(node, q.main) >= 0 || (g_.options().collapse && q.main.canon == last)))
                return true;
            if (q.cls == kWord || ++gap > max_skip) return false;
        }
        return false;
    }

    // A match with one way on: the character at p was just read, reaching
    // `node`, nothing passed over since.  Follows it while the text leaves it
    // that one way: whether it can still reach a word.  The look ahead is
    // bounded, or a run of one character asked about at each of its places
    // would cost its length squared: past the bound the threads (and the
    // memo of moves) decide.  `steps`: of the bound, those already taken
    // (by ascii_run_ends(), which stopped where it could not be sure).
    bool run_may_match(size_t p, int32_t node, int steps = 0) const {
        int budget = 2 * kLookAhead;
        return run_may_match(p, node, steps, budget);
    }
    // A repeat the word reads next may also be passed over: both ways are
    // followed ("hello" holds no "hell"), within `budget` steps in all.
    bool run_may_match(size_t p, int32_t node, int steps, int& budget) const {
        for (; steps < kLookAhead; steps++) {
            // A word that needs edges ends here only if no letter follows.
            if (const int32_t w = g_.word_at(node); w >= 0 && (!g_.spaced(w) || right_ok(p + 1))) return true;
            if (--budget < 0) return true;
            const size_t k = p + 1;
            if (k >= n_) return false;
            if constexpr (sizeof(T) > 1) {
                const uint32_t c = (uint32_t)s_[k] - Engine::kCyrBase;
                if (c < Engine::kCyrSize && g_.cyr_next_ends(node, c)) return false;
            }
            const Entry& q = at(k);
            if (q.cls == kInvisible) return true;
            const Entry& f = at(p);
            // Every reading so far was the main one.
            if (alts_count(k, q, node, f.main.canon) || (kCyr && cyr_reads(k, q)))
                return readings_may_match(p, node, f.main.canon, steps, budget);
            const int32_t next = g_.walk(node, q.main);
            if (g_.options().collapse && q.main.canon == f.main.canon) {
                if (q.cls != kWord) return true;
                if (next >= 0 && run_may_match(k, next, steps + 1, budget)) return true;
                p = k;
                continue;
            }
            if (q.cls != kWord) return next >= 0 || !f.letter || f.wide || gap_may_follow(p, k + 1, node, f.main.canon);
            if (next < 0) return false;
            node = next;
            p = k;
        }
        return true;
    }

    // run_may_match() where characters may be read more ways: from a match
    // that read the character at p as `last`, reaching `node`, every way
    // of reading the letters that follow is tried (a repeat read and passed
    // over).  Noise and invisible characters are left to the threads.
    bool readings_may_match(size_t p, int32_t node, uint32_t last, int steps, int& budget) const {
        for (; steps < kLookAhead; steps++) {
            if (const int32_t w = g_.word_at(node); w >= 0 && (!g_.spaced(w) || right_ok(p + 1))) return true;
            if (--budget < 0) return true;
            const size_t k = p + 1;
            if (k >= n_) return false;
            const Entry& q = at(k);
            if (q.cls == kInvisible) return true;
            if (q.cls != kWord) {
                // Noise a word reads, or a repeat, is left to the threads.
                bool read = false;
                readings(k, q, [&](const Reading& r) {
                    read = read || g_.walk(node, r) >= 0 || (collapse_ && r.canon == last);
                });
                const Entry& f = at(p);
                return read || !f.letter || f.wide || gap_may_follow(p, k + 1, node, last);
            }
            // The first way on is followed here, the others (few) each in a call.
            int32_t go = -1;
            uint32_t go_last = 0;
            bool may = false, repeated = false;
            readings(k, q, [&](const Reading& r) {
                if (may) return;
                if (const int32_t nd = g_.walk(node, r); nd >= 0) {
                    if (go < 0) {
                        go = nd;
                        go_last = r.canon;
                    } else {
                        may = readings_may_match(k, nd, r.canon, steps + 1, budget);
                    }
                }
                if (!may && collapse_ && !repeated && r.canon == last) {
                    repeated = true;
                    may = readings_may_match(k, node, last, steps + 1, budget);
                }
            });
            if (may) return true;
            if (go < 0) return false;
            node = go;
            last = go_last;
            p = k;
        }
        return true;
    }

    // The gate flags of the character at k (engine.hpp's kGate*).
    uint8_t gate_at(size_t k) const {
        const uint32_t c = (uint32_t)s_[k];
        if constexpr (sizeof(T) == 4)
            if (c >= 0x10000) return Engine::gate_of(g_.entry(idx_[k]));
        return g_.gate_table()[c];
    }

    // run_may_match() over ASCII for a text in which no Cyrillic reading
    // counts: true where it would give false, for its commonest ends (a
    // letter no word reads next; a word of the text that ends, after which
    // the match would have to pass over noise to another word of several
    // letters).  Anything else is left to it: where it returns false, p,
    // node and steps are where it stopped, and run_may_match() goes on
    // from there, as it would have come there by the same steps.
    bool ascii_run_ends(size_t& p, int32_t& node, int& steps) const {
        static_assert(!kCyr);
        const bool collapse = g_.options().collapse;
        for (; steps < kLookAhead; steps++) {
            // A word that needs edges, with an ASCII letter after it, goes on.
            const int32_t w = g_.word_at(node);
            const size_t k = p + 1;
            if (w >= 0 && (k >= n_ || !g_.spaced(w))) return false;
            if (k >= n_) return true;
            const uint32_t c = (uint32_t)s_[k], pc = (uint32_t)s_[p];
            if ((c | pc) >= 128 || (w >= 0 && !g_.entry(c).letter)) return false;
            const Entry& q = g_.entry(c);
            const Entry& f = g_.entry(pc);
            if (q.cls == kInvisible || q.alt_n) return false;
            if (collapse && q.main.canon == f.main.canon) return false;
            const int32_t next = g_.walk(node, q.main);
            if (q.cls != kWord) {
                if (next >= 0 || !f.letter || f.wide) return false;
                if (g_.options().max_skip == 0) return true;
                // gap_may_follow(p, k + 1, node): p is not alone (a letter of
                // words unlike it stands before it), so a letter of words
                // after the noise ends the match.
                if (p == 0) return false;
                const uint32_t l = (uint32_t)s_[p - 1];
                if (l >= 128) return false;
                const Entry& le = g_.entry(l);
                if (!(le.cls == kWord && le.letter && le.main.canon != f.main.canon)) return false;
                if (k + 1 >= n_) return true;
                const uint32_t d = (uint32_t)s_[k + 1];
                if (d >= 128) return false;
                const Entry& r = g_.entry(d);
                return r.cls == kWord && !r.alt_n && r.letter && !r.wide;
            }
            if (next < 0) return true;
            node = next;
            p = k;
        }
        return false;
    }

    // The start filter at j after its gate flags said a match may start
    // there (`pass`): the tables of pairs and thirds say whether the next
    // characters end every match at once (ASCII only, and only where no
    // Cyrillic reading counts), then ascii_start_rest()'s steps decide.
    bool try_start(size_t j) const {
        if constexpr (!kCyr) {
            const T* s = s_;
            const size_t n = n_;
            if (j + 1 < n && (s[j] | s[j + 1]) < 128) {
                const uint32_t a = (uint32_t)s[j], b = (uint32_t)s[j + 1];
                const uint16_t code = g_.pair_code(a, b);
                const uint8_t v = code & 3;
                if (v == kPairNone) return false;
                if (v == kPairReads && j + 2 < n) {
                    const uint32_t c = (uint32_t)s[j + 2];
                    const bool latin = sizeof(T) > 1 && c >= 128 && c < Engine::kLatinSize;
                    if (c < 128 ? g_.third_ends(code, c) : latin && g_.third_ends_latin(code, c)) return false;
                }
                // Two of three starts in English text end above (in blocks
                // of ASCII bytes, ascii_sift() takes the same two steps for
                // all the block's places at once).  In the loop over bytes
                // those are answered inline, and only the rest pay for a
                // call.  The loops over wider units take the
                // same steps written out here, so that worth_starting() is
                // inlined once (calling an inline copy of ascii_start_rest()
                // cost Polish text 4% more instructions); keep the two alike.
                if constexpr (sizeof(T) == 1) return ascii_start_rest(j, v, g_.pair_node(a, b));
                if (v == kPairReads) return ascii_run_may_match(j, g_.pair_node(a, b));
                if (v == kPairThroughGap && gap_ends_at(j)) return false;
            } else if (sizeof(T) > 1 && j + 1 < n && (uint32_t)s[j] < Engine::kLatinSize &&
                       (uint32_t)s[j + 1] < Engine::kLatinSize) {
                const uint8_t v = g_.latin_start((uint32_t)s[j], (uint32_t)s[j + 1]);
                if (v != Engine::kLatinAsk) return v == Engine::kLatinStarts;
            }
        } else if (j + 1 < n_) {
            // Two letters of Russian's block that no reading starts a word
            // with: answered before any entry is read.
            const uint32_t a = (uint32_t)s_[j] - Engine::kCyrBase, b = (uint32_t)s_[j + 1] - Engine::kCyrBase;
            if (a < Engine::kCyrSize && b < Engine::kCyrSize) {
                const uint8_t ca = g_.cyr_alts(a, b);
                if (ca == Engine::kCyrDead) return false;
                // Read as written only, after a character that is neither
                // a letter nor a mark (the block and ASCII hold no mark):
                // main_worth()'s last steps, with no entry read.
                const uint32_t before = j > 0 ? (uint32_t)s_[j - 1] : 0;
                if (ca == Engine::kCyrPlain &&
                    (j == 0 || ((before < 128 || before - Engine::kCyrBase < Engine::kCyrSize) &&
                                !(g_.gate_table()[before] & kGateLetter))))
                    return cyr_pair_worth(j, a, b);
            } else if (const uint32_t noise = (uint32_t)s_[j + 1]; a < Engine::kCyrSize && noise < 128 && j + 3 < n_) {
                // A word of one letter, then the next word.
                const uint32_t c = (uint32_t)s_[j + 2] - Engine::kCyrBase, d = (uint32_t)s_[j + 3] - Engine::kCyrBase;
                if (c < Engine::kCyrSize && d < Engine::kCyrSize && g_.cyr_gap_ends(a, noise, c, d)) return false;
            }
        }
        return worth_starting(j);
    }

    // For a kPairReads pair of ASCII characters at j, reaching `node`: what
    // worth_starting() would say, with the run walked once.
    bool ascii_run_may_match(size_t j, int32_t node) const {
        size_t p = j + 1;
        int steps = 0;
        if (ascii_run_ends(p, node, steps)) return false;
        // The pair starts a word (the table says so); its left edge is
        // left to look at.
        const Entry& e = at(j);
        if (!e.starts_bound && !left_ok(j)) return false;
        return run_may_match(p, node, steps);
    }

    // try_start() past the tables of pairs and thirds, for two ASCII
    // characters at j that read as kPair `v` (reaching `node`).
    [[gnu::noinline]] bool ascii_start_rest(size_t j, uint8_t v, int32_t node) const {
        if (v == kPairStarts && (v = ascii_pair(j, (uint32_t)s_[j], (uint32_t)s_[j + 1], node)) == kPairNone)
            return false;
        if (v == kPairReads) return ascii_run_may_match(j, node);
        if (v == kPairThroughGap && gap_ends_at(j)) return false;
        return worth_starting(j);
    }

    // For a kPairThroughGap pair at j: the two ASCII characters after it end
    // every match that passes over its noise (the table of gaps).
    bool gap_ends_at(size_t j) const {
        return j + 3 < n_ && ((uint32_t)s_[j + 2] | (uint32_t)s_[j + 3]) < 128 && g_.options().max_skip > 0 &&
               g_.gap_ends((uint32_t)s_[j + 2], (uint32_t)s_[j + 3]);
    }

    size_t next_start(size_t j) const {
        if constexpr (Filter) {
            // Most characters of running text start no word, or follow a
            // letter so that only a word without edges could start there:
            // one byte a character says so, before any entry is read.  The
            // flags of the character before are kept from the step before;
            // a mark there (never a letter) leaves the answer to
            // worth_starting(), which looks past it.  The first character
            // has none before it: it is read as after a space.
            const uint8_t* gate = g_.gate_table();
            const T* s = s_;
            const size_t n = n_;
            constexpr uint32_t kAny = kCyr ? kGateMayStart : kGateStarts;
            static_assert(kGateStartsBound == kGateStarts << 1 && kGateMayBound == kGateMayStart << 1 &&
                          kGateLetter == 4);
#if defined(__SSE2__)
            if constexpr (sizeof(T) == 1) {
                // Where no byte starts a word that needs no left edge, a
                // match starts only after a byte that is no ASCII letter or
                // digit: those places are found 16 at a time, and the gate
                // flags are read there only.
                if (!g_.byte_starts_bound()) {
                    auto gated = [&](size_t i) {
                        const uint32_t before = i > 0 ? gate[s[i - 1]] : 0;
                        return (gate[s[i]] & (kAny << ((before >> 2) & 1))) != 0;
                    };
                    for (; j < n && (j == 0 || j + 16 > n); j++)
                        if (gated(j) && try_start(j)) return j;
                    for (; j + 16 <= n; j += 16) {
                        uint32_t high;
                        uint32_t free = ~ascii_alnum16(s + j - 1, high) & 0xFFFF;
                        if (high == 0) {
                            // All ASCII: a byte before that is no ASCII letter
                            // or digit is no letter at all.
                            if (j + 18 <= n) {
                                // What the sift keeps passed the gate and
                                // the tables: try_start() after them.
                                for (free = ascii_sift(j, free); free; free &= free - 1) {
                                    const size_t i = j + (size_t)__builtin_ctz(free);
                                    const uint32_t a = s[i], b = s[i + 1];
                                    if ((a | b) < 128 ? ascii_start_rest(i, g_.pair_code(a, b) & 3, g_.pair_node(a, b))
                                                      : worth_starting(i))
                                        return i;
                                }
                                continue;
                            }
                            for (; free; free &= free - 1) {
                                const size_t i = j + (size_t)__builtin_ctz(free);
                                if ((gate[s[i]] & kAny) && try_start(i)) return i;
                            }
                            continue;
                        }
                        for (; free; free &= free - 1) {
                            const size_t i = j + (size_t)__builtin_ctz(free);
                            if (gated(i) && try_start(i)) return i;
                        }
                    }
                    for (; j < n; j++)
                        if (gated(j) && try_start(j)) return j;
                    return n_;
                }
            }
#endif
            uint32_t prev = j > 0 ? gate_at(j - 1) : 0;
            for (; j < n; j++) {
                uint32_t cur;
                if constexpr (sizeof(T) == 4) cur = gate_at(j);
                else cur = gate[s[j]];
                // The letter bit of the one before picks the flag that counts.
                const bool maybe = cur & (kAny << ((prev >> 2) & 1));
                prev = cur;
                if (maybe && try_start(j)) return j;
            }
            return n_;
        }
        for (; j < n_; j++)
            if (worth_starting(j)) return j;
        return n_;
    }

    // Of the places j + k (bit k of `free`, in a block of ASCII text after
    // a byte that is no letter, with two more bytes of text after each),
    // those the gate flags and the tables of pairs and thirds do not rule
    // out.  Worked out for all of them with no branch: about half the
    // starts of English text end in the tables, which no branch predicts.
    uint32_t ascii_sift(size_t j, uint32_t free) const {
        static_assert(!kCyr && sizeof(T) == 1);
        const uint8_t* gate = g_.gate_table();
        uint32_t keep = 0;
        for (; free; free &= free - 1) {
            const uint32_t k = (uint32_t)__builtin_ctz(free);
            const uint8_t* p = s_ + j + k;
            const uint32_t a = p[0], b = p[1], c = p[2];
            // A byte past ASCII leaves the place to try_start() (the last
            // place's own byte is past the block).
            const uint16_t code = g_.pair_code(a & 127, b & 127);
            const uint32_t v = code & 3;
            const bool dead = (v == kPairNone) | ((v == kPairReads) & (c < 128) & g_.third_ends(code, c & 127));
            keep |= (uint32_t)(((gate[a] & kGateStarts) != 0) & (((a | b) >= 128) | !dead)) << k;
        }
        return keep;
    }

#if defined(__SSE2__)
    // Bit k: the byte at p[k] is an ASCII letter or digit (16 bytes);
    // `high` the same for a byte past ASCII.
    static uint32_t ascii_alnum16(const uint8_t* p, uint32_t& high) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        high = (uint32_t)_mm_movemask_epi8(x);
        const __m128i bias = _mm_set1_epi8((char)0x80);
        // x - lo < width, unsigned, as a signed compare of both sides moved by 0x80.
        auto in = [&](__m128i v, char lo, int width) {
            return _mm_cmplt_epi8(_mm_xor_si128(_mm_sub_epi8(v, _mm_set1_epi8(lo)), bias),
                                  _mm_set1_epi8((char)(width ^ 0x80)));
        };
        const __m128i letter = in(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 26);
        const __m128i digit = in(x, '0', 10);
        return (uint32_t)_mm_movemask_epi8(_mm_or_si128(letter, digit));
    }
#endif

    // -- the threads ---------------------------------------------------------------
    // Threads of the next step, merged by state: a small open-addressing table
    // from state to thread, emptied by a new generation.
    struct Merge {
        std::vector<uint32_t> slot_gen, slot_at;
        uint32_t gen = 0;
        size_t mask = 0;
        void reset(size_t want) {
            size_t size = 16;
            while (size < want * 2) size <<= 1;
            if (size > slot_gen.size()) {
                slot_gen.assign(size, 0);
                slot_at.assign(size, 0);
                gen = 0;
            }
            mask = slot_gen.size() - 1;
            if (++gen == 0) {
                std::fill(slot_gen.begin(), slot_gen.end(), 0);
                gen = 1;
            }
        }
    };
    static uint64_t state_hash(const Thread& t) {
        uint64_t h = (uint64_t)(uint32_t)t.node * 0x9E3779B97F4A7C15ull;
        h ^= ((uint64_t)(uint32_t)t.gap << 32 | (uint64_t)t.lastcanon) * 0xC2B2AE3D27D4EB4Full;
        h ^= (uint64_t)(t.reps | (t.left_ok << 2)) * 0x165667B19E3779F9ull;
        return h ^ (h >> 29);
    }
    // Drops the threads another one makes needless: a trusted thread that
    // last read the same character with the same gap and a left edge at least
    // as free, that started no later and stands at the same node, or on the
    // same run of that character through the trie further on (it reads the
    // other's next one as a repeat) or further back (it reads each one a step
    // behind), where Engine says that holds.  Per group the trusted threads
    // that started first, furthest on and furthest back, are the ones
    // compared with: a thread kept that could have gone changes no hit.
    void drop_dominated(std::vector<Thread>& next) const {
        if (!collapse_) return;
        // Kept between scans on this thread, as the threads' own tables are:
        // made anew for each text, they cost an allocation a text.
        thread_local Merge groups_;
        thread_local std::vector<Reps> reps_;
        groups_.reset(next.size());
        auto group_hash = [](int32_t top, const Thread& t, bool left) {
            uint64_t h = (uint64_t)(uint32_t)top * 0x9E3779B97F4A7C15ull;
            h ^= ((uint64_t)(uint32_t)t.gap << 32 | (uint64_t)t.lastcanon) * 0xC2B2AE3D27D4EB4Full;
            h ^= (uint64_t)left * 0x165667B19E3779F9ull;
            return h ^ (h >> 29);
        };
        // The run holds only when the thread last read the character into
        // its node; otherwise the node is a group of its own.
        auto top_of = [&](const Thread& t) {
            return t.lastcanon == g_.in_canon(t.node) ? g_.chain_top(t.node) : ~t.node;
        };
        auto same_group = [&](const Thread& a, int32_t top, const Thread& b, bool left) {
            return top_of(a) == top && a.gap == b.gap && a.lastcanon == b.lastcanon && a.left_ok == left;
        };
        reps_.clear();
        for (uint32_t i = 0; i < next.size(); i++) {
            const Thread& t = next[i];
            if (t.reps != 2) continue;
            const int32_t top = top_of(t);
            size_t h = group_hash(top, t, t.left_ok) & groups_.mask;
            for (;; h = (h + 1) & groups_.mask) {
                if (groups_.slot_gen[h] != groups_.gen) {
                    groups_.slot_gen[h] = groups_.gen;
                    groups_.slot_at[h] = (uint32_t)reps_.size();
                    reps_.push_back({i, i});
                    break;
                }
                auto& r = reps_[groups_.slot_at[h]];
                if (!same_group(next[r.hi], top, t, t.left_ok)) continue;
                const uint32_t pt = g_.chain_pos(t.node);
                const Thread& hi = next[r.hi];
                if (t.start < hi.start || (t.start == hi.start && pt > g_.chain_pos(hi.node))) r.hi = i;
                const Thread& lo = next[r.lo];
                if (t.start < lo.start || (t.start == lo.start && pt < g_.chain_pos(lo.node))) r.lo = i;
                break;
            }
        }
        bool any = false;
        for (uint32_t i = 0; i < next.size(); i++) {
            Thread& t = next[i];
            const int32_t top = top_of(t);
            const uint32_t pt = g_.chain_pos(t.node);
            bool gone = false;
            for (int left = t.left_ok; left <= 1 && !gone; left++) {
                size_t h = group_hash(top, t, left) & groups_.mask;
                for (; groups_.slot_gen[h] == groups_.gen; h = (h + 1) & groups_.mask) {
                    const auto& r = reps_[groups_.slot_at[h]];
                    if (!same_group(next[r.hi], top, t, left)) continue;
                    for (const uint32_t ai : {r.hi, r.lo}) {
                        if (ai == i || gone) continue;
                        const Thread& a = next[ai];
                        const uint32_t pa = g_.chain_pos(a.node);
                        if (a.node == t.node) {
                            gone = a.start <= t.start && (t.reps != 2 || (bool)left != t.left_ok);
                        } else if (top < 0 || multi()) {
                            // A character read as several (ß as ss) moves a
                            // thread more than one step along a run, where a
                            // thread further on reads a repeat of one atom
                            // only and may overshoot the run's end: in a
                            // text that holds one, no node of a run stands
                            // in for another (one flag a text, which the
                            // memo of moves keys its steps by).
                        } else if (pa > pt) {
                            if (g_.chain_up_break(a.node) != g_.chain_up_break(t.node)) continue;
                            const bool strict = g_.chain_branch(a.node) != g_.chain_branch(t.node);
                            gone = strict ? a.start < t.start : a.start <= t.start;
                        } else if (g_.lag_all(a.node)) {
                            gone = a.start <= t.start;
                        }
                    }
                    break;
                }
            }
            if (gone) {
                t.reps = 3;  // marked; no thread has 3
                any = true;
            }
        }
        if (any) next.erase(std::remove_if(next.begin(), next.end(), [](const Thread& t) { return t.reps == 3; }), next.end());
    }

    [[gnu::always_inline]] void add(std::vector<Thread>& next, Merge& merge, const Thread& t) const;
    // Moves every thread of cur over the character at j into next, and
    // starts matches there when starting() says so (asked after the threads
    // moved: a hit found at j forbids it).
    template <class Rec, class Start>
    [[gnu::always_inline]] void advance(const std::vector<Thread>& cur, std::vector<Thread>& next, Merge& merge, size_t j, const Entry& e,
                 Rec&& record, Start&& starting) const;
    void to_memo(const std::vector<Thread>& v, std::vector<uint32_t>& starts, std::vector<detail::MemoThread>& out) const;
    // Goes on from j with the threads of cur through the memo of moves.
    // Returns where the plain step takes over, cur holding the threads there:
    // a character where a match may end, or (cur empty) the one after the
    // threads died out, or the end of the text.
    // Once a match is `found`, none starts, the matches from the same start
    // that end further on go to hit(start, end, word), and the memo stops
    // where the threads die out or one that started earlier ends.  Gives up
    // (gave_up set) where few moves are met twice: there the memo only adds
    // its own work.
    template <class OnHit>
    size_t run_memo(size_t j, std::vector<Thread>& cur, std::vector<Thread>& next, Merge& merge, bool found,
                    const size_t& best_start, OnHit&& hit, bool& gave_up) const;

    static bool same_state(const Thread& a, const Thread& b) {
        return a.node == b.node && a.gap == b.gap && a.lastcanon == b.lastcanon && a.reps == b.reps &&
               a.left_ok == b.left_ok;
    }

    const Engine& g_;
    const T* s_;
    size_t n_;
    const std::vector<uint32_t>& idx_;
    mutable size_t run_a_ = 1, run_b_ = 0;
    const bool collapse_ = g_.options().collapse;
    struct Reps {
        uint32_t hi, lo;  // the trusted threads that started first, furthest on and furthest back
    };
    // The stretch of copies of one character (and invisible ones) that the
    // last answer of alone() holds for.
    struct AloneRun {
        size_t a = 1, b = 0;
        uint32_t canon = 0;
        bool val = false;
    };
    mutable AloneRun alone_[2];
    mutable detail::RunFlags run_flags_;
    mutable int8_t multi_ = -1;  // multi(), once known
    mutable int8_t cyr_text_;  // whether the text may hold a Cyrillic letter, once known
};

template <class T, bool Filter, bool Cyr>
inline void Scan<T, Filter, Cyr>::add(std::vector<Thread>& next, Merge& merge, const Thread& t) const {
    // A thread that can only end in words with edges, started after a letter, is dead.
    if (!t.left_ok && !g_.unspaced_below(t.node)) return;
    if (merge.slot_gen.size() < next.size() * 2 + 2) {
        // Grown: the table is made anew from the threads so far.
        merge.reset(next.size() + 8);
        for (uint32_t i = 0; i < next.size(); i++) {
            size_t h = state_hash(next[i]) & merge.mask;
            while (merge.slot_gen[h] == merge.gen) h = (h + 1) & merge.mask;
            merge.slot_gen[h] = merge.gen;
            merge.slot_at[h] = i;
        }
    }
    size_t h = state_hash(t) & merge.mask;
    while (merge.slot_gen[h] == merge.gen) {
        Thread& o = next[merge.slot_at[h]];
        if (same_state(o, t)) {
            if (t.start < o.start) o = t;  // the same future: the earlier start wins
            return;
        }
        h = (h + 1) & merge.mask;
    }
    merge.slot_gen[h] = merge.gen;
    merge.slot_at[h] = (uint32_t)next.size();
    next.push_back(t);
}

template <class T, bool Filter, bool Cyr>
template <class Rec, class Start>
inline void Scan<T, Filter, Cyr>::advance(const std::vector<Thread>& cur, std::vector<Thread>& next, Merge& merge, size_t j,
                              const Entry& e, Rec&& record, Start&& starting) const {
    const int max_skip = g_.options().max_skip;
    next.clear();
    merge.reset(cur.size() + 4);
    for (const Thread& t : cur) {
        if (t.gap == 0 || gap_ok(t.last, j)) {
            bool repeated = false;
            readings(j, e, [&](const Reading& r) {
                const int32_t nd = g_.walk(t.node, r);
                if (nd >= 0) {
                    Thread u{nd, (uint32_t)j, r.canon, 0, t.start, t.reps, t.left_ok};
                    add(next, merge, u);
                    record(u, j + 1, nd);
                }
                if (collapse_ && !repeated && r.canon == t.lastcanon) {
                    repeated = true;
                    Thread u{t.node, (uint32_t)j, r.canon, 0, t.start, (uint8_t)(t.reps < 2 ? t.reps + 1 : 2), t.left_ok};
                    add(next, merge, u);
                    record(u, j + 1, t.node);
                }
            });
        }
        if (e.cls == kVisible && t.gap < max_skip) {
            Thread u = t;
            u.gap++;
            add(next, merge, u);
        }
    }
    // A match never starts on a character passed over; the caller says
    // whether one may start here (none starts after the leftmost one found).
    if (starting()) {
        const bool lok = left_ok(j);
        readings(j, e, [&](const Reading& r) {
            if (r.start < 0) return;
            Thread u{r.start, (uint32_t)j, r.canon, 0, (uint32_t)j, 0, lok};
            add(next, merge, u);
            if (lok || g_.unspaced_below(r.start)) record(u, j + 1, r.start);
        });
    }
    // The unfiltered scan keeps every thread: the tests hold the two
    // against each other.
    if constexpr (Filter)
        if (next.size() > 1) drop_dominated(next);
}

template <class T, bool Filter, bool Cyr>
void Scan<T, Filter, Cyr>::to_memo(const std::vector<Thread>& v, std::vector<uint32_t>& starts,
                              std::vector<detail::MemoThread>& out) const {
    starts.clear();
    for (const Thread& t : v) starts.push_back(t.start);
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    out.clear();
    for (const Thread& t : v) {
        const uint32_t rank = (uint32_t)(std::lower_bound(starts.begin(), starts.end(), t.start) - starts.begin());
        out.push_back({t.node, t.lastcanon, t.gap, rank, t.reps, t.left_ok});
    }
}

template <class T, bool Filter, bool Cyr>
template <class OnHit>
size_t Scan<T, Filter, Cyr>::run_memo(size_t j, std::vector<Thread>& cur, std::vector<Thread>& next, Merge& merge,
                                 bool found, const size_t& best_start, OnHit&& hit, bool& gave_up) const {
    thread_local detail::Memo memo_tls;
    thread_local std::vector<uint32_t> starts_tls, starts2_tls;
    thread_local std::vector<detail::MemoThread> mt_tls;
    thread_local std::vector<detail::Memo::End> ends_tls;
    std::vector<detail::Memo::End>& ends = ends_tls;
    detail::Memo& memo = memo_tls;
    std::vector<detail::MemoThread>& mt = mt_tls;
    // The starts of the state's ranks are sb[s0], sb[s0 + 1], ...: a move
    // that drops the oldest starts and keeps the others in order only moves s0.
    std::vector<uint32_t>& sb = starts_tls;
    std::vector<uint32_t>& sb2 = starts2_tls;
    size_t s0 = 0;
    if (memo.serial != g_.serial()) memo.clear(g_.serial());
    // Where each gap's thread last read a character: a thread's last read
    // character is fixed by the position and its gap.
    uint32_t ring[32];
    uint32_t head = 0;
    for (const Thread& t : cur) ring[(head - (uint32_t)t.gap) & 31] = t.last;
    to_memo(cur, sb, mt);
    if (memo.full()) memo.clear(g_.serial());
    uint32_t sid = memo.intern(mt);
    uint32_t gapmask = memo.states[sid].gapmask;
    // The threads of the state, as the plain step takes them.
    auto materialize = [&] {
        const detail::Memo::State& st = memo.states[sid];
        cur.clear();
        for (uint32_t i = 0; i < st.len; i++) {
            const detail::MemoThread& m = memo.threads[st.off + i];
            cur.push_back(
                {m.node, ring[(head - (uint32_t)m.gap) & 31], m.lastcanon, m.gap, sb[s0 + m.rank], m.reps, m.left_ok});
        }
    };
    // Threads are compared differently in a text that holds such a character.
    const bool multi = this->multi();
    bool skipped = false;  // no thread was alive: a match starts here
    size_t seen = 0, misses = 0;
    for (; j < n_; j++) {
        const Entry& e = at(j);
        if (e.cls == kInvisible) continue;
        seen++;
        // What the plain step would ask of the text here.  Where a match may
        // start, the memo starts one without the start filter's look ahead:
        // a thread the filter would have spared costs nothing more here.
        uint64_t bits = multi ? 1u << 5 : 0;
        const bool cyr = kCyr && cyr_reads(j, e);
        if (!found && (e.starts || (cyr && e.cyr_starts))) {
            const bool lok = left_ok(j);
            if (skipped || lok || e.starts_bound || (cyr && e.cyr_starts_bound)) bits |= 1 | (uint64_t)lok << 1;
        }
        if (e.alt_n) {
            const detail::RunFlags r = run_at(j);
            bits |= (uint64_t)r.alpha() << 2 | (uint64_t)r.lookalike() << 3;
        }
        bits |= (uint64_t)cyr << 4;
        for (uint32_t gm = gapmask; gm; gm &= gm - 1) {
            const int g = __builtin_ctz(gm);
            if (gap_ok(ring[(head - (uint32_t)g) & 31], j)) bits |= 1ull << (5 + g);
        }
        // The key: state (21 bits), code point (21 bits), then what the text
        // says (22 bits).  The code point, not its entry: copies of an engine
        // number the entries of the texts they met each their own way.
        const uint32_t cp = (uint32_t)s_[j];
        if (cp >= 1u << 21) {
            materialize();
            return j;
        }
        const uint64_t ebits = (uint64_t)cp << 22 | bits;
        const detail::Memo::Move* mv = memo.find((uint64_t)sid << 43 | ebits);
        if (!mv) {
            if (++misses * 4 > seen && seen >= 256) {
                materialize();
                gave_up = true;
                return j;
            }
            materialize();
            ends.clear();
            advance(
                cur, next, merge, j, e,
                [&](const Thread& t, size_t, int32_t node) {
                    const int32_t w = g_.word_at(node);
                    if (w < 0 || !trusted(t.reps)) return;
                    if (g_.spaced(w) && !t.left_ok) return;
                    ends.push_back({t.start == j ? detail::Memo::kNew : (uint32_t)t.start, w, g_.spaced(w)});
                },
                [&] { return (bits & 1) != 0; });
            if (memo.full()) {
                memo.clear(g_.serial());
                to_memo(cur, sb, mt);
                s0 = 0;
                sid = memo.intern(mt);
            }
            to_memo(next, sb2, mt);
            const uint32_t nsid = memo.intern(mt);
            detail::Memo::Move m{nsid, (uint32_t)memo.maps.size(), (uint32_t)memo.ends.size(), (uint32_t)ends.size(),
                                 0, 0, false, true, memo.states[nsid].gapmask, memo.states[nsid].len == 0};
            const uint32_t* old = sb.data() + s0;
            const uint32_t nold = memo.states[sid].ranks;
            for (detail::Memo::End x : ends) {
                if (x.rank != detail::Memo::kNew) x.rank = (uint32_t)(std::lower_bound(old, old + nold, x.rank) - old);
                memo.ends.push_back(x);
            }
            for (uint32_t s : sb2)
                memo.maps.push_back(s == j ? detail::Memo::kNew : (uint32_t)(std::lower_bound(old, old + nold, s) - old));
            // The map as a shift: the oldest starts dropped, the next ones kept in order, a new one last.
            const uint32_t* map = memo.maps.data() + m.map_off;
            uint32_t n = (uint32_t)sb2.size();
            m.add_new = n > 0 && map[n - 1] == detail::Memo::kNew;
            const uint32_t kept = n - m.add_new;
            m.drop = kept ? map[0] : 0;
            bool shift = true;
            for (uint32_t i = 0; i < kept && shift; i++) shift = map[i] == m.drop + i;
            m.keep = kept;
            m.general = !shift;
            mv = &memo.add((uint64_t)sid << 43 | ebits, m);
        }
        if (mv->end_n) {
            // Matches end here.  Before any was found, or where one that
            // started earlier ends (the threads that started later go), the
            // plain step records them; one from the same start is taken here.
            const detail::Memo::End* x = memo.ends.data() + mv->end_off;
            const bool right = right_ok(j + 1);
            bool any = false, plain = false;
            for (uint32_t i = 0; i < mv->end_n; i++) {
                if (x[i].right && !right) continue;
                any = true;
                plain |= !found || x[i].rank == detail::Memo::kNew || sb[s0 + x[i].rank] != best_start;
            }
            if (plain) {
                materialize();
                return j;
            }
            if (any)
                for (uint32_t i = 0; i < mv->end_n; i++)
                    if (!x[i].right || right) hit(best_start, j + 1, x[i].word);
        }
        if (!mv->general) {
            s0 += mv->drop;
            if (sb.size() != s0 + mv->keep) sb.resize(s0 + mv->keep);
            if (mv->add_new) sb.push_back((uint32_t)j);
            if (s0 >= 64 && s0 * 2 >= sb.size()) {
                sb.erase(sb.begin(), sb.begin() + (ptrdiff_t)s0);
                s0 = 0;
            }
        } else {
            const uint32_t nr = memo.states[mv->next].ranks;
            const uint32_t* map = memo.maps.data() + mv->map_off;
            sb2.resize(nr);
            for (uint32_t i = 0; i < nr; i++) sb2[i] = map[i] == detail::Memo::kNew ? (uint32_t)j : sb[s0 + map[i]];
            sb.swap(sb2);
            s0 = 0;
        }
        sid = mv->next;
        gapmask = mv->gapmask;
        ring[++head & 31] = (uint32_t)j;
        skipped = mv->empty;
        if (skipped && found) {
            cur.clear();
            return j + 1;
        }
        if (skipped) {
            // No thread alive: on to where the next match may start.
            const size_t k = next_start(j + 1);
            if (k >= n_) break;
            j = k - 1;
        }
    }
    cur.clear();
    return n_;
}

template <class T, bool Filter, bool Cyr>
void Scan<T, Filter, Cyr>::run(std::vector<Hit>& hits) const {
    // Kept between scans on this thread: most texts need few threads, and
    // making the vectors anew for each text cost more than its scan.
    thread_local std::vector<Thread> cur, next;
    thread_local Merge merge;
    cur.clear();
    next.clear();
    // The memo keys a thread's gap in a few bits.
    const bool memo_ok = Filter && g_.options().max_skip <= 16;
    // Thread steps so far: past a few, the memo takes over; where it gave
    // up, it is tried again after ever more.
    size_t stretch = 0, memo_from = kMemoAfter, backoff = 4096;
    size_t pos = 0;
    while (pos < n_) {
        cur.clear();
        bool found = false;
        size_t best_start = 0, best_end = 0;
        int32_t best_word = -1;
        auto hit = [&](size_t st, size_t end, int32_t w) __attribute__((always_inline)) {
            bool better = !found || st < best_start || (st == best_start && end > best_end);
            if (found && st == best_start && end == best_end) {
                // On the same stretch an allowed entry wins, then the word added first.
                const bool wa = !g_.reported(w), ba = !g_.reported(best_word);
                better = wa != ba ? wa : w < best_word;
            }
            if (better) {
                found = true;
                best_start = st;
                best_end = end;
                best_word = w;
            }
        };
        auto record = [&](const Thread& t, size_t end, int32_t node) __attribute__((always_inline)) {
            const int32_t w = g_.word_at(node);
            if (w < 0 || !trusted(t.reps)) return;
            if (g_.spaced(w) && (!t.left_ok || !right_ok(end))) return;
            hit(t.start, end, w);
        };
        size_t j = pos;
        for (; j < n_; j++) {
            const bool skipped = cur.empty();
            if (skipped) {
                if (found) break;
                j = next_start(j);
                if (j == n_) break;
            }
            // Passed over by every live thread, and no match starts here.
            if (at(j).cls == kInvisible) continue;
            if (memo_ok && !skipped && (stretch += cur.size()) > memo_from) {
                bool gave_up = false;
                j = run_memo(j, cur, next, merge, found, best_start, hit, gave_up);
                if (gave_up) {
                    memo_from = stretch + backoff;
                    backoff *= 2;
                }
                if (j >= n_) break;
                if (cur.empty()) {
                    j--;  // the threads died out: on from the next start, or the hit
                    continue;
                }
            }
            const Entry& e = at(j);
            advance(cur, next, merge, j, e, record, [&] { return !found && (skipped || worth_starting(j)); });
            if (found) {
                next.erase(std::remove_if(next.begin(), next.end(), [&](const Thread& t) { return t.start > best_start; }),
                           next.end());
            }
            std::swap(cur, next);
            if (found && cur.empty()) break;
        }
        if (!found) return;
        if (g_.reported(best_word)) hits.push_back({best_start, best_end, best_word});
        pos = best_end;
    }
}

template <class T>
void Engine::find(const T* s, size_t n, const std::vector<uint32_t>& idx, std::vector<Hit>& hits) const {
    // A text in which no Cyrillic reading can count is scanned without them,
    // so that its start filter has the tables of ASCII pairs and thirds
    // (Czech and Polish text often holds a code unit past Cyrillic's first,
    // in its quotation marks and dashes, and no Cyrillic letter).
    if constexpr (sizeof(T) > 1)
        if (detail::cyrillic_possible(s, n) && ucd::any_maybe_cyrillic(s, n))
            return Scan<T, true, true>(*this, s, n, idx, 1).run(hits);
    Scan<T, true, false>(*this, s, n, idx).run(hits);
}

template <class T>
void Engine::find_unfiltered(const T* s, size_t n, const std::vector<uint32_t>& idx, std::vector<Hit>& hits) const {
    if constexpr (sizeof(T) > 1)
        if (detail::cyrillic_possible(s, n)) return Scan<T, false, true>(*this, s, n, idx).run(hits);
    Scan<T, false, false>(*this, s, n, idx).run(hits);
}

}  // namespace wg
