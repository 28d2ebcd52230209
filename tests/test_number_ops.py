"""Tests of orvel.number_ops: the three conversions and number_time."""

import builtins
import datetime
import gc
import sys
import time
from decimal import Decimal
from fractions import Fraction

import pytest

import orvel.number_ops as number_ops
from orvel.number_ops import number_float, number_int, number_str, number_time

CONVERSIONS = [
    pytest.param(number_str, str, id="str"),
    pytest.param(number_int, int, id="int"),
    pytest.param(number_float, float, id="float"),
]


class Boom(Exception):
    pass


class Text(str):
    pass


class TextWithStr(str):
    def __str__(self):
        return "own __str__"


class Integer(int):
    pass


class Real(float):
    pass


class ReprOnly:
    def __repr__(self):
        return "<repr only>"


class StrReturnsInt:
    def __str__(self):
        return 5


class StrReturnsTextSubclass:
    def __str__(self):
        return Text("subclass text")


class StrRaises:
    def __str__(self):
        raise Boom("from __str__")


class HasIndex:
    def __index__(self):
        return 12


class HasInt:
    def __int__(self):
        return -4


class HasFloat:
    def __float__(self):
        return 0.25


class IntReturnsText:
    def __int__(self):
        return "4"


class FloatReturnsInt:
    def __float__(self):
        return 4


class IndexRaises:
    def __index__(self):
        raise Boom("from __index__")


# Every value goes through all three conversions and must give what the
# built-in conversion gives: the same type and value, or the same error.
VALUES = [
    ("text", "hello"),
    ("text-subclass", Text(" 12 ")),
    ("text-subclass-own-str", TextWithStr("9")),
    ("spaces", " 42 "),
    ("unicode-spaces", "\u3000\t7\n\x0c"),
    ("underscore", "4_2"),
    ("double-underscore", "4__2"),
    ("leading-underscore", "_42"),
    ("trailing-underscore", "42_"),
    ("hex-prefix", "0x10"),
    ("signed", "-17"),
    ("decimal-point", "3.5"),
    ("exponent", " 1e3 "),
    ("underscore-float", "1_000.5"),
    ("comma", "1,5"),
    ("empty", ""),
    ("blank", "   "),
    ("arabic-indic-digits", "\u0661\u0662\u0663"),
    ("inf", "inf"),
    ("minus-infinity", "-Infinity"),
    ("nan-mixed-case", "nAn"),
    ("plus-nan", "+NAN"),
    ("infinite-text", "infinit"),
    ("int-digit-limit", "1" * 5000),
    ("bytes", b"2.5"),
    ("bytes-int", b" 42 "),
    ("bytes-bad", b"x"),
    ("bytearray", bytearray(b"-7")),
    ("memoryview", memoryview(b"15")),
    ("float", 3.99),
    ("negative-float", -3.99),
    ("negative-zero", -0.0),
    ("infinity", float("inf")),
    ("negative-infinity", float("-inf")),
    ("nan", float("nan")),
    ("huge-float", 1e300),
    ("int", 7),
    ("int-rounds-to-float", 2**53 + 1),
    ("int-too-large-for-float", 10**400),
    ("negative-int-too-large-for-float", -(10**400)),
    ("int-past-str-digit-limit", 10**5000),
    ("true", True),
    ("false", False),
    ("int-subclass", Integer(5)),
    ("float-subclass", Real(2.5)),
    ("complex", 1 + 2j),
    ("fraction", Fraction(7, 2)),
    ("decimal", Decimal("-2.75")),
    ("decimal-nan", Decimal("nan")),
    ("decimal-infinity", Decimal("-inf")),
    ("none", None),
    ("list", []),
    ("dict", {}),
    ("repr-only", ReprOnly()),
    ("str-returns-int", StrReturnsInt()),
    ("str-returns-text-subclass", StrReturnsTextSubclass()),
    ("str-raises", StrRaises()),
    ("index", HasIndex()),
    ("int-method", HasInt()),
    ("float-method", HasFloat()),
    ("int-returns-text", IntReturnsText()),
    ("float-returns-int", FloatReturnsInt()),
    ("index-raises", IndexRaises()),
]


def outcome(convert, x):
    """What `convert(x)` gives: the result's type and value, or the error's class and text."""
    try:
        result = convert(x)
    except Exception as e:
        return "raises", type(e), str(e)
    # A float by its repr, which tells -0.0 from 0.0 and matches nan with nan.
    return "returns", type(result), repr(result) if isinstance(result, float) else result


@pytest.mark.parametrize("x", [v for _, v in VALUES], ids=[i for i, _ in VALUES])
@pytest.mark.parametrize("convert, builtin", CONVERSIONS)
def test_conversion_is_the_builtin(convert, builtin, x):
    assert outcome(convert, x) == outcome(builtin, x)


