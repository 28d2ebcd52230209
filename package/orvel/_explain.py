"""``orvel.paths.explain``: why a path function would find nothing.

Imported by the first call of ``paths.explain``, so that importing
``orvel.paths`` costs nothing more. Every step runs jsonpath-ng's own code
(its parser for the message, its nodes' ``find`` for the walk), reads the
data and never writes to it.
"""

import re
import warnings

__all__ = ["explain"]

# An unquoted name as jsonpath-ng's base lexer reads one (its ID rule).
_NAME = re.compile(r"[a-zA-Z_@][a-zA-Z0-9_@\-]*\Z")
_WORD = re.compile(r"[a-zA-Z_@][a-zA-Z0-9_@\-]*")
_KEY_CHARS = re.compile(r"[^\s.\[\]()'\"`$*,:|&~?!=<>/\\]+")


def explain(data, path):
    """The reason a path function finds nothing at ``path`` in ``data``, as
    one line of text, or None when the path matches.

    Never raises for any input (a KeyboardInterrupt or SystemExit passes) and
    changes nothing.
    """
    try:
        return _explain(data, path)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as error:  # a line, whatever the data does
        return f"jsonpath-ng raised {_error_text(error)} on this data"


def _explain(data, path):
    extended = _bound_grammar_is_extended()
    if not isinstance(path, str):
        return _not_a_text(path)
    reader = _reader(extended)
    # The reads that warn (a `|`, a `&`) warn when a path function runs;
    # explaining is not running it. Only the read is kept quiet: the walk
    # below runs the data's own code, whose warnings are the caller's.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            expression = reader(path)
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as error:
            return _unreadable(path, error, extended)
    return _walk(data, expression)


# ---- which grammar ------------------------------------------------------------------


def _bound_grammar_is_extended():
    """Whether the parse bound as ``dict_ops.parse`` reads the extended grammar.

    orvel's ``paths.parse`` and jsonpath-ng's base ``parse`` read the base
    grammar; ``paths.parse_ext``, jsonpath-ng's extended ``parse`` and any
    other function read the extended one (it reads every base text alike).
    """
    import jsonpath_ng
    import jsonpath_ng.parser

    from . import dict_ops, paths

    bound = vars(dict_ops).get("parse")
    return not any(bound is base for base in (paths.parse, jsonpath_ng.parser.parse, jsonpath_ng.parse))


def _reader(extended):
    if extended:
        from jsonpath_ng.ext.parser import parse
    else:
        from jsonpath_ng.parser import parse
    return parse


# ---- a text jsonpath-ng cannot read --------------------------------------------------


def _not_a_text(path):
    kind = _a(path)
    if isinstance(path, (list, tuple)):
        text = _joined(path)
        suggestion = f", {text!r}" if text else ""
        return f"the path is {kind}, not a text: write it as one text in jsonpath-ng's syntax{suggestion}"
    return f"the path is {kind}, not a text"


def _joined(parts):
    """'a.b[0]' for ['a', 'b', 0]; '' when the parts are not all names and indices."""
    text = ""
    for part in parts:
        if type(part) is int:
            text += f"[{part}]"
        elif type(part) is str and part:
            text += ("." if text else "") + _name(part)
        else:
            return ""
    return text


def _unreadable(path, error, extended):
    line = f"jsonpath-ng cannot read {path!r}: {_message(error)}"
    hints = _hints(path, extended)
    return line + (f" ({'; '.join(hints)})" if hints else "")


def _message(error):
    try:
        text = str(error).strip()
    except BaseException:
        text = ""
    return text or type(error).__name__


def _unquoted(path):
    """The text with every quoted part blanked out, so that the checks below see only names."""
    out, quote = [], None
    for char in path:
        if quote is None and char in "'\"`":
            quote = char
            out.append(" ")
        elif quote is not None:
            if char == quote:
                quote = None
            out.append(" ")
        else:
            out.append(char)
    return "".join(out)


def _hints(path, extended):
    from jsonpath_ng.lexer import JsonPathLexer

    hints = []
    bare = _unquoted(path)
    reserved = getattr(JsonPathLexer, "reserved_words", {})
    for word in _WORD.findall(bare):
        if word in reserved:
            hints.append(f"{word!r} is a word of jsonpath-ng's grammar: quote it, \"'{word}'\"")
            break
    outside = next((index for index, char in enumerate(bare) if ord(char) > 127), None)
    if outside is not None:
        key = _KEY_CHARS.search(path, _key_start(path, outside))
        key = key.group() if key else path[outside]
        hints.append(f"quote a key outside ASCII: \"'{key}'\"")
    if not extended and "?" in bare:
        hints.append("filters need the extended grammar: bind dict_ops.parse = paths.parse_ext")
    if "/" in bare and "?" not in bare:
        hints.append("names are joined by dots, not slashes: 'a.b'")
    return hints


def _key_start(path, index):
    while index > 0 and _KEY_CHARS.fullmatch(path[index - 1]):
        index -= 1
    return index


# ---- where a readable path stops matching --------------------------------------------


