"""WordGuard: banned words found through width, case, noise and repeats,
without joining separate words; spans that map back to the text exactly."""

import copy
import pickle
import unicodedata

import pytest
from hypothesis import given, settings, strategies as st

import faultdefs
from faultdefs import PromptBanError

wordguard = pytest.importorskip("vorpix.wordguard")
from vorpix.wordguard import Hit, WordGuard  # noqa: E402

WORDS = ["nude", "血腥", "ass", "anal", "hell", "self-harm", "fully naked"]


@pytest.fixture(scope="module")
def guard():
    return WordGuard(WORDS)


def hits(g, text):
    return [tuple(h) for h in g.find(text)]


# -- evasions -------------------------------------------------------------------------

@pytest.mark.parametrize("text, expected", [
    ("nude", [("nude", 0, 4)]),
    ("ｎｕｄｅ", [("nude", 0, 4)]),                       # full-width
    ("ⓝⓤⓓⓔ", [("nude", 0, 4)]),                          # circled
    ("\U0001d427\U0001d42e\U0001d41d\U0001d41e", [("nude", 0, 4)]),  # mathematical bold, astral
    ("NuDe", [("nude", 0, 4)]),
    ("n\u200bu\u200dde", [("nude", 0, 6)]),              # zero-width space and joiner
    ("n\u0301u\u0308\u0308d\u0327e", [("nude", 0, 8)]),  # combining marks, more than max_skip
    ("n u d e", [("nude", 0, 7)]),                       # letters written one at a time
    ("N.U.D.E", [("nude", 0, 7)]),
    ("n*-u  d~e", [("nude", 0, 9)]),                     # two noise characters per gap
    ("nnuuddee", [("nude", 0, 8)]),                      # doubled
    ("nn uu dd ee", [("nude", 0, 11)]),                  # doubled and spaced
    ("Ｎ\u200b.Ｕ Ｄ.\u200bＥ", [("nude", 0, 9)]),       # mixed
    ("血 腥", [("血腥", 0, 3)]),
    ("血@腥", [("血腥", 0, 3)]),
    ("血\u3000\u200b腥", [("血腥", 0, 4)]),                # ideographic space plus zero-width
    ("血血腥腥", [("血腥", 0, 4)]),
    ("self - harm", [("self-harm", 0, 11)]),             # the word's own hyphen, spaced
    ("ｓｅｌｆ－ｈａｒｍ", [("self-harm", 0, 9)]),
    ("fully  naked", [("fully naked", 0, 12)]),          # the word's own space, doubled
    ("aasss", [("ass", 0, 5)]),
    ("nuuude", [("nude", 0, 6)]),                        # one letter tripled
    ("he said: a s s!", [("ass", 9, 14)]),
])
def test_evasions_are_seen_through(guard, text, expected):
    assert hits(guard, text) == expected
    # Inside other text the span moves with it.
    assert hits(guard, "xyz " + text + " 后") == [(w, s + 4, e + 4) for w, s, e in expected]


@pytest.mark.parametrize("text", [
    "an album",            # a space between two words of Latin script is never passed over
    "as",                  # a repeat the word needs must be there
    "nuude",               # a single doubled letter is ordinary spelling ("vacuum")
    "a s",
    "he'll be self harmed",  # "self harm" has no hyphen; "he'll" is not "hell"
    "n u de",              # "de" is not a letter written on its own
    "nu de",
    "n    u d e",          # more than max_skip spaces
    "\u200bnud",
    "血\n\n\n腥",
    "血x腥",               # a letter is not noise
])
def test_no_match_where_words_would_be_joined_or_changed(guard, text):
    assert guard.find(text) == []


def test_a_match_neither_starts_nor_ends_on_a_skipped_character(guard):
    assert hits(guard, ". \u200bn u d e\u200b .") == [("nude", 3, 10)]
    assert hits(guard, "\u0301\u0301nude") == [("nude", 2, 6)]   # combining marks open the text


def test_leftmost_longest_non_overlapping_in_text_order():
    g = WordGuard(["ab", "abcd", "bc", "cde", "b"], edges="none")
    assert hits(g, "abcde") == [("abcd", 0, 4)]
    assert hits(g, "xbcde ab") == [("bc", 1, 3), ("ab", 6, 8)]
    assert hits(g, "a.b.c.d") == [("abcd", 0, 7)]
    # Repeats after the end are part of the match, as are those before it.
    assert hits(g, "aabbb") == [("ab", 0, 5)]
    # Two words on the same stretch: the one listed first.
    g = WordGuard(["a-b", "ab"], edges="none")
    assert hits(g, "a-b") == [("a-b", 0, 3)]


