"""What the travel and scale-out tests send to other processes and
interpreters: a word list, a corpus, the instances of every class, and the
functions that use them there.  Kept apart from the test modules so that a
worker imports only this (and vorpix), not pytest."""

import gc
import io
import os
import random
import weakref

import vorpix.wordgate as wg
from faultdefs import PromptBanError

LETTERS = "abcdefghijklmnoprstuvwxyz"  # no 'q': every banned word holds one
# Words that `re.escape` changes, words with several case forms, and words
# written in Han characters.
ODD_WORDS = ["a.b", "x|y", "(q)", "c++", "straße", "\u212aelvin", "σοφός", "禁词", "违禁", "违禁内容"]


def make_words(count, seed=1):
    rng = random.Random(seed)
    words = list(ODD_WORDS)
    while len(words) < count:
        w = "".join(rng.choice(LETTERS) for _ in range(rng.randint(3, 8)))
        i = rng.randrange(1, len(w))
        words.append(w[:i] + "q" + w[i:])
    return words


def make_corpus(words, count, seed=2):
    """Prompts of random words; about one in four holds banned words, in
    mixed case or in another of their case forms."""
    rng = random.Random(seed)
    corpus = []
    for _ in range(count):
        parts = ["".join(rng.choice(LETTERS) for _ in range(rng.randint(2, 9))) for _ in range(rng.randint(3, 30))]
        if rng.random() < 0.25:
            for _ in range(rng.randint(1, 3)):
                w = rng.choice(words)
                parts.insert(rng.randrange(len(parts) + 1), w.upper() if rng.random() < 0.3 else w)
        corpus.append(" ".join(parts))
    corpus += ["STRASSE STRAßE", "kelvin", "ΣΟΦΌΣ", "含有违禁内容的提示词", ""]
    return corpus


def make_checker(words, automaton):
    """A checker on the given engine, whatever the module's switch says."""
    old = wg._HAS_AC
    wg._HAS_AC = automaton
    try:
        c = wg.PromptBanChecker(builtin_words=list(words), use_default=False)
    finally:
        wg._HAS_AC = old
    assert (c._automaton is not None) == automaton and (c._ban_regex is not None) == (not automaton)
    return c


def screen_one(checker, text):
    """Everything the checker says about one text, in a form that compares
    across processes: find_matched_words gives its words in set order, which
    follows the per-process string hashes."""
    found = frozenset(checker.find_matched_words(text))
    has = checker._has_banned_word(text)
    try:
        out = checker.check(text)
    except PromptBanError as e:
        assert e.error_msg == "违禁词: " + ",".join(e.data)
        return found, has, ("banned", frozenset(e.data))
    return found, has, ("clean", out == text)


def screen(checker, texts):
    return [screen_one(checker, t) for t in texts]


def served(rx):
    """True when a native matcher answers for the pattern `rx` in this
    interpreter, False when the pattern answers for itself, None when the
    matcher cache has not met it; read from the weak references the module
    holds, one for each entry."""
    kinds = [r.__callback__.__name__ == "_forget_matcher"
             for r in gc.get_referents(wg) if type(r) is weakref.ref and r() is rx]
    assert len(kinds) <= 1, "two cache entries for one pattern"
    return kinds[0] if kinds else None


def screen_there(checker, texts):
    """Screens the texts where the checker has been sent: the answers,
    whether the native matcher gave them, and where they were made (process,
    interpreter)."""
    from concurrent import interpreters

    answers = screen(checker, texts)
    native = checker._automaton is None and served(checker._ban_regex) is True
    return answers, native, os.getpid(), interpreters.get_current().id


# -- the other classes ----------------------------------------------------------------


def noise_png(width, height, seed=0):
    from PIL import Image

    img = Image.frombytes("RGB", (width, height), random.Random(seed).randbytes(width * height * 3))
    buf = io.BytesIO()
    img.save(buf, format="PNG")
    return buf.getvalue()


def blank_png(width, height):
    """A one-bit image: cheap to make at any size, for what reads only the size."""
    from PIL import Image

    buf = io.BytesIO()
    Image.new("1", (width, height)).save(buf, format="PNG")
    return buf.getvalue()


def make_instances(base_url="http://127.0.0.1:9", max_wait=0):
    """One instance of each other class, configured away from the defaults so
    that a lost attribute shows.  With no wait the service manager answers
    False without a request."""
    from PIL import Image

    from vorpix.aspector import ImageAspector
    from vorpix.comfyui.warden import ComfyUIManager
    from vorpix.framer import Framer
    from vorpix.vista import VistaImageScale
    from vorpix.wordguard import WordGuard

    image = Image.frombytes("RGB", (300, 170), random.Random(5).randbytes(300 * 170 * 3))
    return {
        "framer": Framer("4:3", need_adjust="crop", fill_color=(1, 2, 3, 4), extra=7),
        "framer-auto": Framer(),
        "aspector": ImageAspector(3),
        "vista": VistaImageScale(image),
        "warden": ComfyUIManager(base_url + "/", 2, max_wait, 0.05),
        "wordguard": WordGuard(["nude", "血腥", "self-harm"], skip_chars=" .-@", max_skip=3, collapse_repeats=False),
    }


def answers(obj):
    """What the object gives back, in plain values."""
    kind = type(obj).__name__
    if kind == "Framer":
        out = []
        for w, h in ((160, 90), (90, 160), (100, 100), (123, 77)):
            res = obj.adjust_size(noise_png(w, h, seed=w), return_origin_ratio=True)
            out.append(res if isinstance(res, (bytes, str)) else tuple(res))
        return [obj._get_closest_standard_ratio(w, h) for w, h in ((1920, 1080), (5, 7), (1, 30))], out
    if kind == "ImageAspector":
        pngs = [blank_png(w, h) for w, h in ((1920, 1080), (1001, 667), (64, 27))]
        return [(obj.get_raw_simple_ratio(p), obj.get_approx_simple_ratio(p)) for p in pngs]
    if kind == "VistaImageScale":
        img = obj.start()
        return img.mode, img.size, img.tobytes()
    if kind == "WordGuard":
        texts = ["ｎ.ｕ.ｄ.ｅ", "n   u d e", "nnude", "血 @腥", "self - harm", "an album"]
        return [[tuple(h) for h in obj.find(t)] for t in texts]
    if kind == "ComfyUIManager":
        state = {k: v for k, v in vars(obj).items() if k != "logger"}
        return state, obj.logger.name, obj.wait_service_ready()
    raise TypeError(kind)


def answers_of(obj):
    """answers() run where the object has been sent, with the object's
    attributes (the logger by its name)."""
    # The image and the native part of a WordGuard are compared by what they do.
    state = {k: (v.name if k == "logger" else v) for k, v in vars(obj).items() if k not in ("image", "_guard")}
    return state, answers(obj)
