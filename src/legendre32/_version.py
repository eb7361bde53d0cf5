"""The package's version, written once: the build's metadata, __version__ and show_config() read it."""

__version__ = "0.1.0"