def test_hits_are_named_tuples():
    h = WordGuard(["nude"]).find("ＮＵＤＥ")[0]
    assert isinstance(h, Hit) and isinstance(h, tuple)
    assert (h.word, h.start, h.end) == ("nude", 0, 4)
    assert Hit._fields == ("word", "start", "end") and Hit.__module__ == "vorpix.wordguard"
    assert pickle.loads(pickle.dumps(h)) == h
    assert type(h) is Hit and hash(h) == hash(("nude", 0, 4)) and {h: 1}[("nude", 0, 4)] == 1


def test_hits_are_made_by_the_modules_hit(monkeypatch):
    import vorpix.wordguard as module

    made = []

    def hit(*fields):
        made.append(fields)
        return fields

    monkeypatch.setattr(module, "Hit", hit)
    assert WordGuard(["nude"]).find("a nude") == [("nude", 2, 6)] and made == [("nude", 2, 6)]


# -- word edges ----------------------------------------------------------------------------

@pytest.mark.parametrize("words, text, expected", [
    (["ass"], "class", []),                               # inside a longer word
    (["ass"], "Straße", []),                              # ß folds to ss: still inside the word
    (["ass"], "assistant", []),
    (["ass"], "ass! ass's 'ass' (ass)", [("ass", 0, 3), ("ass", 5, 8), ("ass", 12, 15), ("ass", 18, 21)]),
    (["ass"], "ass4 4ass", []),                           # a digit is part of the word
    (["ass"], "x\u200bass ass\u0301x", []),               # marks and format characters are looked past
    (["ass"], "ASS", [("ass", 0, 3)]),
    (["ass"], "ＣＬＡＳＳ", []),                         # full-width letters are letters of the word
    (["ass"], "assss", [("ass", 0, 5)]),                  # the repeats are part of the match
    (["ass"], "a s s", [("ass", 0, 5)]),
    (["ass"], "a.s.sx", []),
    (["hell"], "hello shell hell", [("hell", 12, 16)]),
    (["口交"], "路口交通", [("口交", 1, 3)]),             # CJK words match anywhere
    (["AV女优"], "看AV女优", [("AV女优", 1, 5)]),          # a wide character is no edge
    (["AV女优"], "xAV女优", []),                          # a word holding Latin letters has edges
])
def test_edges(words, text, expected):
    assert hits(WordGuard(words), text) == expected


def test_edges_none_matches_inside_words():
    assert hits(WordGuard(["ass"], edges="none"), "class") == [("ass", 2, 5)]


# -- folds from Unicode data --------------------------------------------------------------

@pytest.mark.parametrize("option, words, text, word", [
    ("fold_lookalike", ["nude"], "nud\u0435", "nude"),                  # Cyrillic е
    ("fold_lookalike", ["cool"], "c\u03bf\u03bfl", "cool"),               # Greek ο
    ("fold_lookalike", ["porn"], "\u0440\u043ern", "porn"),             # Cyrillic р, о
    ("fold_lookalike", ["sex"], "\u0455\u0435\u0445", "sex"),           # all three Cyrillic
    ("fold_styled", ["nude"], "\u0274\u1d1c\u1d05\u1d07", "nude"),      # ɴᴜᴅᴇ
    ("fold_styled", ["nude"], "\U0001f17d\U0001f184\U0001f173\U0001f174", "nude"),  # negative squared
    ("fold_styled", ["nude"], "\U0001f15d\U0001f164\U0001f153\U0001f154", "nude"),  # negative circled
    ("fold_styled", ["nude"], "\U0001f1f3\u200b\U0001f1fa\u200b\U0001f1e9\u200b\U0001f1ea", "nude"),  # regional
    ("fold_leet", ["hell"], "h3ll", "hell"),
    ("fold_leet", ["nude"], "n00d3".replace("00", "u"), "nude"),
    ("fold_leet", ["boob"], "b00b", "boob"),
    ("fold_leet", ["ass"], "@ss", "ass"),
    ("fold_leet", ["ass"], "a$$", "ass"),
    ("fold_leet", ["sex"], "$3x", "sex"),
    ("fold_leet", ["tit"], "7i7", "tit"),
    ("fold_leet", ["hit"], "h!t", "hit"),
    ("fold_tags", ["nude"], "".join(chr(0xE0000 + ord(c)) for c in "nude"), "nude"),
    ("fold_chinese", ["台湾"], "臺灣", "台湾"),                          # simplified list, traditional text
    ("fold_chinese", ["體罰"], "体罚", "體罰"),                          # and the reverse
])
def test_each_fold_is_an_option(option, words, text, word):
    # Chinese folding is off unless asked for: one simplified character often
    # stands for several traditional ones (干 for 幹 and 乾).
    on = {option: True}
    assert [h.word for h in WordGuard(words, **on).find(text)] == ([word] if word else [])
    if word:
        assert WordGuard(words, **{option: False}).find(text) == []
    assert WordGuard(words).fold_chinese is False


