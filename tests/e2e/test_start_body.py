"""The start request's body through HTTP: the Content-Type check, the JSON
decoder's refusals as a client reads them, and bodies of any size and framing.

An accepted body is shown by its launch: these tests name a program that does
not exist, so the start route answers 200 with the launch error's text
without any process being started (cheap under Wine too)."""

from __future__ import annotations

import json
import re
import time

import pytest

import client
import harness
from harness import err, marker, script, start_body

TEXT_UTF8 = "text/plain; charset=utf-8"
UNSUPPORTED = b"The request's content-type is not supported"
PREFIX = "Request body deserialize error: "


def post_start(body: bytes, content_type: str | bytes | None = "application/json",
               target: str = "/start") -> client.Response:
    headers = [] if content_type is None else [("Content-Type", content_type)]
    return client.request("POST", target, headers, body)


def assert_launch_attempted(resp: client.Response) -> None:
    """The body decoded and the start route ran: a missing program gives 200
    with the system's text for code 2."""
    assert resp.status == 200, resp
    assert resp.header_all("content-type") == [TEXT_UTF8], resp
    assert resp.text.endswith(" (os error 2)"), resp


CONTENT_TYPES = [
    # (name, Content-Type value or None for no header, accepted?)
    ("none", None, True),
    ("json", "application/json", True),
    ("json-charset", "application/json; charset=utf-8", True),
    ("json-upper", "Application/JSON", True),
    ("json-latin1", "application/json;charset=latin1", True),
    ("json-plus-suffix", "application/json+x", True),
    ("text", "text/plain", False),
    ("wildcard", "*/*", False),
    ("vendor-json", "application/vnd.api+json", False),
    ("space-before-semicolon", "application/json ; charset=utf-8", False),
    ("empty", "", False),
    ("byte-above-7e", b"application/json\xe9", False),
]


@pytest.mark.parametrize("name,content_type,accepted", CONTENT_TYPES, ids=[c[0] for c in CONTENT_TYPES])
def test_content_type(svc, name, content_type, accepted):
    resp = post_start(start_body(svc.missing_program, ""), content_type)
    if accepted:
        assert_launch_attempted(resp)
    else:
        assert (resp.status, resp.body) == (415, UNSUPPORTED), resp
        assert resp.header_all("content-type") == [TEXT_UTF8], resp


def test_unsupported_content_type_is_refused_before_the_body(svc):
    # The head announces a megabyte that never comes; the refusal must not
    # wait for it.
    with client.Http1Connection(timeout=10 * svc.slowness) as conn:
        conn.send(client.build_request("POST", "/start", [("Content-Type", "text/plain"),
                                                          ("Content-Length", "1000000")]))
        resp = conn.read_response()
    assert (resp.status, resp.body) == (415, UNSUPPORTED), resp


def test_json_charset_parameter_does_not_change_the_decoding(svc):
    mark = marker("latin1")
    arg = script(harness.args_script(mark), "outtext:z\u00fc\u2713")
    resp = post_start(start_body(svc.child_path, arg), "application/json;charset=latin1")
    assert (resp.status, resp.body) == (200, b""), resp
    _, args = svc.reported_args(mark)
    assert args == [arg], "the body was not read as UTF-8"


DECODE_ERRORS = [
    # (name, body, the text after the prefix: exact, or a regex when it starts with ^)
    ("empty", b"", "EOF while parsing a value at line 1 column 0"),
    ("only-path", b'{"path":"a"}', "missing field `arg` at line 1 column 12"),
    ("whitespace", b" \r\n\t ", r"^EOF while parsing a value at line 2 column \d+$"),
    ("empty-object", b"{}", r"^missing field `path` at line 1 column \d+$"),
    ("missing-arg-line-3", b'{\n  "path": "a"\n}', r"^missing field `arg` at line 3 column \d+$"),
    ("duplicate-path", b'{"path":"a","path":"b"}', r"^duplicate field `path` at line 1 column \d+$"),
    ("null-path", b'{"path":null,"arg":""}', r"^invalid type: null, expected a string at line 1 column \d+$"),
    ("integer-arg", b'{"path":"a","arg":5}',
     r"^invalid type: integer `5`, expected a string at line 1 column \d+$"),
    ("empty-array", b"[]",
     r"^invalid length 0, expected struct StartParams with 2 elements at line 1 column \d+$"),
    ("one-element", b'["a"]',
     r"^invalid length 1, expected struct StartParams with 2 elements at line 1 column \d+$"),
    ("three-elements", b'["a","b","c"]', r"^trailing characters at line 1 column \d+$"),
    ("top-string", b'"abc"', r'^invalid type: string "abc", expected struct StartParams at line 1 column \d+$'),
    ("top-negative", b"-7", r"^invalid type: integer `-7`, expected struct StartParams at line 1 column \d+$"),
    ("top-float", b"1.5",
     r"^invalid type: floating point `1\.5`, expected struct StartParams at line 1 column \d+$"),
    ("top-true", b"true", r"^invalid type: boolean `true`, expected struct StartParams at line 1 column \d+$"),
    ("top-null", b"null", r"^invalid type: null, expected struct StartParams at line 1 column \d+$"),
    ("single-backslash", b'{"path":"C:\\Windows\\x.exe","arg":""}', r"^invalid escape at line 1 column \d+$"),
    ("trailing-text", b'{"path":"a","arg":"b"} x', r"^trailing characters at line 1 column \d+$"),
    ("byte-order-mark", b'\xef\xbb\xbf{"path":"a","arg":"b"}', r"^expected value at line 1 column \d+$"),
    ("bad-skipped-member", b'{"x":[1,}],"path":"a","arg":"b"}', r"^.+ at line 1 column \d+$"),
    ("control-char-line-2", b'{"path":"a",\n"arg":"\x01"}',
     r"^control character \(\\u0000-\\u001F\) found while parsing a string at line 2 column \d+$"),
    ("not-utf8", b'{"path":"\xff","arg":""}', r"^invalid unicode code point at line 1 column \d+$"),
    ("no-colon", b'{"path" "a"}', r"^expected `:` at line 1 column \d+$"),
    ("no-comma", b'{"path":"a" "arg":"b"}', r"^expected `,` or `}` at line 1 column \d+$"),
    ("trailing-comma", b'{"path":"a","arg":"b",}', r"^trailing comma at line 1 column \d+$"),
    ("bare-key", b'{path:"a"}', r"^key must be a string at line 1 column \d+$"),
    ("unterminated-string", b'{"path":"a', r"^EOF while parsing a string at line 1 column \d+$"),
    ("unterminated-object", b"{", r"^EOF while parsing an object at line 1 column \d+$"),
    ("misspelt-true", b"trux", r"^expected ident at line 1 column \d+$"),
]


