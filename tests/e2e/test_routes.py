"""The route table, the HTTP layer under it and the loopback guard, seen by a
client: HTTP/1.0, HTTP/1.1 and HTTP/2 with prior knowledge."""

from __future__ import annotations

import datetime
import subprocess
import time

import pytest

import client
from harness import err, marker, script, start_body

TEXT_UTF8 = "text/plain; charset=utf-8"
NOT_ALLOWED = b"HTTP method not allowed"


def assert_ping(resp: client.Response) -> None:
    assert resp.status == 200, resp
    assert resp.body == b"2024125", resp
    assert resp.header_all("content-type") == [TEXT_UTF8], resp
    assert resp.header("content-length") == "7", resp


def assert_not_allowed(resp: client.Response) -> None:
    assert resp.status == 405, resp
    assert resp.body == NOT_ALLOWED, resp
    assert resp.header_all("content-type") == [TEXT_UTF8], resp
    assert resp.header("allow") is None, resp


def test_ping_reply_is_exact(svc):
    resp = client.request("GET", "/ping")
    assert_ping(resp)
    assert resp.header("server") is None, resp
    names = resp.header_names()
    assert names == [n.lower() for n in names], f"header names not lower case: {names}"
    date = resp.header("date")
    assert date is not None, resp
    sent = client.parse_http_date(date)
    assert sent is not None, f"not an HTTP date: {date!r}"
    now = datetime.datetime.now(datetime.timezone.utc)
    assert abs((now - sent).total_seconds()) < 300, date


@pytest.mark.parametrize("path", ["/ping", "/ping/", "/ping/anything", "/ping?x=1", "/ping/a/b?c=d"])
def test_ping_ignores_what_follows_its_segment(svc, path):
    assert_ping(client.request("GET", path))


@pytest.mark.parametrize("method,path", [
    ("GET", "/Ping"), ("GET", "//ping"), ("GET", "/p%69ng"), ("GET", "/"), ("GET", "/pingx"),
    ("GET", "/nothing-here"), ("POST", "/nothing-here"),
    ("POST", "/ping"), ("PUT", "/logs"), ("DELETE", "/stop"), ("PATCH", "/start"),
    ("POST", "/logs"), ("OPTIONS", "/ping"),
])
def test_refused_requests_get_405_never_404(svc, method, path):
    assert_not_allowed(client.request(method, path))


def test_head_ping_is_refused(svc):
    # A HEAD reply carries no body on the wire; status and headers must still
    # be those of the 405.
    resp = client.raw_exchange(client.build_request("HEAD", "/ping"), head_request=True)
    assert resp.status == 405, resp
    assert resp.header("content-type") == TEXT_UTF8, resp


def test_get_start_and_get_stop_do_nothing(svc):
    pid = svc.run_sleeper("get-routes")
    mark = marker("get-start")
    body = start_body(svc.child_path, script(err(mark + "\n")))
    assert_not_allowed(client.request("GET", "/start", [("Content-Type", "application/json")], body))
    assert_not_allowed(client.request("GET", "/stop"))
    time.sleep(0.5 * svc.slowness)
    assert svc.pid_alive(pid), "GET /stop or GET /start ended the running child"
    assert mark not in svc.logs(), "GET /start launched a child"
    assert svc.stop_child().status == 200


def test_logs_content_type_is_plain_text_without_charset(svc):
    resp = client.request("GET", "/logs")
    assert resp.status == 200, resp
    assert resp.header_all("content-type") == ["text/plain"], resp
    assert resp.header("content-length") == str(len(resp.body)), resp


@pytest.mark.parametrize("method,path,body", [
    ("GET", "/ping", b"ignored body"),
    ("GET", "/logs", b'{"path":"x","arg":"y"}'),
    ("POST", "/ping", b"refused with its body"),
    ("POST", "/nothing-here", b"x" * 100000),
], ids=["ping", "logs", "refused", "refused-large"])
def test_unread_body_leaves_connection_usable(svc, method, path, body):
    # The layer must skip a body that no route read, or the next request on
    # the connection would be parsed out of it.
    with client.Http1Connection() as conn:
        first = conn.request(method, path, body=body)
        assert first.status in (200, 405), first
        if path == "/ping" and method == "GET":
            assert_ping(first)
        assert_ping(conn.request("GET", "/ping"))


