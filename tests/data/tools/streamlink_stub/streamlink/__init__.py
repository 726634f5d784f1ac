"""Stand-in streamlink package for Kavre's wrapper tests."""

__version__ = "6.99.0+stub"