@pytest.mark.parametrize(
    "convert, x",
    [
        (number_str, "".join(["ab", "c"])),
        (number_str, ""),
        (number_int, int("123456789012345678901234567890")),
        (number_int, -1),
        (number_float, float("2.5")),
        (number_float, float("nan")),
    ],
)
def test_exact_type_returned_itself(convert, x):
    assert convert(x) is x


@pytest.mark.parametrize(
    "convert, x, plain",
    [
        (number_str, Text("abc"), str),
        (number_int, True, int),
        (number_int, Integer(5), int),
        (number_float, Real(2.5), float),
    ],
)
def test_subclass_instance_becomes_plain_type(convert, x, plain):
    result = convert(x)
    assert type(result) is plain
    assert result == x
    assert result is not x


def test_str_subclass_from_dunder_str_is_passed_on():
    result = number_str(StrReturnsTextSubclass())
    assert type(result) is Text
    assert result == "subclass text"


def test_rebinding_builtins_changes_nothing(monkeypatch, shadow_builtins):
    shadow_builtins([number_ops], int, float, str)
    results = [number_str(5), number_int(" 4_2 "), number_float(b"2.5"), number_int(True)]
    monkeypatch.undo()  # before anything else needs the real builtins
    assert shadow_builtins.looked_up == []
    assert results == ["5", 42, 2.5, 1]
    assert [type(r) for r in results] == [str, int, float, int]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: number_str(), "number_str() takes exactly 1 positional argument (0 given)"),
        (lambda: number_str(1, 2), "number_str() takes exactly 1 positional argument (2 given)"),
        (lambda: number_int(y=1), "number_int() got an unexpected keyword argument 'y'"),
        (lambda: number_float(1, x=1), "number_float() got multiple values for keyword argument 'x'"),
        (lambda: number_time(), "number_time() takes at least 1 positional argument (0 given)"),
        (lambda: number_time(fmt="%Y"), "number_time() takes at least 1 positional argument (0 given)"),
        (lambda: number_time(1, "%Y", 3), "number_time() takes at most 2 positional arguments (3 given)"),
    ],
)
def test_argument_errors_are_raised(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keywords():
    assert number_str(x=5) == "5"
    assert number_int(x="7") == 7
    assert number_float(x=7) == 7.0


# ---- number_time ------------------------------------------------------------------


@pytest.fixture
def zone(monkeypatch):
    """Sets the process's local time zone; the previous one comes back afterwards."""

    def set_zone(name):
        monkeypatch.setenv("TZ", name)
        time.tzset()

    yield set_zone
    monkeypatch.undo()
    time.tzset()


@pytest.fixture
def utc(zone):
    zone("UTC0")


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((0,), {}, "1970-01-01 00:00:00.000000"),
        ((1.5,), {}, "1970-01-01 00:00:01.500000"),
        ((1_000_000_000.25,), {}, "2001-09-09 01:46:40.250000"),
        ((-86400,), {}, "1969-12-31 00:00:00.000000"),
        ((True,), {}, "1970-01-01 00:00:01.000000"),
        ((86400, "%d/%m"), {}, "02/01"),
        ((0,), {"fmt": "%H:%M"}, "00:00"),
        ((), {"x": 60, "fmt": "%M"}, "01"),
        ((), {"fmt": "%S", "x": 7}, "07"),
        ((0, ""), {}, ""),
        ((0, "100%%"), {}, "100%"),
    ],
)
def test_time_in_utc(utc, args, kwargs, expected):
    assert number_time(*args, **kwargs) == expected


def test_time_follows_local_zone(zone):
    zone("UTC0")
    assert number_time(1.5) == "1970-01-01 00:00:01.500000"
    zone("XXX-8")  # eight hours east of UTC
    assert number_time(1.5) == "1970-01-01 08:00:01.500000"
    assert number_time(16 * 3600, "%Y-%m-%d %H") == "1970-01-02 00"


@pytest.mark.parametrize(
    "args, error",
    [
        (("0",), TypeError),
        ((None,), TypeError),
        ((0, None), TypeError),
        ((0, 5), TypeError),
        ((float("nan"),), ValueError),
        ((float("inf"),), OverflowError),
    ],
)
def test_time_returns_exception(utc, args, error):
    result = number_time(*args)
    assert type(result) is error


def test_time_milliseconds_are_not_scaled(utc):
    milliseconds = 1_700_000_000_000
    with pytest.raises(Exception) as info:
        datetime.datetime.fromtimestamp(milliseconds)
    result = number_time(milliseconds)
    assert type(result) is type(info.value)
    assert result.args == info.value.args