def _walk(data, expression):
    from jsonpath_ng.jsonpath import DatumInContext

    steps = _steps(expression)
    current = [DatumInContext.wrap(data)]
    done = []
    for step in steps:
        found = []
        for datum in current:
            try:
                found.extend(step.find(datum))
            except (KeyboardInterrupt, SystemExit):
                raise
            except BaseException as error:
                return f"jsonpath-ng raised {_error_text(error)} reading `{_step_text(step)}` at {_place(datum)}"
        if not found:
            line = _why(step, current[0])
            if len(current) > 1:
                others = len(current) - 1
                line += f"; at the {others} other match{'es' if others > 1 else ''} of `{_chain_text(done)}` nothing matches either"
            return line
        done.append(step)
        current = found
    return None


def _steps(expression):
    """The nodes of a chain, in the order they match: `a.b[0]` gives a, b, [0]."""
    from jsonpath_ng.jsonpath import Child, Descendants, This

    if type(expression) is Child:
        return _steps(expression.left) + _steps(expression.right)
    if type(expression) is Descendants:
        return _steps(expression.left) + [Descendants(This(), expression.right)]
    return [expression]


def _why(step, datum):
    from jsonpath_ng.jsonpath import Descendants, Fields, Index, Slice

    value = datum.value
    place = _place(datum)
    if not isinstance(value, (dict, list, tuple)):
        subject = "the data" if place == "`data`" else place
        return f"{subject} is {_a(value)}, not a dict or list"
    kind = type(step)
    if kind is Fields:
        if not isinstance(value, dict):
            return f"{place} is {_a(value)}, not a dict: no key {_key_list(step.fields)} in it"
        if step.fields == ("*",):
            return f"the dict at {place} is empty"
        missing = next((field for field in step.fields if field not in value), step.fields[0])
        return f"no key {missing!r} in the dict at {place}" + _other_key(value, missing)
    if kind is Index:
        if not isinstance(value, (list, tuple)):
            index = step.indices[0] if len(step.indices) == 1 else step.indices
            return f"{place} is {_a(value)}, not a list, for the index {list(step.indices)}" + _other_key(value, index)
        index = next((i for i in step.indices if not -len(value) <= i < len(value)), step.indices[0])
        return f"index {index} out of range for the {type(value).__name__} of {len(value)} at {place}"
    if kind is Slice and isinstance(value, (list, tuple)):
        if not value:
            return f"the {type(value).__name__} at {place} is empty"
        return f"`{_step_text(step)}` takes nothing from the {type(value).__name__} of {len(value)} at {place}"
    if type(step).__name__ == "Wildcard":
        return f"the {type(value).__name__} at {place} is empty"
    if kind is Descendants:
        return f"nothing below {place} matches `{_step_text(step.right)}`"
    if type(step).__name__ == "Filter":
        return f"nothing in the {type(value).__name__} at {place} passes the filter `{_step_text(step)}`"
    return f"`{_step_text(step)}` matches nothing in the {type(value).__name__} at {place}"


def _other_key(mapping, wanted):
    """A note when the dict holds the key under a type no path reaches (0 for '0', or for [0])."""
    if not isinstance(mapping, dict):
        return ""
    for key in mapping:
        if type(key) in (int, bool, float) and (str(key) == str(wanted) or (type(wanted) is int and key == wanted)):
            return f" (its key {key!r} is {_a(key)}: no path reaches a key that is not a str)"
    return ""


def _key_list(fields):
    return ", ".join(repr(field) for field in fields)


# ---- texts ----------------------------------------------------------------------------


def _place(datum):
    """`data` for the data itself, else the path of the match: `a.b[0]`."""
    try:
        text = _path_text(datum.full_path)
    except BaseException:
        text = ""
    return f"`{text or 'data'}`"


def _path_text(node):
    from jsonpath_ng.jsonpath import Child, Fields, Index, Root, This

    kind = type(node)
    if kind is Child:
        return _join(_path_text(node.left), _path_text(node.right))
    if kind in (Root, This):
        return ""
    if kind is Fields:
        return ",".join(_name(field) for field in node.fields)
    if kind is Index:
        return "[" + ",".join(str(index) for index in node.indices) + "]"
    return _step_text(node)


def _chain_text(steps):
    text = ""
    for step in steps:
        text = _join(text, _path_text(step))
    return text or "$"


def _step_text(step):
    from jsonpath_ng.jsonpath import Descendants, This

    if type(step) is Descendants and type(step.left) is This:
        return ".." + _path_text(step.right)
    try:
        return str(step)
    except BaseException:
        return type(step).__name__


def _join(left, right):
    if not left:
        return right
    if not right:
        return left
    return left + right if right.startswith(("[", "..")) else f"{left}.{right}"


def _name(field):
    if _NAME.match(field) and field not in ("where", "wherenot"):
        return field
    return "'" + field.replace("\\", "\\\\").replace("'", "\\'") + "'"


def _a(value):
    if value is None:
        return "None"
    name = type(value).__name__
    return ("an " if name[:1].lower() in "aeiou" else "a ") + name


def _error_text(error):
    name = type(error).__name__
    text = _message(error)
    return name if text == name else f"{name}: {text}"
