"""Byte-exact HTTP clients for the end-to-end suite.

HTTP/1 goes over raw sockets so that tests control every byte (header case,
framing, malformed requests, several requests on one connection). HTTP/2 uses
python-h2 with prior knowledge over a plain socket.

Every socket here is closed abortively (SO_LINGER 0). A server that closes
first would otherwise park its side in TIME_WAIT on port 47890, and the
service binds without address reuse, so the next start would fail for a
minute.
"""

from __future__ import annotations

import email.utils
import socket
import struct
import time
from dataclasses import dataclass, field

import h2.config
import h2.connection
import h2.events

HOST = "127.0.0.1"
PORT = 47890
AUTHORITY = f"{HOST}:{PORT}"
DEFAULT_TIMEOUT = 30.0


class ClosedError(ConnectionError):
    """The server closed the connection before a whole reply arrived."""


@dataclass
class Response:
    status: int
    reason: str = ""
    version: str = ""
    # Header names and values as sent (bytes), in order.
    headers: list[tuple[bytes, bytes]] = field(default_factory=list)
    body: bytes = b""

    def header(self, name: str) -> str | None:
        """The first header called `name` (any case), or None."""
        want = name.lower().encode()
        for n, v in self.headers:
            if n.lower() == want:
                return v.decode("latin-1")
        return None

    def header_all(self, name: str) -> list[str]:
        want = name.lower().encode()
        return [v.decode("latin-1") for n, v in self.headers if n.lower() == want]

    def header_names(self) -> list[str]:
        return [n.decode("latin-1") for n, _ in self.headers]

    @property
    def text(self) -> str:
        return self.body.decode("utf-8")

    def __repr__(self) -> str:  # short enough for assertion messages
        return (f"Response({self.status} {self.reason!r}, headers={self.headers!r}, "
                f"body={self.body[:300]!r}{'...' if len(self.body) > 300 else ''})")


def abortive_close(sock: socket.socket) -> None:
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def open_socket(host: str = HOST, port: int = PORT, timeout: float = DEFAULT_TIMEOUT) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        sock.connect((host, port))
    except BaseException:
        abortive_close(sock)
        raise
    return sock


def port_accepts(host: str = HOST, port: int = PORT) -> bool:
    try:
        abortive_close(open_socket(host, port, timeout=2.0))
        return True
    except OSError:
        return False


def build_request(method: str, target: str, headers=None, body: bytes = b"",
                  version: str = "HTTP/1.1", host: str | None = AUTHORITY,
                  content_length: bool | None = None) -> bytes:
    """A request head and body. Host is added unless host is None; the
    Content-Length is added when there is a body (or content_length is True)
    and the caller did not frame the body itself."""
    lines = [f"{method} {target} {version}".encode()]
    names = set()
    if host is not None:
        lines.append(b"Host: " + host.encode())
    for name, value in headers or []:
        n = name.encode() if isinstance(name, str) else name
        v = value.encode() if isinstance(value, str) else value
        names.add(n.lower())
        lines.append(n + b": " + v)
    framed = b"content-length" in names or b"transfer-encoding" in names
    if not framed and (content_length or (content_length is None and body)):
        lines.append(b"Content-Length: " + str(len(body)).encode())
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


