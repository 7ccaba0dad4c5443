"""One child at a time: launch, capture of its standard error into the log
ring, replacement, stop, and the texts of failed launches, driven through
the start, stop and logs routes with the test child qarn_child."""

from __future__ import annotations

import time

import pytest

import client
import harness
from harness import args_script, err, marker, script, start_body

TEXT_UTF8 = "text/plain; charset=utf-8"


def test_lines_become_entries_and_stay(service_manager):
    svc = service_manager.ensure_fresh()
    empty = client.request("GET", "/logs")
    assert (empty.status, empty.body) == (200, b""), empty
    assert empty.header_all("content-type") == ["text/plain"], empty
    assert empty.header("content-length") == "0", empty

    resp = svc.start_child(None, err("A\nB\n"))
    assert (resp.status, resp.body) == (200, b""), resp
    assert resp.header_all("content-type") == [TEXT_UTF8], resp
    harness.wait_until(lambda: client.request("GET", "/logs").body == b"A\n\nB\n",
                       10 * svc.slowness, what="the logs text A LF LF B LF")
    # Neither a stop nor a start that writes nothing adds or removes entries.
    assert svc.stop_child().body == b""
    svc.run("")
    svc.stop_child()
    assert client.request("GET", "/logs").body == b"A\n\nB\n"


LINE_RULES = [
    # (name, what the child writes to standard error before it ends, entries)
    ("lf", b"a\nb\n", ["a", "b"]),
    ("crlf-then-unterminated", b"a\r\nb", ["a", "b"]),
    ("two-cr-lf", b"\r\r\n", ["\r"]),
    ("cr-at-end", b"x\r", ["x\r"]),
    ("lone-lf", b"\n", [""]),
    ("inner-cr-and-spaces", b" a\rb \t\n", [" a\rb \t"]),
    ("utf8", "\u00e9t\u00e9 \u2713 \U0001f600\n".encode(), ["\u00e9t\u00e9 \u2713 \U0001f600"]),
]


@pytest.mark.parametrize("name,data,want", LINE_RULES, ids=[c[0] for c in LINE_RULES])
def test_line_rules(svc, name, data, want):
    mark = marker(name)
    # The marker and the data go out in one write, so that a child that ends
    # at once still delivers both.
    svc.run(err(mark.encode() + b"\n" + data))
    got = svc.wait_entries(mark, lambda es: len(es) >= len(want), what="the child's lines")
    time.sleep(0.2 * svc.slowness)
    assert svc.entries_after(mark) == want, got


def test_closed_standard_error_ends_capture_while_the_child_runs(svc):
    # The end of the stream, not the end of the child, delivers the last
    # unterminated line.
    mark = marker("closeerr")
    svc.run(script(err(mark + "\na\npartial"), "closeerr", "sleep:30000"))
    assert svc.wait_entries(mark, lambda es: len(es) >= 2) == ["a", "partial"]
    if svc.target == "posix":
        assert len(svc.service_children()) == 1, "the child should still run"
    assert svc.stop_child().status == 200


def test_standard_output_is_not_captured(svc):
    mark = marker("stdout")
    svc.run(script(err(mark + "\n"), "outtext:OUT-" + mark, harness.out("OUT-LINE-" + mark + "\n"),
                   err("after\n")))
    svc.wait_entries(mark, lambda es: "after" in es)
    assert not [e for e in svc.logs() if "OUT-" in e], "standard output reached the log"


def test_invalid_utf8_is_replaced_and_capture_goes_on(svc):
    mark = marker("utf8")
    bad = b"ok1\n\xffbad\xc3(\nok2\n"
    svc.run(script(err(mark.encode() + b"\n" + bad), "sleep:100", err("later\n")))
    want = bad.decode("utf-8", "replace").split("\n")[:-1] + ["later"]
    assert want[1] == "\ufffdbad\ufffd("
    got = svc.wait_entries(mark, lambda es: "later" in es)
    assert got == want


def letters_follow_the_cycle(text: str) -> bool:
    return all(c.islower() and c.isascii() for c in text) and all(
        (ord(b) - ord(a)) % 26 == 1 for a, b in zip(text, text[1:]))


