"""orvel: exact, fast native helpers for nested data, numbers and lists.

Importing the package installs nothing. The functions live in the modules
``orvel.dict_ops``, ``orvel.number_ops``, ``orvel.list_ops`` and, together
with the string and file helpers, ``orvel.function``. Constructing
``orvel.type_patch.OrvelTypePatch()`` installs them as methods of ``dict``,
``list``, ``str``, ``int`` and ``float`` for the whole process.
"""

__version__ = "0.1.0"
