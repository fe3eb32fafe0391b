"""The installed distribution and the package agree on what they are."""

import importlib.metadata

import vorpix


def test_version_is_the_distributions():
    assert isinstance(vorpix.__version__, str) and vorpix.__version__
    assert vorpix.__version__ == importlib.metadata.version("vorpix")