def test_long_lines(svc):
    # 20000 bytes make one entry; a line of 200000 is cut into entries of at
    # most 64 KiB that together hold every byte.
    mark = marker("long")
    svc.run(script(err(mark + "\n"), "lines:1:20001", "lines:1:200001", err(mark + "-end\n")))
    entries = svc.wait_entries(mark, lambda es: mark + "-end" in es, 20)
    entries = entries[:entries.index(mark + "-end")]
    assert len(entries[0]) == 20000 and letters_follow_the_cycle(entries[0]), len(entries[0])
    pieces = entries[1:]
    assert len(pieces) > 1, [len(p) for p in pieces]
    assert all(0 < len(p) <= 65536 for p in pieces), [len(p) for p in pieces]
    joined = "".join(pieces)
    assert len(joined) == 200000 and letters_follow_the_cycle(joined), [len(p) for p in pieces]


def test_ring_keeps_the_last_100_entries(svc):
    mark = marker("evict")
    lines = [f"{mark}-{i:03d}" for i in range(250)]
    svc.run(script(err("".join(l + "\n" for l in lines[:150])), "sleep:50",
                   err("".join(l + "\n" for l in lines[150:]))))
    harness.wait_until(lambda: svc.logs()[-1:] == [lines[-1]], 10 * svc.slowness,
                       what="the last line")
    assert svc.logs() == lines[-100:]


def test_start_replaces_and_stop_ends_the_child(svc):
    # A child that ended by itself is replaced without fuss.
    svc.run(err(marker("ends-at-once") + "\n"))
    first = svc.run_sleeper("first")
    second = svc.run_sleeper("second")
    # The start answered only after the first child had ended.
    assert not svc.pid_alive(first), "the replaced child still runs"
    assert svc.pid_alive(second)
    if svc.target == "posix":
        assert svc.service_children() == [second]
    stop = svc.stop_child()
    assert (stop.status, stop.body) == (200, b""), stop
    assert stop.header_all("content-type") == [TEXT_UTF8], stop
    assert not svc.pid_alive(second), "POST /stop answered before the child ended"


def test_stop_without_a_child(svc):
    svc.stop_child()
    for body in (b"", b'{"path":"x","arg":"y"}'):
        resp = client.request("POST", "/stop", body=body)
        assert (resp.status, resp.body) == (200, b""), resp
        assert resp.header_all("content-type") == [TEXT_UTF8], resp


def test_failed_launches(svc):
    missing_dir = svc.host_path(svc.build_dir / "no-such-dir")
    cases = [
        # (name, path, arg, the reply text, or its ending when it starts with "...")
        ("bare-name", "qarn-no-such-program", "", "program not found"),
        ("bare-name-with-dot", "qarn-no-such-program.exe", "", "program not found"),
        ("missing-file", svc.missing_program, "", "... (os error 2)"),
        ("empty-path", "", "", "program path has no file name"),
        ("trailing-slash", missing_dir + "/", "", "program path has no file name"),
        ("nul-in-arg", svc.child_path, "a\0b", "nul byte found in provided data"),
    ]
    if svc.target == "wine":
        cases.append(("trailing-backslash", missing_dir + "\\", "", "program path has no file name"))
    running = svc.run_sleeper("before-failure")
    for name, path, arg, want in cases:
        resp = svc.start_child(path, arg)
        assert resp.status == 200, (name, resp)
        assert resp.header_all("content-type") == [TEXT_UTF8], (name, resp)
        if want.startswith("..."):
            assert resp.text.endswith(want[3:]) and len(resp.text) > len(want), (name, resp)
        else:
            assert resp.text == want, (name, resp)
        assert svc.logs()[-1] == resp.text, (name, "the error text is not the newest entry")
        if running is not None:
            assert not svc.pid_alive(running), "a failed launch left the running child running"
            running = None
    stop = svc.stop_child()
    assert (stop.status, stop.body) == (200, b"")


