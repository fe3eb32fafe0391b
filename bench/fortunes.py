"""The real texts and words the screening benchmarks run on, read one way.

Texts: the fortune cookie files of Debian's fortunes packages, one text per
fortune: `fortunes` (English), `fortunes-zh` (Chinese: Tang and Song poems
and sayings), and `fortunes-ru`, `fortunes-bg`, `fortunes-de`, `fortunes-pl`,
`fortunes-cs` (Russian, Bulgarian, German, Polish, Czech).  Words: Debian's
`wamerican` list.  None is shipped here; install the packages and either run
natively (they are read where Debian puts them) or copy them into
bench/corpus/ first (the chroot of tools/run.sh sees the work tree only):

    apt-get install fortunes fortunes-zh fortunes-ru fortunes-bg fortunes-de \
        fortunes-pl fortunes-cs wamerican
    mkdir -p bench/corpus && cp -r /usr/share/games/fortunes/. /usr/share/dict/words bench/corpus/

English and Chinese files lie in the folder itself; each other language's
package puts its files in a subfolder named by the language's code
(`fortunes-cs` also makes `cz/`, an older copy of `cs/`, and `sk/`, which are
not read).  Beside each file, `NAME.dat` is its index and `NAME.u8` a link to
it or an empty marker: both are passed over.
"""

import pathlib
import re

HERE = pathlib.Path(__file__).parent
SOURCES = [HERE / "corpus", pathlib.Path("/usr/share/games/fortunes")]
WORD_LISTS = [HERE / "corpus" / "words", pathlib.Path("/usr/share/dict/words")]
CHINESE_FILES = {"tang300", "song100", "chinese"}
# Language code -> (name, Debian package, subfolder of the fortunes folder;
# "" for the folder itself).
LANGUAGES = {
    "en": ("English", "fortunes", ""),
    "zh": ("Chinese", "fortunes-zh", ""),
    "ru": ("Russian", "fortunes-ru", "ru"),
    "bg": ("Bulgarian", "fortunes-bg", "bg"),
    "de": ("German", "fortunes-de", "de"),
    "pl": ("Polish", "fortunes-pl", "pl"),
    "cs": ("Czech", "fortunes-cs", "cs"),
}
# fortunes-cs ships one file of Slovak classics among the Czech ones.
NOT_CZECH = {"klasik-sk"}


def corpus_dir():
    """The first folder that holds both packages' files, or None."""
    for d in SOURCES:
        if (d / "fortunes").is_file() and (d / "tang300").is_file():
            return d
    return None


def word_list():
    """The first word list found, or None."""
    return next((p for p in WORD_LISTS if p.is_file()), None)


def clean(text):
    text = re.sub(r"\x1b\[[0-9;]*m", "", text)  # colours of the Chinese files
    text = re.sub(r".\x08", "", text)  # overstrike
    return text.strip()


def fortune_files(folder):
    """The fortune files of one folder, in name order."""
    folder = pathlib.Path(folder)
    if not folder.is_dir():
        return []
    return [f for f in sorted(folder.iterdir())
            if f.is_file() and f.suffix not in (".dat", ".u8") and not f.name.startswith(".") and f.name != "words"]


def read_fortunes(f):
    raw = f.read_text(encoding="utf-8", errors="replace")
    return [t for t in (clean(t) for t in re.split(r"^%$", raw, flags=re.M)) if t]


def load_corpus(d):
    """(English texts, Chinese texts) of the folder `d`."""
    en, zh = [], []
    for f in fortune_files(d):
        (zh if f.name in CHINESE_FILES else en).extend(read_fortunes(f))
    return en, zh


def load_languages(d):
    """{language code: texts} of the folder `d`, for each language of
    LANGUAGES whose files are there."""
    en, zh = load_corpus(d)
    out = {"en": en, "zh": zh}
    for code, (_, _, sub) in LANGUAGES.items():
        if sub:
            texts = [t for f in fortune_files(pathlib.Path(d) / sub) if f.name not in NOT_CZECH
                     for t in read_fortunes(f)]
            if texts:
                out[code] = texts
    return {code: texts for code, texts in out.items() if texts}