def test_time_without_datetime_returns_name_error(monkeypatch):
    monkeypatch.delattr(number_ops, "datetime")
    monkeypatch.delattr(builtins, "datetime", raising=False)
    for _ in range(2):
        result = number_time(0)
        assert type(result) is NameError
        assert str(result) == "name 'datetime' is not defined"


def test_time_falls_back_on_builtins(monkeypatch, utc):
    monkeypatch.delattr(number_ops, "datetime")
    monkeypatch.setattr(builtins, "datetime", datetime, raising=False)
    assert number_time(0) == "1970-01-01 00:00:00.000000"


def test_time_datetime_without_class_returns_attribute_error(monkeypatch):
    monkeypatch.setattr(number_ops, "datetime", object())
    assert type(number_time(0)) is AttributeError


class Recorder:
    """A stand-in for the datetime module that records what it is given.

    `fromtimestamp_raises` is raised by `fromtimestamp`: an exception object, or
    a class, so that every call raises a new instance.
    """

    def __init__(self, fromtimestamp_raises=None):
        self.calls = []
        self.result = object()
        self.raises = fromtimestamp_raises
        recorder = self

        class StandInDatetime:
            @staticmethod
            def fromtimestamp(*args, **kwargs):
                recorder.calls.append(("fromtimestamp", args, kwargs))
                if recorder.raises is not None:
                    raise recorder.raises
                return StandInDatetime()

            def strftime(self, *args, **kwargs):
                recorder.calls.append(("strftime", args, kwargs))
                return recorder.result

        self.datetime = StandInDatetime


def test_time_passes_arguments_unchanged(monkeypatch):
    stand_in = Recorder()
    monkeypatch.setattr(number_ops, "datetime", stand_in)
    x, fmt = 1_700_000_000_000, object()
    assert number_time(x, fmt) is stand_in.result
    assert stand_in.calls == [("fromtimestamp", (x,), {}), ("strftime", (fmt,), {})]
    assert stand_in.calls[0][1][0] is x and stand_in.calls[1][1][0] is fmt


def test_time_returns_the_raised_exception_itself(monkeypatch):
    error = Boom("from fromtimestamp")
    monkeypatch.setattr(number_ops, "datetime", Recorder(fromtimestamp_raises=error))
    assert number_time(0) is error


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
def test_time_base_exceptions_reach_caller(monkeypatch, error):
    monkeypatch.setattr(number_ops, "datetime", Recorder(fromtimestamp_raises=error))
    with pytest.raises(type(error)) as info:
        number_time(0)
    assert info.value is error


def test_time_keeps_the_exception_being_handled(utc):
    try:
        raise KeyError("being handled")
    except KeyError:
        before = sys.exc_info()
        assert number_time(0) == "1970-01-01 00:00:00.000000"
        assert sys.exc_info() == before
        assert type(number_time("0")) is TypeError
        assert sys.exc_info() == before
    assert sys.exc_info() == (None, None, None)


# ---- references --------------------------------------------------------------------


def counts(objects):
    gc.collect()
    return [sys.getrefcount(o) for o in objects]


def assert_no_leak(calls, watched, times=200):
    def run():
        for _ in range(times):
            for call in calls:
                try:
                    call()
                except Exception:
                    pass

    run()  # first calls may fill caches
    before = counts(watched)
    run()
    assert counts(watched) == before


def test_conversions_keep_reference_counts():
    text, number, real = "".join(["x", "y"]), int("12345678901234567890"), float("2.5")
    objects = [Text("5"), Integer(5), Real(0.5), HasIndex(), HasFloat(), StrReturnsTextSubclass(), StrRaises()]
    arguments = [text, number, real, *objects, StrReturnsInt(), "3.5", b"x"]
    calls = [lambda c=c, x=x: c(x) for c in (number_str, number_int, number_float) for x in arguments]
    assert_no_leak(calls, [*arguments, Boom, Text, Integer, Real])


def test_time_keeps_reference_counts(monkeypatch, utc):
    x, fmt, bad_fmt = float("1.5"), "".join(["%Y", "-%m"]), Real(1.0)
    assert_no_leak(
        [lambda: number_time(x, fmt), lambda: number_time(x, bad_fmt), lambda: number_time(x, fmt=fmt)],
        [x, fmt, bad_fmt],
    )

    class Raising:
        class datetime:
            @staticmethod
            def fromtimestamp(x):
                raise Boom(x)

    monkeypatch.setattr(number_ops, "datetime", Raising)
    assert_no_leak([lambda: number_time(x, fmt)], [x, fmt, Boom])

    monkeypatch.delattr(number_ops, "datetime")
    assert_no_leak([lambda: number_time(x, fmt)], [x, fmt])
