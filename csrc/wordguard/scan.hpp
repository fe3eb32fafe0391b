// WordGuard's scan: a breadth-first walk of the trie of canonical words over
// the text, one thread per partial match, threads in the same state merged
// (engine.hpp states the invariants).  Included by engine.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wg {

namespace detail {

// The runs of text between whitespace decide whether a character may be
// read another way; the scan asks about the same run over and over.
struct RunFlags {
    bool alpha = false;     // holds a letter: leetspeak may be read in it
    bool lookalike = false;  // holds a Latin letter, or only letters that look like Latin ones
};

}  // namespace detail

template <class T, bool Filter>
class Scan {
public:
    Scan(const Engine& g, const T* s, size_t n, const std::vector<uint32_t>& idx) : g_(g), s_(s), n_(n), idx_(idx) {}

    void run(std::vector<Hit>& hits) const;

private:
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
        size_t a = j, b = j;
        while (a > 0 && !at(a - 1).space) a--;
        while (b < n_ && !at(b).space) b++;
        bool alpha = false, latin = false, all_look = true;
        for (size_t k = a; k < b; k++) {
            const Entry& e = at(k);
            if (!e.alpha) continue;
            alpha = true;
            latin |= e.latin;
            all_look &= e.look_ok;
        }
        run_a_ = a;
        run_b_ = b;
        run_flags_ = {alpha, alpha && (latin || all_look)};
        return run_flags_;
    }

    // Calls f for each way the character at j may be read there.
    template <class F>
    void readings(size_t j, const Entry& e, F&& f) const {
        f(e.main);
        if (!e.alt_n) return;
        const detail::RunFlags r = run_at(j);
        const Reading* alt = g_.alts(e);
        for (uint32_t k = 0; k < e.alt_n; k++) {
            if ((alt[k].kind == kAltLeet && r.alpha) || (alt[k].kind == kAltLookalike && r.lookalike)) f(alt[k]);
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
    // ask about the characters of one run over and over: the run is kept.
    bool alone(size_t x) const {
        const Entry& e = at(x);
        if (x >= alone_a_ && x < alone_b_ && e.main.canon == alone_canon_ && e.cls != kInvisible) return alone_val_;
        auto same = [&](const Entry& o) { return o.cls == kInvisible || (collapse_ && o.main.canon == e.main.canon); };
        size_t a = x, b = x + 1;
        while (a > 0 && same(at(a - 1))) a--;
        while (b < n_ && same(at(b))) b++;
        const bool val = !(a > 0 && at(a - 1).letter && at(a - 1).cls == kWord) &&
                         !(b < n_ && at(b).letter && at(b).cls == kWord);
        if (collapse_) {
            alone_a_ = a;
            alone_b_ = b;
            alone_canon_ = e.main.canon;
            alone_val_ = val;
        }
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
        if (!e.starts) return false;
        if constexpr (Filter) {
            if (!e.starts_bound && !left_ok(j)) return false;
            if (j + 1 < n_ && (uint32_t)s_[j] < 128 && (uint32_t)s_[j + 1] < 128) {
                const uint32_t a = (uint32_t)s_[j], b = (uint32_t)s_[j + 1];
                return pair_worth(j, g_.pair(a, b), g_.pair_node(a, b));
            }
            if (j + 1 == n_ || e.alt_n) return true;
            int32_t node = -1;
            const uint8_t v = g_.classify(e, at(j + 1), node);
            return pair_worth(j, v, node);
        }
        return true;
    }

    bool pair_worth(size_t j, uint8_t v, int32_t node) const {
        switch (v) {
        case kPairStarts: return true;
        case kPairThroughGap: return gap_may_follow(j, j + 2, at(j).main.start);
        case kPairReads: return run_may_match(j + 1, node);
        default: return false;
        }
    }

    // A live match at `node`, whose last character read is the narrow letter
    // at p and which must pass over visible noise no word reads there, can go
    // on only to a character q with gap_ok(p, q).  `from` is the first
    // character after the first noise.
    bool gap_may_follow(size_t p, size_t from, int32_t node) const {
        const int max_skip = g_.options().max_skip;
        if (max_skip == 0) return false;
        const bool lone = alone(p);
        int gap = 1;
        for (size_t k = from; k < n_; k++) {
            const Entry& q = at(k);
            if (q.cls == kInvisible) continue;
            if (q.alt_n) return true;
            const bool joins = !q.wide && (!q.letter || (lone && alone(k)));
            if (joins && (g_.walk(node, q.main) >= 0 || (g_.options().collapse && q.main.canon == at(p).main.canon)))
                return true;
            if (q.cls == kWord || ++gap > max_skip) return false;
        }
        return false;
    }

    // A match with one way on: the character at p was just read, reaching
    // `node`, nothing passed over since.  Follows it while the text leaves it
    // that one way: whether it can still reach a word.
    bool run_may_match(size_t p, int32_t node) const {
        for (;;) {
            if (g_.word_at(node) >= 0) return true;
            const size_t k = p + 1;
            if (k >= n_) return false;
            const Entry& q = at(k);
            if (q.cls == kInvisible || q.alt_n) return true;
            const Entry& f = at(p);
            const int32_t next = g_.walk(node, q.main);
            if (g_.options().collapse && q.main.canon == f.main.canon) {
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

    size_t next_start(size_t j) const {
        if constexpr (Filter && sizeof(T) == 1) {
            // Most characters of running text start no word, or follow a
            // letter so that only a word without edges could start there.
            // ASCII holds no format character or mark: the character before
            // is the one the left edge looks at, and the pair table says
            // whether the next one ends every match at once.
            const uint8_t* may = g_.ascii_may_start_table();
            const uint8_t* pair = g_.pair_table();
            const T* s = s_;
            const size_t n = n_;
            // The first character has none before it: it is read as after a
            // space, and the loop below never looks before the text.
            if (j == 0 && n > 1) {
                if ((uint32_t)s[0] < 128 && (uint32_t)s[1] < 128) {
                    if (may[(uint32_t)' ' << 7 | s[0]] && pair[(uint32_t)s[0] << 7 | s[1]] && worth_starting(0))
                        return 0;
                } else if (worth_starting(0)) {
                    return 0;
                }
                j = 1;
            }
            for (; j + 1 < n; j++) {
                const uint32_t b = s[j - 1], c = s[j], nx = s[j + 1];
                if ((b | c | nx) < 128) {
                    if (!may[b << 7 | c] || !pair[c << 7 | nx]) continue;
                }
                if (worth_starting(j)) return j;
            }
            for (; j < n_; j++)
                if (worth_starting(j)) return j;
            return n_;
        }
        for (; j < n_; j++)
            if (worth_starting(j)) return j;
        return n_;
    }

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
                        } else if (top < 0) {
                        } else if (pa > pt) {
                            if (g_.chain_up_break(a.node) != g_.chain_up_break(t.node)) continue;
                            if (leads_several(g_.in_atom(t.node))) continue;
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

    // Whether a character of the text reads as several atoms that begin with
    // `atom` (ß as ss).  A thread further on along a run of that atom cannot
    // stand in for one further back then: it reads a repeat of one atom,
    // never of a reading of several, so the one further back may reach the
    // end of the run with it where the one further on overshoots.  Found out
    // once a scan, when first asked: most scans never ask.
    bool leads_several(int32_t atom) const {
        if (!leads_ready_) {
            leads_ready_ = true;
            leads_.assign(g_.atom_count() + 1, 0);
            for (size_t j = 0; j < n_; j++) {
                if ((uint32_t)s_[j] < 128) continue;  // ASCII reads as one atom or none
                if (const int32_t a = g_.lead_of_several(at(j).main)) leads_[(size_t)a] = 1;
            }
        }
        return leads_[(size_t)atom] != 0;
    }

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
    mutable Merge groups_;  // drop_dominated's table of groups
    struct Reps {
        uint32_t hi, lo;  // the trusted threads that started first, furthest on and furthest back
    };
    mutable std::vector<Reps> reps_;
    // The stretch of copies of one character (and invisible ones) that the
    // last answer of alone() holds for.
    mutable size_t alone_a_ = 1, alone_b_ = 0;
    mutable uint32_t alone_canon_ = 0;
    mutable bool alone_val_ = false;
    mutable detail::RunFlags run_flags_;
    mutable bool leads_ready_ = false;
    mutable std::vector<uint8_t> leads_;  // per atom: see leads_several()
};

template <class T, bool Filter>
void Scan<T, Filter>::run(std::vector<Hit>& hits) const {
    // Kept between scans on this thread: most texts need few threads, and
    // making the vectors anew for each text cost more than its scan.
    thread_local std::vector<Thread> cur, next;
    thread_local Merge merge;
    cur.clear();
    next.clear();
    const int max_skip = g_.options().max_skip;
    const bool collapse = g_.options().collapse;
    auto add = [&](const Thread& t) {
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
    };
    size_t pos = 0;
    while (pos < n_) {
        cur.clear();
        bool found = false;
        size_t best_start = 0, best_end = 0;
        int32_t best_word = -1;
        auto record = [&](const Thread& t, size_t end, int32_t node) {
            const int32_t w = g_.word_at(node);
            if (w < 0 || !trusted(t.reps)) return;
            if (g_.spaced(w) && (!t.left_ok || !right_ok(end))) return;
            const size_t st = t.start;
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
        size_t j = pos;
        for (; j < n_; j++) {
            const bool skipped = cur.empty();
            if (skipped) {
                if (found) break;
                j = next_start(j);
                if (j == n_) break;
            }
            const Entry& e = at(j);
            // Passed over by every live thread, and no match starts here.
            if (e.cls == kInvisible) continue;
            next.clear();
            merge.reset(cur.size() + 4);
            for (const Thread& t : cur) {
                if (t.gap == 0 || gap_ok(t.last, j)) {
                    bool repeated = false;
                    readings(j, e, [&](const Reading& r) {
                        const int32_t nd = g_.walk(t.node, r);
                        if (nd >= 0) {
                            Thread u{nd, (uint32_t)j, r.canon, 0, t.start, t.reps, t.left_ok};
                            add(u);
                            record(u, j + 1, nd);
                        }
                        if (collapse && !repeated && r.canon == t.lastcanon) {
                            repeated = true;
                            Thread u{t.node, (uint32_t)j, r.canon, 0, t.start, (uint8_t)(t.reps < 2 ? t.reps + 1 : 2),
                                     t.left_ok};
                            add(u);
                            record(u, j + 1, t.node);
                        }
                    });
                }
                if (e.cls == kVisible && t.gap < max_skip) {
                    Thread u = t;
                    u.gap++;
                    add(u);
                }
            }
            // A match never starts on a character passed over, and none
            // starts after the leftmost one found.
            if (!found && (skipped || worth_starting(j))) {
                const bool lok = left_ok(j);
                readings(j, e, [&](const Reading& r) {
                    if (r.start < 0) return;
                    Thread u{r.start, (uint32_t)j, r.canon, 0, (uint32_t)j, 0, lok};
                    add(u);
                    if (lok || g_.unspaced_below(r.start)) record(u, j + 1, r.start);
                });
            }
            // The unfiltered scan keeps every thread: the tests hold the two
            // against each other.
            if constexpr (Filter)
                if (next.size() > 1) drop_dominated(next);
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
    Scan<T, true>(*this, s, n, idx).run(hits);
}

template <class T>
void Engine::find_unfiltered(const T* s, size_t n, const std::vector<uint32_t>& idx, std::vector<Hit>& hits) const {
    Scan<T, false>(*this, s, n, idx).run(hits);
}

}  // namespace wg
