from typing import Iterable as Iterable, List as List, NamedTuple as NamedTuple, Optional as Optional

from faultdefs import PromptBanError as PromptBanError

class Hit(NamedTuple):
    word: str
    start: int
    end: int

class WordGuard:
    words: List[str]
    ignore_case: bool
    fold_width: bool
    skip_chars: Optional[str]
    max_skip: int
    collapse_repeats: bool
    edges: str
    allow: List[str]
    fold_chinese: bool
    fold_lookalike: bool
    fold_styled: bool
    fold_leet: bool
    fold_tags: bool
    _guard: object
    def __init__(
        self,
        words: Iterable[str],
        *,
        ignore_case: bool = True,
        fold_width: bool = True,
        skip_chars: Optional[str] = None,
        max_skip: int = 2,
        collapse_repeats: bool = True,
        edges: str = "word",
        allow: Optional[Iterable[str]] = None,
        fold_chinese: bool = False,
        fold_lookalike: bool = True,
        fold_styled: bool = True,
        fold_leet: bool = True,
        fold_tags: bool = True,
    ): ...
    @classmethod
    def from_checker(cls, checker: object, **options) -> WordGuard: ...
    def find(self, text: str) -> List[Hit]: ...
    def _find_unfiltered(self, text: str) -> List[Hit]: ...
    def check(self, text: str) -> str: ...
    def __getstate__(self): ...
    def __setstate__(self, state) -> None: ...
    def __copy__(self): ...