def test_http10_is_answered_and_closed(svc):
    with client.Http1Connection() as conn:
        conn.send(b"GET /ping HTTP/1.0\r\n\r\n")
        assert_ping(conn.read_response())
        assert conn.closed_by_peer(5.0), "HTTP/1.0 connection left open after the reply"


def test_http11_keeps_the_connection_for_further_requests(svc):
    with client.Http1Connection() as conn:
        assert_ping(conn.request("GET", "/ping"))
        assert conn.request("GET", "/logs").status == 200
        assert_not_allowed(conn.request("POST", "/ping"))
        assert_ping(conn.request("GET", "/ping"))


def test_pipelined_requests_are_answered_in_order(svc):
    with client.Http1Connection() as conn:
        conn.send(client.build_request("GET", "/ping") + client.build_request("GET", "/nope")
                  + client.build_request("GET", "/ping/"))
        assert_ping(conn.read_response())
        assert_not_allowed(conn.read_response())
        assert_ping(conn.read_response())


def test_connection_close_is_honoured(svc):
    with client.Http1Connection() as conn:
        assert_ping(conn.request("GET", "/ping", [("Connection", "close")]))
        assert conn.closed_by_peer(5.0)


# --- HTTP/2 --------------------------------------------------------------------------


H2_PARITY = [
    ("GET", "/ping", [], b""),
    ("GET", "/ping/x?y=1", [], b""),
    ("GET", "/logs", [], b""),
    ("GET", "/nothing-here", [], b""),
    ("POST", "/ping", [], b""),
    ("DELETE", "/stop", [], b""),
    ("POST", "/start", [("content-type", "text/plain")], b"{}"),
    ("POST", "/start", [], b""),
    ("POST", "/start", [], b'{"path":"a"}'),
]


@pytest.mark.parametrize("method,path,headers,body", H2_PARITY,
                         ids=[f"{m} {p} {len(b)}" for m, p, _, b in H2_PARITY])
def test_http2_matches_http11(svc, method, path, headers, body):
    h1 = client.request(method, path, headers, body)
    h2 = client.h2_request(method, path, headers, body)
    if path == "/logs":  # other tests' children may append in between
        h1.body = h2.body = b""
    assert (h2.status, h2.body) == (h1.status, h1.body)
    # Same headers apart from HTTP/1's connection management and the date's value.
    def names(resp):
        return sorted(n.decode().lower() for n, _ in resp.headers
                      if n.lower() not in (b"connection", b"keep-alive"))
    assert names(h2) == names(h1), (h1, h2)
    for name in ("content-type", "content-length"):
        if path != "/logs" or name != "content-length":
            assert h2.header(name) == h1.header(name), name
    assert client.parse_http_date(h2.header("date") or "") is not None, h2


def test_http2_serves_several_streams_on_one_connection(svc):
    with client.H2Connection() as conn:
        sids = [conn.send_request("GET", "/ping"), conn.send_request("GET", "/logs"),
                conn.send_request("PUT", "/logs"), conn.send_request("GET", "/ping/")]
        replies = [conn.wait(s) for s in sids]
    assert_ping(replies[0])
    assert replies[1].status == 200 and replies[1].header("content-type") == "text/plain"
    assert_not_allowed(replies[2])
    assert_ping(replies[3])


def test_curl_prior_knowledge(svc):
    res = subprocess.run(
        ["curl", "-sS", "--http2-prior-knowledge", "-D", "-", "--max-time", "20",
         f"http://{client.AUTHORITY}/ping"], capture_output=True)
    assert res.returncode == 0, res.stderr
    head, _, body = res.stdout.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/2 200"), res.stdout
    assert b"content-type: text/plain; charset=utf-8" in head.lower()
    assert body == b"2024125"


