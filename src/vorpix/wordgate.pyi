import os as os
import pickle as pickle
import re as re
from typing import List as List, Optional as Optional, Set as Set

from faultdefs import PromptBanError as PromptBanError

_AC_THRESHOLD: int
# Present only when the optional automaton library imported.
import ahocorasick as ahocorasick
_HAS_AC: bool

def _xor(data: bytes, key: bytes) -> bytes: ...
def _load_default_words() -> List[str]: ...

class PromptBanChecker:
    ban_word_file: Optional[str]
    ignore_case: bool
    builtin_words: list
    use_default: bool
    exclude_words: list
    banned_words: List[str]
    _ban_regex: Optional[re.Pattern[str]]
    _automaton: object
    def __init__(
        self,
        ban_word_file: Optional[str] = None,
        ignore_case: bool = True,
        builtin_words: Optional[List[str]] = None,
        use_default: bool = True,
        exclude_words: Optional[List[str]] = None,
    ): ...
    def load_banned_words(self) -> None: ...
    def _build_engine(self) -> None: ...
    def _build_automaton(self): ...
    def find_matched_words(self, text: str) -> List[str]: ...
    def _has_banned_word(self, text: str) -> bool: ...
    def check(self, prompt: str) -> str: ...
    @staticmethod
    def _load_from_file(file_path: str) -> List[str]: ...
    @staticmethod
    def create_pickle_file(words: List[str], output_path: str) -> None: ...