@pytest.mark.parametrize("words, text", [
    (["ass"], "a55 455"),          # digits alone are a number, not letters
    (["aid"], "41d 1 4 1d"),
])
def test_leetspeak_only_in_runs_that_hold_letters(words, text):
    g = WordGuard(words)
    found = [text[h.start:h.end] for h in g.find(text)]
    assert found == [text.split()[0]]


def test_lookalikes_leave_words_of_other_scripts_alone():
    g = WordGuard(["hop", "cop"])
    # Russian words are not English words written in Cyrillic: a run holding
    # a letter with no Latin look-alike is read as written.
    assert g.find("поп сорок хор") == []
    # A Latin letter in the run shows a mixed-script spelling.
    assert [h.word for h in g.find("h\u043e\u0440 c\u043ep")] == ["hop", "cop"]


def test_a_word_of_another_script_with_latin_letters_is_kept_as_written():
    # A list entry written half in look-alikes is found in either case and
    # through leetspeak, as a word of its own script.
    g = WordGuard(["e\u0431a\u0442\u044c"])
    assert [h.start for h in g.find("e\u0431a\u0442\u044c EБAТЬ 3\u04314\u0442\u044c")] == [0, 6, 12]


# Russian and Bulgarian words with Latin letters put for the Cyrillic ones
# they look like: in a run that holds a Cyrillic letter, a Latin letter may
# be read as that letter.
CYRILLIC_WORDS = ["сука", "хуй", "пидорас", "мудак", "говно", "курва", "копеле", "лайно", "путка"]


@pytest.mark.parametrize("text, word", [
    ("cyкa", "сука"),                  # с у а as Latin c y a, к left
    ("xyй", "хуй"),
    ("пидopac", "пидорас"),
    ("мyдaк", "мудак"),
    ("XУЙ", "хуй"),                    # a capital Latin letter for a capital Cyrillic one
    ("CУКA", "сука"),
    ("ПИДOPAC", "пидорас"),
    ("гoBHo", "говно"),                # B and H as В and Н
    ("кypвa", "курва"),                # Bulgarian
    ("кoпeлe", "копеле"),
    ("лaйнo", "лайно"),
    ("пyткa", "путка"),
    ("ccyyккaa", "сука"),              # and doubled
    ("c.y.к.a", "сука"),               # spaced out inside one run
    ("x\u200byй", "хуй"),              # a zero-width space inside
    ("ᴄʏкᴀ", "сука"),                  # small capitals, read as the Latin letters they stand for
    ("ｃｙкａ", "сука"),                 # full-width
    ("\u0441yкa", "сука"),             # Cyrillic and Latin mixed
])
def test_latin_letters_in_a_cyrillic_word_read_as_cyrillic(text, word):
    g = WordGuard(CYRILLIC_WORDS)
    # Alone, in Bulgarian text, and in text of four bytes a character.
    for t, at in ((text, 0), ("Ти си " + text + "!", 6), ("\U0001f600 " + text, 2)):
        assert hits(g, t) == [(word, at, at + len(text))], t
        assert g.find(t) == g._find_unfiltered(t)
    assert WordGuard(CYRILLIC_WORDS, fold_lookalike=False).find(text) == []


@pytest.mark.parametrize("text", [
    "cyka xep",       # a run of Latin letters alone is English text, never Russian
    "xy й",           # the Cyrillic letter is in another run
    "c y к a",        # each letter a run of its own
    "гobho",          # b and h do not look like в and н; B and H do
    "cyкaми",         # inside a longer word
    "Hello, Mr. Cox: the cyber ops team hexed the pyre.",
    "XYЙНЯ",          # so is an ending in capitals
    "Zażółć cyka",    # Latin text of two bytes a character
    "中文 cyka, xep",  # and with Chinese
    "\U0001f600 xyi",  # and of four
])
def test_latin_letters_are_read_as_cyrillic_only_in_a_cyrillic_run(text):
    assert WordGuard(CYRILLIC_WORDS).find(text) == []


