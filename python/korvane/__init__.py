"""A population-density data set shipped sealed inside two CPython extension modules.

    >>> from korvane import get_population_density
    >>> df = get_population_density()        # a new pandas DataFrame on every call

get_population_density()
    The data set, opened with the key embedded in the package.
decrypt_txt_to_df(key)
    The same, opened with `key`: the key the token was sealed with, as bytes or str. Another
    well-formed key raises cryptography.fernet.InvalidToken, a malformed one ValueError, and
    one that is neither bytes nor str TypeError.

The functions live in the extension module korvane.src.utils.unsealer; the sealed token is
korvane.src.utils.sealedset.data. `python -m korvane --help` shows the command line.
"""

import importlib as _importlib
import sys as _sys
import types as _types

# A development release until the next is made: its data set is no longer 0.1.0's.
__version__ = "0.2.0.dev0"
__all__ = ["decrypt_txt_to_df", "get_population_density", "__version__"]

_FUNCTIONS = ("decrypt_txt_to_df", "get_population_density")


class _Package(_types.ModuleType):
    # The functions load pandas and cryptography with their module, so they are fetched on first
    # use: `import korvane` alone (for __version__, help()) loads neither. On the module's type,
    # not as module-level __getattr__ and __dir__, which help() would list as the package's.

    def __getattr__(self, name):
        if name in _FUNCTIONS:
            # Through importlib, not an import statement here: a warning that a dependency
            # issues at import (cryptography's on 3.8) is then not attributed to this file.
            unsealer = _importlib.import_module("korvane.src.utils.unsealer")
            return getattr(unsealer, name)
        raise AttributeError(f"module {self.__name__!r} has no attribute {name!r}")

    def __dir__(self):
        return sorted({*self.__dict__, *_FUNCTIONS})


_sys.modules[__name__].__class__ = _Package
