"""vorpix-screen: screens files of prompts (plain text, JSON Lines, CSV, any of
them gzip-compressed) with PromptBanChecker or WordGuard.  `vorpix-screen
--help` or `python -m vorpix.screen --help` for its options."""


def main(argv=None) -> int:
    """The command: exit status 0 nothing flagged, 1 something flagged, 2 an error."""
    from ._command import run

    return run(argv)