def windows_quote(arg: str) -> str:
    """How the launch writes one argument so that CommandLineToArgvW and the
    C runtime give it back whole: `a b` -> `"a b"`, `say "hi"` -> `"say \\"hi\\""`."""
    quote = arg == "" or " " in arg or "\t" in arg
    out, backslashes = [], 0
    for ch in arg:
        if ch == "\\":
            backslashes += 1
            continue
        if ch == '"':
            out.append("\\" * (2 * backslashes + 1) + '"')
        else:
            out.append("\\" * backslashes + ch)
        backslashes = 0
    out.append("\\" * (backslashes * (2 if quote else 1)))
    body = "".join(out)
    return f'"{body}"' if quote else body


ARG_TAILS = [
    ("space", "a b"),
    ("spaces-at-ends", "  two  spaces "),
    ("quotes", 'say "hi"'),
    ("lone-quote", '"'),
    ("trailing-backslash-quoted", "C:\\my dir\\"),
    ("trailing-backslash-bare", "trail\\"),
    ("backslashes-before-quote", 'a\\\\"b'),
    ("backslash-runs", "\\\\server\\share\\\\x"),
    ("tab", "tab\there"),
    ("non-ascii", "\u00fc \u2713 \u65e5\u672c \U0001f600"),
    ("shell-characters", "%PATH% ^ & | < > ' $HOME `x`"),
]


@pytest.mark.parametrize("name,tail", ARG_TAILS, ids=[c[0] for c in ARG_TAILS])
def test_argument_reaches_the_child_whole(svc, name, tail):
    # The child gets its script as its one argument; the tail rides along in a
    # command that writes to standard output only.
    mark = marker("args")
    arg = script(args_script(mark), "outtext:" + tail)
    svc.run(arg)
    cmdline, args = svc.reported_args(mark)
    assert args == [arg]
    if svc.target == "wine":
        assert cmdline == f'"{svc.child_path}" {windows_quote(arg)}'


def test_empty_argument_launches(svc):
    resp = svc.start_child(None, "")
    assert (resp.status, resp.body) == (200, b""), resp


@pytest.mark.only_target("posix", reason="the Linux port looks bare names up along PATH only")
def test_bare_name_is_looked_up_along_path(svc):
    # ls complains about the missing file it is given, on standard error.
    mark = marker("path-lookup")
    resp = svc.start_child("ls", mark)
    assert (resp.status, resp.body) == (200, b""), resp
    harness.wait_until(lambda: any(mark in e for e in svc.logs()), 10, what="ls's complaint")


@pytest.mark.only_target("wine", reason="Windows' program lookup and .exe completion")
def test_program_lookup(svc):
    cases = [
        # A bare name without a dot gets ".exe" and is found beside the service.
        ("bare-name-in-service-directory", "qarn_child"),
        # A path with a directory part runs the .exe beside it, yet the
        # command line keeps the path as the client wrote it.
        ("directory-without-exe", svc.child_path[:-len(".exe")]),
    ]
    for name, path in cases:
        mark = marker(name)
        resp = svc.start_child(path, args_script(mark))
        assert (resp.status, resp.body) == (200, b""), (name, resp)
        cmdline, args = svc.reported_args(mark)
        assert args == [args_script(mark)], name
        assert cmdline.startswith(f'"{path}" '), (name, cmdline)


def test_grandchild_keeps_feeding_after_stop(svc):
    mark = marker("grandchild")
    up, late = mark + "-up", mark + "-late"
    sleep_ms = int(2000 * svc.slowness)
    svc.run(script(err(mark + "\n"), f"spawn:{err(up + chr(10))},sleep:{sleep_ms},errtext:{late}",
                   "sleep:30000"))
    # Stop only once the grandchild runs: ending the child while it is still
    # creating the grandchild would test nothing.
    svc.wait_entries(mark, lambda es: up in es)
    assert svc.stop_child().status == 200
    assert late not in svc.entries_after(mark), "the grandchild wrote before the stop; timing too tight"
    svc.wait_entries(mark, lambda es: late in es, 10 + sleep_ms / 1000)