@pytest.mark.parametrize("name,body,want", DECODE_ERRORS, ids=[c[0] for c in DECODE_ERRORS])
def test_decode_refusals(svc, name, body, want):
    resp = post_start(body)
    assert resp.status == 400, resp
    assert resp.header_all("content-type") == [TEXT_UTF8], resp
    text = resp.text
    assert text.startswith(PREFIX), resp
    message = text[len(PREFIX):]
    if want.startswith("^"):
        assert re.match(want, message), message
    else:
        assert message == want


def accepted_bodies(program: str) -> list[tuple[str, bytes]]:
    p = json.dumps(program)
    deep = "[" * 1000 + "]" * 1000
    return [
        ("object", f'{{"path":{p},"arg":""}}'.encode()),
        ("reversed-with-extras", f'{{"x":{{"y":[1,2.5e3,{{"z":null}},true]}},"arg":"","path":{p},"w":"s"}}'
         .encode()),
        ("deep-skipped-member", f'{{"deep":{deep},"path":{p},"arg":""}}'.encode()),
        ("array", f'[{p},""]'.encode()),
        ("surrounding-whitespace", f' \r\n\t{{"path":{p},"arg":""}} \r\n\t'.encode()),
        ("escaped-names", f'{{"p\\u0061th":{p},"\\u0061rg":""}}'.encode()),
    ]


def test_accepted_bodies(svc):
    for name, body in accepted_bodies(svc.missing_program):
        resp = post_start(body)
        assert resp.status == 200, (name, resp)
        assert resp.text.endswith(" (os error 2)"), (name, resp)


def test_start_route_ignores_what_follows_its_segment(svc):
    resp = post_start(start_body(svc.missing_program, ""), target="/start/extra?x=1")
    assert_launch_attempted(resp)


def chunked(body: bytes, sizes) -> bytes:
    out, i = b"", 0
    for n in sizes:
        if i >= len(body):
            break
        piece = body[i:i + n]
        out += f"{len(piece):x}\r\n".encode() + piece + b"\r\n"
        i += len(piece)
    if i < len(body):
        out += f"{len(body) - i:x}\r\n".encode() + body[i:] + b"\r\n"
    return out + b"0\r\n\r\n"


def test_chunked_body(svc):
    body = start_body(svc.missing_program, "")
    data = client.build_request("POST", "/start", [("Content-Type", "application/json"),
                                                   ("Transfer-Encoding", "chunked")],
                                chunked(body, [1, 7, 3, 1000]))
    assert_launch_attempted(client.raw_exchange(data))


def test_large_bodies_are_taken_whole(svc):
    # No size limit and no length requirement: never 411 or 413.
    body = json.dumps({"path": svc.missing_program, "arg": "", "pad": "x" * (6 << 20)}).encode()
    assert_launch_attempted(post_start(body))
    data = client.build_request("POST", "/start", [("Transfer-Encoding", "chunked")],
                                chunked(body, [1 << 16] * 200))
    assert_launch_attempted(client.raw_exchange(data))
    assert_launch_attempted(client.h2_request("POST", "/start", [], body))


def test_body_read_failure(svc):
    data = client.build_request("POST", "/start", [("Content-Type", "application/json"),
                                                   ("Transfer-Encoding", "chunked")],
                                b"zz\r\n{}\r\n0\r\n\r\n")
    resp = client.raw_exchange(data)
    assert resp.status == 400, resp
    assert resp.text.startswith("Request body read error: "), resp


def test_refused_bodies_change_nothing(svc):
    pid = svc.run_sleeper("refused")
    before = svc.logs()
    body = start_body(svc.child_path, script(err(marker("must-not-run") + "\n")))
    refusals = [
        post_start(body, "text/plain"),
        post_start(b""),
        post_start(body[:-1]),
        client.h2_request("POST", "/start", [("content-type", "application/xml")], body),
        client.h2_request("POST", "/start", [], b"[1,2]"),
    ]
    assert [r.status for r in refusals] == [415, 400, 400, 415, 400], refusals
    time.sleep(0.5 * svc.slowness)
    assert svc.pid_alive(pid), "a refused start stopped the running child"
    assert svc.logs() == before, "a refused start appended to the log"
    svc.stop_child()