def test_evasions_mixed():
    g = WordGuard(["nude", "ass"])
    for text in ["N.U.D.3", "nu\u0501e", "ɴ\u200bᴜ\u200bᴅ\u200bᴇ", "nnuu\u0501d33", "Ｎ００ＤＥ".replace("００", "Ｕ")]:
        assert g.find(text), text


# -- allow-list ----------------------------------------------------------------------------

@pytest.mark.parametrize("words, allow, text, expected", [
    (["口交"], ["路口"], "路口交通 口交", [("口交", 5, 7)]),       # the allowed stretch comes first
    (["cunt"], ["Scunthorpe"], "scunthorpe cunt", [("cunt", 11, 15)]),
    (["ass"], ["ass hat"], "a.s.s hat ass", [("ass", 10, 13)]),   # folded like the words
    (["ass"], ["ass"], "ass", []),                                # allowed wins on the same stretch
    (["assassin"], ["ass"], "assassin", [("assassin", 0, 8)]),    # a longer banned word still wins
    (["臺灣"], ["台湾省"], "臺灣省 台湾", [("臺灣", 4, 6)]),
])
def test_allow_list(words, allow, text, expected):
    g = WordGuard(words, allow=allow, edges="none", fold_chinese=True)
    assert hits(g, text) == expected
    assert g.allow == [a.strip() for a in allow]


# -- Unicode edge cases -----------------------------------------------------------------

@pytest.mark.parametrize("words, text, expected", [
    (["fire"], "a ﬁre", [("fire", 2, 5)]),               # NFKC of one character is two
    (["ﬁre"], "FIRE", [("ﬁre", 0, 4)]),                  # and in the word
    (["strasse"], "STRAßE straße", [("strasse", 0, 6), ("strasse", 7, 13)]),  # case fold to two
    (["ss"], "ß", [("ss", 0, 1)]),
    (["s"], "ß", []),                                     # a match ends on a character boundary
    (["kg"], "5㎏", [("kg", 1, 2)]),
    (["a\ud800b"], "xa\ud800b", [("a\ud800b", 1, 4)]),    # lone surrogates
    (["nude"], "\udfffnude\ud800", [("nude", 1, 5)]),
    (["cafe\u0301"], "cafe", [("cafe\u0301", 0, 4)]),     # marks in a word are passed over too
    (["\u200b"], "\u200b", []),                           # a word of invisible characters only is dropped
    (["Σοφός"], "ΣΟΦΌΣ σοφόσ", [("Σοφός", 0, 5), ("Σοφός", 6, 11)]),  # final sigma folds
])
def test_unicode_edge_cases(words, text, expected):
    assert hits(WordGuard(words, edges="none"), text) == expected


@pytest.mark.parametrize("words, text, expected", [
    (["C++"], "I write C++ and c + + and C", [("C++", 8, 11), ("C++", 16, 21)]),
    (["f*ck"], "F * C K", [("f*ck", 0, 7)]),
    ([":)"], "ok :))) fine :))", [(":)", 3, 7), (":)", 13, 16)]),
    (["..."], "wait..... what", [("...", 4, 9)]),
    (["@@"], "a @ b", []),
])
def test_words_made_of_punctuation(words, text, expected):
    assert hits(WordGuard(words), text) == expected


# -- spans map back to the text ---------------------------------------------------------

def canon(ch):
    return unicodedata.normalize("NFKC", ch).casefold()


def invisible(ch):
    return unicodedata.category(ch) in ("Cf", "Mn", "Me")


def noise(ch):
    c = unicodedata.category(ch)
    return c[0] in "ZPS" or c == "Cc"


def explains(stretch, word):
    """Whether the word is what remains of `stretch` once some characters are
    taken out (invisible ones anywhere; noise inside; repeats of the
    character read before) and the rest are canonicalised.  The first
    character is read, the last one read or a repeat."""
    target = "".join(canon(c) for c in word if not invisible(c))
    chars = [c for c in stretch if not invisible(c)]
    memo = {}

    def go(i, k, last):
        if i == len(chars):
            return k == len(target)
        key = (i, k, last)
        if key not in memo:
            c, form = chars[i], canon(chars[i])
            memo[key] = ((target.startswith(form, k) and go(i + 1, k + len(form), form))
                         or (i > 0 and form == last and go(i + 1, k, last))
                         or (0 < i < len(chars) - 1 and noise(c) and go(i + 1, k, last)))
        return memo[key]

    return go(0, 0, None)