# --- Bad and hostile clients ------------------------------------------------------------


@pytest.mark.parametrize("data", [
    b"GARBAGE\r\n\r\n",
    b"GET /ping\r\n\r\n",
    b"GET /ping HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n",
    b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n",
    b"G\x01T /ping HTTP/1.1\r\n\r\n",
    b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
], ids=["garbage", "no-version", "header-without-colon", "bad-length", "control-in-method",
        "two-lengths"])
def test_malformed_request_gets_400_and_others_are_served(svc, data):
    with client.Http1Connection() as bystander:
        resp = client.raw_exchange(data)
        assert resp.status == 400, resp
        assert_ping(bystander.request("GET", "/ping"))
    assert_ping(client.request("GET", "/ping"))


def test_huge_header_does_not_stop_the_service(svc):
    with client.Http1Connection(timeout=5 * svc.slowness) as big:
        try:
            big.send(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * (4 << 20)
                     + b"\r\n\r\n")
        except OSError:
            pass  # the service may stop reading, or close the connection
        assert_ping(client.request("GET", "/ping"))
        try:
            resp = big.read_response()
        except OSError:
            return  # closed without a reply: refused all the same
        assert 400 <= resp.status < 500, resp
    assert_ping(client.request("GET", "/ping"))


def test_stalled_clients_do_not_block_others(svc):
    stalled = []
    try:
        for i in range(40):
            conn = client.Http1Connection()
            # Half a request line, half a head, half an HTTP/2 preface.
            conn.send([b"GET /pi", b"GET /ping HTTP/1.1\r\nHost: 127", b"PRI * HTTP/2.0\r\n"][i % 3])
            stalled.append(conn)
        for _ in range(3):
            assert_ping(client.request("GET", "/ping", timeout=10))
        assert_ping(client.h2_request("GET", "/ping", timeout=10))
    finally:
        for conn in stalled:
            conn.close()


def test_request_sent_one_byte_at_a_time(svc):
    with client.Http1Connection() as conn:
        conn.send_slowly(client.build_request("GET", "/ping"), 0.003)
        assert_ping(conn.read_response())


def test_http2_preface_sent_one_byte_at_a_time(svc):
    # The protocol is chosen from the first bytes; reads that stop inside the
    # preface must not make it guess HTTP/1.
    with client.H2Connection(connect=False) as conn:
        sid = conn.conn.get_next_available_stream_id()
        conn.conn.send_headers(sid, [(b":method", b"GET"), (b":scheme", b"http"),
                                     (b":path", b"/ping"), (b":authority", client.AUTHORITY.encode())],
                               end_stream=True)
        data = conn.conn.data_to_send()
        for i in range(len(data)):
            conn.sock.sendall(data[i:i + 1])
            time.sleep(0.003)
        assert_ping(conn.wait(sid))


def other_addresses() -> list[str]:
    addrs = ["127.0.0.2", "::1"]
    try:
        out = subprocess.run(["ip", "-o", "addr", "show"], capture_output=True, text=True).stdout
    except OSError:
        out = ""
    for line in out.splitlines():
        fields = line.split()
        if len(fields) > 3 and fields[2] in ("inet", "inet6") and fields[1] != "lo":
            addr = fields[3].split("/")[0]
            if not addr.startswith("fe80"):
                addrs.append(addr)
    return addrs


def test_only_ipv4_loopback_is_served(svc):
    for addr in other_addresses():
        try:
            sock = client.open_socket(addr, client.PORT, timeout=3)
        except OSError:
            continue  # refused, or no route: either way not served
        client.abortive_close(sock)
        pytest.fail(f"{addr} port {client.PORT} accepted a connection")
    assert_ping(client.request("GET", "/ping"))


# --- The loopback guard -----------------------------------------------------------------
# A web page in a local browser can reach 127.0.0.1; the service therefore only
# takes requests that name it by its loopback name and carry no foreign origin.