class Http1Connection:
    """One TCP connection that carries HTTP/1.x requests written by hand."""

    def __init__(self, host: str = HOST, port: int = PORT, timeout: float = DEFAULT_TIMEOUT):
        self.sock = open_socket(host, port, timeout)
        self.buf = b""

    def __enter__(self) -> "Http1Connection":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        abortive_close(self.sock)

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def send_slowly(self, data: bytes, delay: float) -> None:
        for i in range(len(data)):
            self.sock.sendall(data[i:i + 1])
            time.sleep(delay)

    def _fill(self) -> bool:
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            return False
        self.buf += chunk
        return True

    def _read_until(self, sep: bytes) -> bytes:
        while sep not in self.buf:
            if not self._fill():
                raise ClosedError(f"connection closed while waiting for {sep!r}; got {self.buf[:200]!r}")
        head, self.buf = self.buf.split(sep, 1)
        return head

    def _read_exact(self, n: int) -> bytes:
        while len(self.buf) < n:
            if not self._fill():
                raise ClosedError(f"connection closed after {len(self.buf)} of {n} body bytes")
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_response(self, head_request: bool = False) -> Response:
        head = self._read_until(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        version, _, rest = lines[0].partition(b" ")
        code, _, reason = rest.partition(b" ")
        resp = Response(status=int(code), reason=reason.decode("latin-1"),
                        version=version.decode("latin-1"))
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            resp.headers.append((name, value.strip(b" \t")))
        if head_request or resp.status in (204, 304) or 100 <= resp.status < 200:
            return resp
        te = resp.header("transfer-encoding")
        length = resp.header("content-length")
        if te and "chunked" in te.lower():
            body = b""
            while True:
                size = int(self._read_until(b"\r\n").split(b";")[0], 16)
                if size == 0:
                    self._read_until(b"\r\n")  # no trailers expected
                    break
                body += self._read_exact(size)
                self._read_exact(2)
            resp.body = body
        elif length is not None:
            resp.body = self._read_exact(int(length))
        else:
            resp.body = self.read_until_close()
        return resp

    def read_until_close(self) -> bytes:
        while self._fill():
            pass
        out, self.buf = self.buf, b""
        return out

    def closed_by_peer(self, timeout: float) -> bool:
        """True when the server closes (EOF or reset) within `timeout`
        seconds with nothing more to read."""
        old = self.sock.gettimeout()
        self.sock.settimeout(timeout)
        try:
            return not self._fill() and not self.buf
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
        finally:
            self.sock.settimeout(old)

    def request(self, method: str, target: str, headers=None, body: bytes = b"",
                version: str = "HTTP/1.1", host: str | None = AUTHORITY) -> Response:
        self.send(build_request(method, target, headers, body, version, host))
        return self.read_response(head_request=(method == "HEAD"))


def request(method: str, target: str, headers=None, body: bytes = b"",
            version: str = "HTTP/1.1", host: str | None = AUTHORITY,
            timeout: float = DEFAULT_TIMEOUT) -> Response:
    """One request on a new connection; the client closes it afterwards."""
    with Http1Connection(timeout=timeout) as conn:
        return conn.request(method, target, headers, body, version, host)


def raw_exchange(data: bytes, timeout: float = DEFAULT_TIMEOUT, head_request: bool = False) -> Response:
    """Sends bytes exactly as given and reads one reply."""
    with Http1Connection(timeout=timeout) as conn:
        conn.send(data)
        return conn.read_response(head_request=head_request)


def parse_http_date(value: str):
    """The time in an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), or None."""
    try:
        parsed = email.utils.parsedate_to_datetime(value)
    except (TypeError, ValueError):
        return None
    if parsed is None or not value.endswith(" GMT"):
        return None
    return parsed


# --- HTTP/2 with prior knowledge ---------------------------------------------------


class H2Connection:
    """An HTTP/2 client connection (prior knowledge, no TLS)."""

    def __init__(self, host: str = HOST, port: int = PORT, timeout: float = DEFAULT_TIMEOUT,
                 connect: bool = True):
        config = h2.config.H2Configuration(client_side=True, header_encoding=None,
                                           validate_outbound_headers=False,
                                           normalize_outbound_headers=False)
        self.conn = h2.connection.H2Connection(config=config)
        self.sock = open_socket(host, port, timeout)
        self.responses: dict[int, Response] = {}
        self.ended: set[int] = set()
        self.closed = False
        self.conn.initiate_connection()
        if connect:
            self.flush()

    def __enter__(self) -> "H2Connection":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        abortive_close(self.sock)

    def flush(self) -> None:
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def pump(self) -> None:
        """Reads once from the socket and handles what arrived."""
        data = self.sock.recv(1 << 20)
        if not data:
            self.closed = True
            raise ClosedError("HTTP/2 connection closed by the server")
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                resp = self.responses.setdefault(event.stream_id, Response(status=0, version="HTTP/2"))
                for name, value in event.headers:
                    if name == b":status":
                        resp.status = int(value)
                    else:
                        resp.headers.append((name, value))
            elif isinstance(event, h2.events.DataReceived):
                self.responses.setdefault(event.stream_id, Response(status=0)).body += event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                self.ended.add(event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                self.ended.add(event.stream_id)
                self.responses.setdefault(event.stream_id, Response(status=0)).reason = \
                    f"reset {event.error_code}"
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.closed = True
        self.flush()

    def send_request(self, method: str, path: str, headers=None, body: bytes = b"",
                     authority: str | None = AUTHORITY) -> int:
        sid = self.conn.get_next_available_stream_id()
        fields = [(b":method", method.encode()), (b":scheme", b"http"), (b":path", path.encode())]
        if authority is not None:
            fields.append((b":authority", authority.encode()))
        for name, value in headers or []:
            fields.append((name.lower().encode() if isinstance(name, str) else name,
                           value.encode() if isinstance(value, str) else value))
        self.conn.send_headers(sid, fields, end_stream=not body)
        self.flush()
        self._send_body(sid, body)
        return sid

    def _send_body(self, sid: int, body: bytes) -> None:
        offset = 0
        while offset < len(body):
            if sid in self.ended:
                return  # the server answered before taking the whole body
            window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if window <= 0:
                self.pump()
                continue
            chunk = body[offset:offset + window]
            offset += len(chunk)
            self.conn.send_data(sid, chunk, end_stream=offset >= len(body))
            self.flush()

    def wait(self, sid: int) -> Response:
        while sid not in self.ended:
            if self.closed:
                raise ClosedError("HTTP/2 connection ended before the reply")
            self.pump()
        return self.responses[sid]

    def request(self, method: str, path: str, headers=None, body: bytes = b"",
                authority: str | None = AUTHORITY) -> Response:
        return self.wait(self.send_request(method, path, headers, body, authority))


def h2_request(method: str, path: str, headers=None, body: bytes = b"",
               authority: str | None = AUTHORITY, timeout: float = DEFAULT_TIMEOUT) -> Response:
    with H2Connection(timeout=timeout) as conn:
        return conn.request(method, path, headers, body, authority)


# --- The logs reply ---------------------------------------------------------------


def parse_logs(body: bytes) -> list[str]:
    """Splits the logs text into entries. Every entry ends in a line feed and
    the entries are joined by one more, so n entries read E1 LF LF E2 ... LF.
    Child lines never hold a line feed, so the split is unambiguous."""
    if not body:
        return []
    text = body.decode("utf-8")
    assert text.endswith("\n"), f"logs text does not end in a line feed: {text[-100:]!r}"
    return text[:-1].split("\n\n")