PIECES = ["nude", "NUDE", "ｎｕｄｅ", "血腥", "ass", "an", "al", "bum", "中文", "n", "u", "d", "e", "ß", "ﬁ"]
NOISE = [" ", "  ", ".", "@", "\u200b", "\u0301", "，", "\t", "-"]


@settings(max_examples=300, deadline=None)
@given(st.lists(st.one_of(st.sampled_from(PIECES), st.sampled_from(NOISE)), max_size=25))
def test_every_span_is_its_word_with_skipped_characters_removed(parts):
    # Leetspeak reads signs as letters, which explains() does not model.
    g = WordGuard(["nude", "血腥", "ass", "anal", "fin", "ssu"], fold_leet=False)
    text = "".join(parts)
    end = 0
    for h in g.find(text):
        assert end <= h.start < h.end <= len(text)
        end = h.end
        stretch = text[h.start:h.end]
        assert not invisible(stretch[0]) and not invisible(stretch[-1])
        assert explains(stretch, h.word), (text, h)


# Starts that cannot lead to a match are passed over before any thread is
# made for them (by the next one, two or three characters); the hits must be
# those of trying every start.
FILTER_WORDS = ["nude", "he", "hentai", "in", "sex act", "self-harm", "a-b", "x", "ass", "血腥", "ｔｏｐ", "é",
                "хуй", "сука"]
FILTER_PIECES = ["the ", "then", "he", "h e", "in", "i n", "ing", "sex", " act", "self", "-", "harm", "a", "b",
                 "x", "ass", "血", "腥", "top", "T O P", "é", "É", "ee", "hh", "n", "u", "d", "e", " ", "  ", ".",
                 "\u200b", "\u0301", "，", "①", "Ⓔ", "ｘ", "3", "4", "@", "$", "0", "1", "\u0435", "\u0430", "ᴇ", "臺",
                 "y", "й", "c", "к", "\u0441", "\u0443", "X"]
FILTER_OPTIONS = [{}, {"max_skip": 0}, {"max_skip": 1}, {"collapse_repeats": False}, {"skip_chars": " -"}, {"skip_chars": " "},
                  {"skip_chars": "ab"}, {"ignore_case": False, "fold_width": False}, {"edges": "none"},
                  {"edges": "none", "fold_leet": False, "fold_lookalike": False}, {"edges": "none", "max_skip": 1}]


@settings(max_examples=400, deadline=None)
@given(st.lists(st.sampled_from(FILTER_PIECES), max_size=30), st.sampled_from(FILTER_OPTIONS))
def test_passing_over_hopeless_starts_changes_no_hit(parts, options):
    g = WordGuard(FILTER_WORDS, **options)
    text = "".join(parts)
    assert g.find(text) == g._find_unfiltered(text), text


@pytest.mark.parametrize("words, options, text, word", [
    (["a-b"], {"skip_chars": " "}, "a- b", "a-b"),      # two read, then a gap after a non-letter
    (["a-"], {"skip_chars": " "}, "ba -", "a-"),        # a gap from a letter to a non-letter
    (["a-b"], {}, "ba -b", "a-b"),                      # then noise that the word reads
    (["topless"], {}, "x tooopless", "topless"),        # a repeat inside
    (["topless"], {"collapse_repeats": False}, "x tooopless", None),
    (["topless"], {}, "x tttopless", "topless"),        # a repeat of the first letter
    (["he"], {}, "x h e", "he"),                        # two letters standing alone
    (["he"], {}, "x h el", None),                       # the second one not
    (["h"], {}, "ah", "h"),                             # a word of one at the very end
    (["a-"], {}, "ba ,-", "a-"),                        # after passing over two
    (["a-"], {"max_skip": 1}, "ba ,-", None),           # but not one more than allowed
    (["nude"], {}, "x n u d e", "nude"),                # letters written one at a time
    (["hentai"], {}, "hhentai", "hentai"),              # a repeat right after the start
    (["he"], {}, "the", "he"),                          # a word of two
    (["sex act"], {}, "sex act", "sex act"),            # noise the word itself reads
    (["ab"], {}, "a\u200bb", "ab"),                     # an invisible character second
    (["abc"], {}, "ab\u200bc", "abc"),                  # or third
])
def test_starts_passed_over_keep_their_hits(words, options, text, word):
    g = WordGuard(words, edges="none", **options)
    assert [h.word for h in g.find(text)] == ([word] if word else [])
    assert g.find(text) == g._find_unfiltered(text)


