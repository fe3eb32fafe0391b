import os
import tempfile

from faultdefs import PromptBanError

from vorpix.wordgate import PromptBanChecker

checker = PromptBanChecker()
engine = "Aho-Corasick" if checker._automaton is not None else "regex"
print(f"built-in list: {len(checker.banned_words)} words, engine: {engine}")

for prompt in ["a cat asleep on a sunny windowsill", "a NUDE figure in a gory scene, 血腥"]:
    try:
        print("pass:", checker.check(prompt))
    except PromptBanError as e:
        print("ban: ", e.error_msg, e.data)

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "extra.pkl")
    PromptBanChecker.create_pickle_file([" dragon ", "", "Castle"], path)
    small = PromptBanChecker(ban_word_file=path, use_default=False, exclude_words=["castle"])
    print("from file, 'castle' excluded:", small.banned_words)
    print("small list engine:", "regex" if small._ban_regex is not None else "automaton")
    print("found:", small.find_matched_words("A Dragon over the castle"))