GUARD = [
    # (name, extra headers, Host value or None for no Host, allowed?)
    ("plain", [], client.AUTHORITY, True),
    ("host-localhost", [], "localhost", True),
    ("host-localhost-port", [], "localhost:47890", True),
    ("host-ip", [], "127.0.0.1", True),
    ("origin-ip", [("Origin", "http://127.0.0.1:47890")], client.AUTHORITY, True),
    ("origin-localhost", [("Origin", "http://localhost:47890")], client.AUTHORITY, True),
    ("fetch-site-none", [("Sec-Fetch-Site", "none")], client.AUTHORITY, True),
    ("host-foreign", [], "evil.example", False),
    ("host-foreign-port", [], "evil.example:47890", False),
    ("host-loopback-prefix", [], "127.0.0.1.evil.example", False),
    ("host-localhost-prefix", [], "localhost.evil.example:47890", False),
    ("host-other-port", [], "127.0.0.1:8080", False),
    ("origin-foreign", [("Origin", "http://evil.example")], client.AUTHORITY, False),
    ("origin-null", [("Origin", "null")], client.AUTHORITY, False),
    ("origin-no-port", [("Origin", "http://127.0.0.1")], client.AUTHORITY, False),
    ("origin-https", [("Origin", "https://localhost:47890")], client.AUTHORITY, False),
    ("fetch-site-cross", [("Sec-Fetch-Site", "cross-site")], client.AUTHORITY, False),
    ("fetch-site-same-origin", [("Sec-Fetch-Site", "same-origin")], client.AUTHORITY, False),
    ("fetch-site-same-site", [("Sec-Fetch-Site", "same-site")], client.AUTHORITY, False),
]


def assert_guarded(resp: client.Response) -> None:
    assert resp.status == 403, resp
    assert resp.header_all("content-type") == [TEXT_UTF8], resp
    assert 0 < len(resp.body) < 200, resp


@pytest.mark.parametrize("name,headers,host,allowed", GUARD, ids=[g[0] for g in GUARD])
def test_loopback_guard_http1(svc, name, headers, host, allowed):
    resp = client.request("GET", "/ping", headers, host=host)
    if allowed:
        assert_ping(resp)
    else:
        assert_guarded(resp)


def test_http10_without_host_is_served(svc):
    assert_ping(client.raw_exchange(b"GET /ping HTTP/1.0\r\n\r\n"))


@pytest.mark.parametrize("authority,headers,allowed", [
    ("localhost:47890", [], True),
    ("127.0.0.1", [], True),
    ("evil.example", [], False),
    ("127.0.0.1.evil.example:47890", [], False),
    (client.AUTHORITY, [("origin", "http://evil.example")], False),
    (client.AUTHORITY, [("sec-fetch-site", "cross-site")], False),
], ids=["localhost", "ip", "foreign", "loopback-prefix", "origin", "fetch-site"])
def test_loopback_guard_http2(svc, authority, headers, allowed):
    resp = client.h2_request("GET", "/ping", headers, authority=authority)
    if allowed:
        assert_ping(resp)
    else:
        assert_guarded(resp)


def test_guarded_start_and_stop_do_nothing(svc):
    pid = svc.run_sleeper("guard")
    mark = marker("guarded-start")
    body = start_body(svc.child_path, script(err(mark + "\n")))
    foreign = [("Origin", "http://evil.example"), ("Content-Type", "application/json")]
    assert_guarded(client.request("POST", "/start", foreign, body))
    assert_guarded(client.request("POST", "/start", [], body, host="evil.example"))
    assert_guarded(client.request("POST", "/stop", [("Sec-Fetch-Site", "cross-site")]))
    assert_guarded(client.h2_request("POST", "/stop", authority="evil.example"))
    time.sleep(0.5 * svc.slowness)
    assert svc.pid_alive(pid), "a refused request ended the running child"
    assert mark not in svc.logs(), "a refused start launched a child"
    assert svc.stop_child().status == 200
    assert not svc.pid_alive(pid)