# The filter reads a pair as written where no other reading of either letter
# could start a word with it, and ends a start where no reading at all could,
# without looking at the run: each where another reading does count, or
# does not, in text of one, two and four bytes a character.
@pytest.mark.parametrize("words, text, hit", [
    (["cock"], "сосk", ("cock", 0, 4)),     # Cyrillic letters that look like Latin ones, a Latin letter in the run
    (["cock"], "сосок", None),
    (["сука"], "сууука", ("сука", 0, 6)),   # the third letter a repeat of the second
    (["сука"], "суки", None),               # the third ends it
    (["сука"], "сyка", ("сука", 0, 4)),     # a Latin letter second
    (["lol"], "1o1", ("lol", 0, 3)),        # digits read as letters in a run with a letter
    (["lol"], "101", None),                 # but not in a number
    (["ass"], "10 @ss", ("ass", 3, 6)),
    (["в жопу"], "иди в жопу", ("в жопу", 4, 10)),  # a word of one letter, then noise a word reads
    (["я"], "я дома", ("я", 0, 1)),                    # a word of one letter that is a word
    (["сука"], "с у к а", ("сука", 0, 7)),
    (["cocoa"], "cocoа", ("cocoa", 0, 5)),             # further on, a Cyrillic letter read as a Latin one
    (["сука"], "сукккка", ("сука", 0, 7)),             # or passed over as a repeat
    (["it"], "ıt", ("it", 0, 2)),                       # a letter past ASCII read as the Latin one it looks like
    (["hit"], "hıt", ("hit", 0, 3)),
    (["żyd"], "to żyd", ("żyd", 3, 6)),
    (["chłop"], "ten chłop", ("chłop", 4, 9)),         # a third letter past ASCII
    (["chłop"], "chloe chłop", ("chłop", 6, 11)),
])
def test_pairs_read_as_written_keep_their_hits(words, text, hit):
    g = WordGuard(words)
    for prefix in ("", "ж ", "\U0001f600 "):
        t = prefix + text
        want = [(hit[0], hit[1] + len(prefix), hit[2] + len(prefix))] if hit else []
        assert hits(g, t) == want, t
        assert g.find(t) == g._find_unfiltered(t), t


# A character whose canonical form is several (ß: ss) moves a partial match
# more than one step along a run of one letter: a match further along that
# run cannot stand in for one further back.
@pytest.mark.parametrize("words, options, text, hit", [
    (["sss"], {"edges": "none"}, "ssssß", ("sss", 0, 5)),
    (["ssß"], {"edges": "none"}, "ssssßs", ("ssß", 0, 6)),
    (["ßsss"], {}, "ßßßßsß", ("ßsss", 0, 6)),
    (["sßsßß"], {}, "ßßßßssß", ("sßsßß", 0, 7)),
])
def test_a_character_read_as_several_is_not_passed_by_a_match_further_on(words, options, text, hit):
    g = WordGuard(words, **options)
    assert hits(g, text) == [hit]
    assert g.find(text) == g._find_unfiltered(text)


# Long stretches of live partial matches go through the memo of moves, which
# is kept from one text to the next of the same guard: pieces repeated many
# times, with guards kept between examples (and used in turn), must give the
# hits of trying every start.
MEMO_WORDS = ["a" * k + "b" for k in (1, 2, 3, 5, 8, 13)] + [
    "ab ab", "a-b", "sss", "ssst", "ßt", "血血腥", "xy", "nude", "ass", "x" * 12 + "y", "хуй", "ххууй"]
MEMO_PIECES = ["a", "aa", "a ", "a.", "a .", "b", "x", "y", "s", "ß", "t", "血", "腥", " ", ".", "-", "\u200b",
               "\u0301", "n", "u", "d", "e", "4", "@", "\u0430", "ab", "nude", "й", "\u0445"]
MEMO_OPTIONS = [(), (("edges", "none"),), (("collapse_repeats", False),), (("max_skip", 0),), (("max_skip", 4),),
                (("skip_chars", " ."),), (("edges", "none"), ("collapse_repeats", False)), (("ignore_case", False),)]
memo_guards = {}


@settings(max_examples=300, deadline=None)
@given(st.lists(st.tuples(st.sampled_from(MEMO_PIECES), st.integers(1, 40)), min_size=1, max_size=10),
       st.sampled_from(MEMO_OPTIONS))