def test_concurrent_starts_leave_one_child(svc):
    marks = [marker(f"concurrent{i}") for i in range(4)]
    replies = harness.run_in_threads([
        (lambda m=m: svc.start_child(None, script(err(m + "\n"), "pid", "sleep:30000")))
        for m in marks])
    for r in replies:
        assert not isinstance(r, Exception) and (r.status, r.body) == (200, b""), r
    time.sleep(1.0 * svc.slowness)
    pids = []
    for m in marks:
        entries = svc.entries_after(m) or []
        pids += [int(harness.PID_RE.search(e).group(1)) for e in entries if harness.PID_RE.search(e)][:1]
    svc.pids_seen.update(pids)
    alive = [p for p in pids if svc.pid_alive(p)]
    if svc.target == "posix":
        assert len(svc.service_children()) == 1, svc.service_children()
    assert len(alive) == 1, f"children still running: {alive} of {pids}"
    assert svc.stop_child().status == 200
    assert not [p for p in pids if svc.pid_alive(p)], "a child outlived the stop"
    if svc.target == "posix":
        assert svc.service_children() == []


def test_connection_closed_by_the_service_is_not_held_by_the_child(svc):
    # Connections that exist while a child is launched, including the one that
    # asks for the launch, must not be inherited: the client would never see
    # them close.
    with client.Http1Connection() as bystander, client.Http1Connection() as starter:
        assert bystander.request("GET", "/ping").status == 200
        mark = marker("inherit")
        resp = starter.request("POST", "/start", [("Content-Type", "application/json")],
                               start_body(svc.child_path, script(err(mark + "\n"), "pid",
                                                                 "sleep:30000")))
        assert (resp.status, resp.body) == (200, b""), resp
        pid = svc.child_pid(mark)
        for conn in (bystander, starter):
            assert conn.request("GET", "/ping", [("Connection", "close")]).status == 200
            assert conn.closed_by_peer(5.0 * svc.slowness), "the connection stayed open"
        assert svc.pid_alive(pid)
    svc.stop_child()


BATCH_SCRIPTS = ["echo_arg.bat", "echo_arg.cmd"]


def run_batch(svc, name: str, arg: str) -> str:
    """Runs tests/programs/<name> (it echoes [%1] to standard error) with
    `arg`, in which {m} stands for a fresh marker, and returns what it echoed
    with {m} put back: the entry that starts with [ and holds the marker,
    without the space cmd's echo leaves before its redirection."""
    mark = marker("batch")
    path = harness.SOURCE_DIR / "tests" / "programs" / name
    assert path.exists(), path
    resp = svc.start_child(svc.host_path(path), arg.replace("{m}", mark))
    assert (resp.status, resp.body) == (200, b""), (name, resp)

    def echoed():
        return next((e.rstrip(" ") for e in reversed(svc.logs())
                     if e.startswith("[") and mark in e), None)
    return harness.wait_until(echoed, 10 * svc.slowness, what=f"the echo of {name}").replace(mark, "{m}")


@pytest.mark.only_target("wine", reason="batch scripts run through cmd.exe on Windows only")
def test_batch_scripts_run_through_cmd(svc):
    for name in BATCH_SCRIPTS:
        assert run_batch(svc, name, "{m}-plain") == "[{m}-plain]"
        assert run_batch(svc, name, "{m} two words") == '["{m} two words"]'
        resp = svc.start_child(svc.host_path(harness.SOURCE_DIR / "tests" / "programs" / name),
                               "line\nfeed")
        assert (resp.status, resp.text) == (200, "batch file arguments are invalid"), resp
        assert svc.logs()[-1] == "batch file arguments are invalid"


@pytest.mark.only_target("wine", reason="batch scripts run through cmd.exe on Windows only")
@pytest.mark.xfail(reason="Wine 8's cmd.exe expands %VAR% again inside a substituted batch "
                          "parameter (Windows' cmd expands once), so the script sees PATH's value; "
                          "the command line itself is checked by the command-line unit tests",
                   strict=False)
def test_batch_percent_sign_reaches_the_script_literally(svc):
    for name in BATCH_SCRIPTS:
        assert run_batch(svc, name, "{m}%PATH%") == '["{m}%PATH%"]'
        assert run_batch(svc, name, "{m} 100%") == '["{m} 100%"]'