def test_long_stretches_of_partial_matches_keep_their_hits(runs, options):
    g = memo_guards.setdefault(options, WordGuard(MEMO_WORDS, **dict(options)))
    text = "".join(piece * k for piece, k in runs)
    assert g.find(text) == g._find_unfiltered(text), text


# -- options ------------------------------------------------------------------------------

@pytest.mark.parametrize("options, text, found", [
    ({}, "NUDE", True),
    ({"ignore_case": False}, "NUDE", False),
    ({"ignore_case": False}, "ｎｕｄｅ", True),
    ({"fold_width": False}, "ｎｕｄｅ", False),
    ({"fold_width": False}, "Nude", True),
    ({"collapse_repeats": False}, "nnuuddee", False),
    ({"collapse_repeats": False}, "n u d e", True),
    ({"skip_chars": ""}, "n u d e", False),
    ({"skip_chars": ""}, "n\u200bude", False),
    ({"skip_chars": "-"}, "n-u-d-e", True),
    ({"skip_chars": "-"}, "n u d e", False),
    ({"skip_chars": "\u200b"}, "n\u200b\u200b\u200bude", True),
    ({"max_skip": 0}, "n u d e", False),
    ({"max_skip": 0}, "n\u200bude", True),    # invisible characters do not count
    ({"max_skip": 1}, "n  u  d  e", False),
    ({"max_skip": 1}, "n u d e", True),
    ({"max_skip": 3}, "n   u   d   e", True),
    ({"max_skip": 10**30}, "n   u   d   e", True),
])
def test_options(options, text, found):
    assert bool(WordGuard(["nude"], **options).find(text)) is found


def test_words_are_stripped_merged_and_kept_as_written():
    g = WordGuard(w for w in [" Nude ", "ｎｕｄｅ", "nude", "", "  ", "血腥", "NUDE"])
    assert g.words == ["Nude", "血腥"]
    assert hits(g, "nude") == [("Nude", 0, 4)]
    # Without case folding these are different words.
    assert WordGuard(["Nude", "nude"], ignore_case=False).words == ["Nude", "nude"]
    assert WordGuard([]).find("anything") == []


def test_attributes():
    g = WordGuard(["a"], ignore_case=0, fold_width=[], skip_chars="-", max_skip=3.9, collapse_repeats=1)
    assert (g.ignore_case, g.fold_width, g.skip_chars, g.max_skip, g.collapse_repeats) == (False, False, "-", 3, True)


# -- check --------------------------------------------------------------------------------

def test_check_passes_clean_text_through_and_raises_on_a_hit(guard):
    text = "an album of clean words"
    assert guard.check(text) is text
    with pytest.raises(PromptBanError) as e:
        guard.check("ｎｕｄｅ and 血 腥 and n.u.d.e")
    assert e.value.error_msg == "违禁词: nude,血腥"
    assert e.value.data == ["nude", "血腥"]


def test_check_reads_the_error_class_at_call_time(monkeypatch, guard):
    class Other(Exception):
        def __init__(self, error_msg, data):
            super().__init__(error_msg)
            self.data = data

    monkeypatch.setattr(wordguard, "PromptBanError", Other)
    with pytest.raises(Other):
        guard.check("nude")
    assert wordguard.PromptBanError is not faultdefs.PromptBanError


# -- bad input ----------------------------------------------------------------------------

@pytest.mark.parametrize("call, message", [
    (lambda: WordGuard("nude"), "words must be an iterable of str, not str"),
    (lambda: WordGuard(b"nude"), "words must be an iterable of str, not bytes"),
    (lambda: WordGuard(5), "words must be an iterable of str, not int"),
    (lambda: WordGuard(["a", 5]), "words must hold str only; item 1 is int"),
    (lambda: WordGuard(["a"], skip_chars=5), "Argument 'skip_chars' has incorrect type"),
    (lambda: WordGuard(["a"], max_skip="2"), "Argument 'max_skip' has incorrect type"),
    (lambda: WordGuard(["a"]).find(b"x"), "Argument 'text' has incorrect type"),
    (lambda: WordGuard(["a"]).check(None), "Argument 'text' has incorrect type"),
    (lambda: WordGuard.__new__(WordGuard).find("x"), "not initialised"),
    (lambda: WordGuard(["a"], allow="ab"), "allow must be an iterable of str, not str"),
    (lambda: WordGuard(["a"], allow=[b"a"]), "allow must hold str only; item 0 is bytes"),
    (lambda: WordGuard(["a"], allow=3), "allow must be an iterable of str, not int"),
    (lambda: WordGuard(["a"], edges=None), "Argument 'edges' has incorrect type"),
])
def test_bad_input_gives_type_errors(call, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace("*", r"\*")):
        call()


def test_bad_values():
    with pytest.raises(ValueError, match="max_skip"):
        WordGuard(["a"], max_skip=-1)
    with pytest.raises(ValueError, match="edges must be 'word' or 'none', not 'words'"):
        WordGuard(["a"], edges="words")

    def broken():
        yield "a"
        raise KeyError("from the iterable")

    with pytest.raises(KeyError):
        WordGuard(broken())


# -- from_checker, travel, subinterpreters -------------------------------------------------

def test_from_checker():
    wordgate = pytest.importorskip("vorpix.wordgate")
    checker = wordgate.PromptBanChecker(builtin_words=["nude", "血腥"], use_default=False)
    g = WordGuard.from_checker(checker, max_skip=1, collapse_repeats=False, allow=["nudes"])
    assert g.words == checker.banned_words and g.allow == ["nudes"]
    assert (g.max_skip, g.collapse_repeats) == (1, False)
    assert hits(g, "n u d e") == [("nude", 0, 7)] and g.find("nnuuddee") == []
    with pytest.raises(TypeError):
        WordGuard.from_checker(checker, words=["x"])


class Sub(WordGuard):
    pass


@pytest.mark.parametrize("way", [*(f"pickle-{p}" for p in range(pickle.HIGHEST_PROTOCOL + 1)), "copy", "deepcopy"])
def test_guards_travel(way):
    g = Sub(["nude", "血腥", "ass"], skip_chars=" .", max_skip=3, ignore_case=False, allow=["ass hat"], edges="none",
            fold_leet=False)
    g.note = "kept"
    if way == "copy":
        d = copy.copy(g)
    elif way == "deepcopy":
        d = copy.deepcopy(g)
    else:
        d = pickle.loads(pickle.dumps(g, int(way.split("-")[1])))
    assert type(d) is Sub and d.note == "kept"
    assert (d.words, d.skip_chars, d.max_skip, d.ignore_case) == (g.words, " .", 3, False)
    assert (d.allow, d.edges, d.fold_leet, d.fold_chinese) == (["ass hat"], "none", False, False)
    for text in ["n . u d e", "NUDE", "n-u-d-e", "血 腥", "ass hat", "class", "@ss"]:
        assert d.find(text) == g.find(text)


def test_a_guard_pickled_before_the_new_options_works_as_it_did():
    g = WordGuard(["ass"])
    state = {k: v for k, v in g.__getstate__().items()
             if k not in ("edges", "allow", "fold_chinese", "fold_lookalike", "fold_styled", "fold_leet", "fold_tags")}
    old = WordGuard.__new__(WordGuard)
    old.__setstate__(state)
    assert (old.edges, old.fold_leet, old.allow) == ("none", False, [])
    assert hits(old, "class @ss") == [("ass", 2, 5)]


def test_guard_in_a_subinterpreter():
    interpreters = pytest.importorskip("concurrent.interpreters")
    q = interpreters.create_queue()
    interp = interpreters.create()
    try:
        interp.prepare_main(out=q, blob=pickle.dumps(WordGuard(["nude", "血腥"])))
        interp.exec(
            "import pickle\n"
            "from vorpix.wordguard import WordGuard\n"
            "from faultdefs import PromptBanError\n"
            "g = pickle.loads(blob)\n"
            "out.put(repr(g.find('ｎ.ｕ.ｄ.ｅ 血@腥')))\n"
            "try:\n"
            "    WordGuard(['x']).check('x')\n"
            "except PromptBanError as e:\n"
            "    out.put(e.error_msg)\n"
        )
        got = [q.get(timeout=5) for _ in range(2)]
    finally:
        interp.close()
    assert got == ["[Hit(word='nude', start=0, end=7), Hit(word='血腥', start=8, end=11)]", "违禁词: x"]


# -- the scan stays linear --------------------------------------------------------------------

@pytest.mark.parametrize("text, tail", [("a" * 200_000, "b"), ("a." * 100_000, "b"), ("a a " * 50_000, "b"),
                                        ("血 " * 100_000, "腥")])
def test_long_runs_of_repeats_and_noise_stay_linear(text, tail):
    # Every character here may continue a match begun far back; a scan that
    # tried each start anew would take minutes.
    g = WordGuard(["ab", "aab", "血腥"])
    assert g.find(text) == []
    assert [h.start for h in g.find(text + tail)] == [0]
