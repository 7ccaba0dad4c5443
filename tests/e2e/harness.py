"""Runs the service for the end-to-end suite: the Linux build under a stand-in
for systemd's notify socket, or the Windows build under Wine's service control
manager. Tests talk to both through the same `Service` interface."""

from __future__ import annotations

import ctypes
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import client

SERVICE_NAME = "QARNHelperService"
SOURCE_DIR = Path(__file__).resolve().parents[2]


def wait_until(predicate, timeout: float, interval: float = 0.05, what: str = "condition"):
    """Polls `predicate` until it returns something truthy; returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout:.1f}s waiting for {what}")
        time.sleep(interval)


def server_side_sockets() -> list[str]:
    out = subprocess.run(["ss", "-Htan", f"( sport = :{client.PORT} )"],
                         capture_output=True, text=True, check=True).stdout
    return [line for line in out.splitlines() if line.strip()]


def wait_port_free(timeout: float = 90.0) -> None:
    """The service binds without address reuse, so a TIME_WAIT left on the
    port would make its bind fail; wait for the port to be quiet."""
    wait_until(lambda: not server_side_sockets(), timeout, 0.25,
               f"port {client.PORT} to be free: {server_side_sockets()}")


def find_binary(build_dir: Path, name: str) -> Path:
    for candidate in (build_dir / name, build_dir / "bin" / name):
        if candidate.exists():
            return candidate
    return build_dir / name


# --- Script language of the test child ----------------------------------------------


def err(data: bytes | str) -> str:
    """A child command that writes these bytes to standard error in one write."""
    if isinstance(data, str):
        data = data.encode()
    return "err:" + data.hex()


def out(data: bytes | str) -> str:
    if isinstance(data, str):
        data = data.encode()
    return "out:" + data.hex()


def script(*commands: str) -> str:
    return ";".join(commands)


_marker_count = 0


def marker(tag: str = "m") -> str:
    """A text no other test writes, to find a test's own entries in the ring."""
    global _marker_count
    _marker_count += 1
    return f"{tag}-{os.getpid()}-{_marker_count}-{os.urandom(3).hex()}"


PID_RE = re.compile(r"pid:(\d+)")


def args_script(mark: str) -> str:
    """Child commands that report the child's arguments between two markers
    (see Service.reported_args)."""
    return script(err(mark + "\n"), "args", err(mark + "-end\n"))


def start_body(path: str, arg: str) -> bytes:
    return json.dumps({"path": path, "arg": arg}, ensure_ascii=False).encode()


# --- The service, whatever runs it ---------------------------------------------------


class Service:
    """One target's service. Subclasses start and stop the process; the rest
    is plain HTTP and is shared."""

    target = ""
    # Wine starts every process slowly; waits scale with this.
    slowness = 1.0

    def __init__(self, build_dir: Path):
        self.build_dir = build_dir
        self.running = False
        self.pids_seen: set[int] = set()

    # Paths as the service sees them.
    def host_path(self, path: Path) -> str:
        return str(path)

    @property
    def child_path(self) -> str:
        raise NotImplementedError

    @property
    def missing_program(self) -> str:
        """A path with a directory part that names no file (the directory exists)."""
        raise NotImplementedError

    # Lifecycle, per target.
    def start(self, args: tuple[str, ...] = (), wait_serving: bool = True,
              port_free: bool = True) -> None:
        """Starts an instance. wait_serving: return once the port accepts;
        port_free: first wait until nothing holds the port."""
        raise NotImplementedError

    def stop(self) -> int | None:
        """Stops the service as its manager would; returns the exit code."""
        raise NotImplementedError

    def process_ended(self, timeout: float) -> bool:
        raise NotImplementedError

    def pid_alive(self, pid: int) -> bool:
        raise NotImplementedError

    def kill_pid(self, pid: int) -> None:
        raise NotImplementedError

    def cleanup(self) -> None:
        """Ends what the suite left behind: the service and stray children."""
        if self.running:
            try:
                self.stop()
            except Exception:  # noqa: BLE001 - best effort at the end
                pass
        for pid in sorted(self.pids_seen):
            if self.pid_alive(pid):
                self.kill_pid(pid)

    def serving(self) -> bool:
        """A cheap check, made before every test, that the shared instance is
        still up."""
        return self.running and client.port_accepts()

    def ensure_running(self) -> "Service":
        if self.serving():
            return self
        if self.running:
            self.stop()
        self.start()
        return self

    def ensure_fresh(self) -> "Service":
        """A running service whose log ring is still empty."""
        self.ensure_running()
        if client.request("GET", "/logs").body:
            self.stop()
            self.start()
        return self

    # HTTP conveniences.
    def start_child(self, path: str | None, arg: str, **kw) -> client.Response:
        body = start_body(self.child_path if path is None else path, arg)
        return client.request("POST", "/start", [("Content-Type", "application/json")], body, **kw)

    def run(self, arg: str) -> client.Response:
        """Launches the test child with `arg`; the launch must succeed."""
        resp = self.start_child(None, arg)
        assert (resp.status, resp.body) == (200, b""), f"launch of the test child failed: {resp!r}"
        return resp

    def stop_child(self) -> client.Response:
        return client.request("POST", "/stop")

    def logs(self) -> list[str]:
        resp = client.request("GET", "/logs")
        assert resp.status == 200, resp
        return client.parse_logs(resp.body)

    def entries_after(self, mark: str) -> list[str] | None:
        """The entries after the newest entry equal to `mark`; None when the
        marker is not in the ring."""
        entries = self.logs()
        for i in range(len(entries) - 1, -1, -1):
            if entries[i] == mark:
                return entries[i + 1:]
        return None

    def wait_entries(self, mark: str, predicate, timeout: float = 10.0, what: str = "entries"):
        """Polls until predicate(entries after `mark`) holds; returns those
        entries. On a time-out the message shows what was there."""
        last: list = [None]

        def check():
            last[0] = self.entries_after(mark)
            return last[0] is not None and predicate(last[0])

        try:
            wait_until(check, timeout * self.slowness, 0.05, what)
        except TimeoutError as e:
            raise AssertionError(f"{e}; entries after {mark!r}: {last[0]!r}") from None
        return last[0]

    def wait_marker(self, mark: str, timeout: float = 10.0) -> None:
        self.wait_entries(mark, lambda _: True, timeout, f"marker {mark!r}")

    def child_pid(self, mark: str, timeout: float = 10.0) -> int:
        """The pid that a child started with `err(mark\\n);pid` reported."""
        entries = self.wait_entries(mark, lambda es: any(PID_RE.search(e) for e in es),
                                    timeout, "the child's pid line")
        pid = int(next(PID_RE.search(e).group(1) for e in entries if PID_RE.search(e)))
        self.pids_seen.add(pid)
        return pid

    def reported_args(self, mark: str, timeout: float = 10.0) -> tuple[str | None, list[str]]:
        """What a child started with args_script(mark) reported: its command
        line (Windows only, else None) and its arguments after argv[0]."""
        end = mark + "-end"
        entries = self.wait_entries(mark, lambda es: end in es, timeout, "the child's argument lines")
        cmdline = None
        args = []
        for e in entries[:entries.index(end)]:
            kind, _, value = e.partition(":")
            if kind == "cmdline":
                cmdline = bytes.fromhex(value).decode("utf-8")
            elif kind == "arg":
                args.append(bytes.fromhex(value).decode("utf-8"))
        return cmdline, args

    def run_sleeper(self, tag: str = "sleeper", ms: int = 30000) -> int:
        """Starts a child that reports its pid and sleeps; returns the pid.
        The sleep is bounded so that a child a failing test leaves behind ends
        by itself."""
        mark = marker(tag)
        self.run(script(err(mark + "\n"), "pid", f"sleep:{ms}"))
        return self.child_pid(mark)


# --- Linux: a systemd notify socket stand-in -----------------------------------------


_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_CHILD_SUBREAPER = 36


def become_subreaper() -> None:
    """Children that the service leaves behind (it never ends them on its own
    stop) are re-parented to the suite instead of init, so the suite can find
    and end exactly the processes that it caused."""
    _libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def proc_state(pid: int) -> str | None:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return stat.rsplit(")", 1)[1].split()[0]


def proc_ppid(pid: int) -> int | None:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return int(stat.rsplit(")", 1)[1].split()[1])


def live_children_of(ppid: int) -> list[int]:
    """Processes whose parent is `ppid` and that have not ended."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit() and proc_ppid(int(entry.name)) == ppid:
            if proc_state(int(entry.name)) not in (None, "Z", "X"):
                found.append(int(entry.name))
    return found


def descendants_of(pid: int) -> list[int]:
    by_parent: dict[int, list[int]] = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            ppid = proc_ppid(int(entry.name))
            if ppid is not None:
                by_parent.setdefault(ppid, []).append(int(entry.name))
    out, todo = [], [pid]
    while todo:
        for child in by_parent.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


class PosixService(Service):
    target = "posix"

    def __init__(self, build_dir: Path):
        super().__init__(build_dir)
        self.exe = find_binary(build_dir, SERVICE_NAME)
        self.child_exe = find_binary(build_dir, "qarn_child")
        self.tmp = Path(tempfile.mkdtemp(prefix="qarn-e2e-"))
        self.proc: subprocess.Popen | None = None
        self.notify: socket.socket | None = None
        self.notify_messages: list[bytes] = []
        self.stderr_path = self.tmp / "stderr"
        self.returncode: int | None = None
        self._own_pids: set[int] = set()
        become_subreaper()

    @property
    def child_path(self) -> str:
        return str(self.child_exe)

    @property
    def missing_program(self) -> str:
        return str(self.build_dir / "qarn-no-such-program")

    def spawn(self, env: dict[str, str], args: tuple[str, ...] = ()) -> subprocess.Popen:
        """Starts the binary with files for its output (a child that outlives it
        inherits its standard output, so no pipe may be waited on)."""
        for name in ("stdout", "stderr"):
            (self.tmp / name).write_bytes(b"")
        with open(self.tmp / "stdout", "wb") as so, open(self.tmp / "stderr", "wb") as se:
            proc = subprocess.Popen([str(self.exe), *args], stdin=subprocess.DEVNULL,
                                    stdout=so, stderr=se, env=env, cwd=self.tmp)
        self._own_pids.add(proc.pid)
        return proc

    def start(self, args: tuple[str, ...] = (), wait_serving: bool = True,
              port_free: bool = True) -> None:
        assert not self.running, "the service is already running"
        if port_free:
            wait_port_free()
        sock_path = self.tmp / "notify"
        sock_path.unlink(missing_ok=True)
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(str(sock_path))
        self.notify_messages = []
        env = dict(os.environ, NOTIFY_SOCKET=str(sock_path))
        self.proc = self.spawn(env, args)
        self.returncode = None
        self.running = True
        # The service says READY=1 once, before it binds.
        wait_until(lambda: self.proc.poll() is not None or self._ready(), 15, 0.01,
                   "READY=1 on the notify socket")
        if not self._ready():
            raise RuntimeError(f"service ended before READY=1 (exit {self.proc.returncode}): "
                               f"{self.stderr_text()!r}")
        if wait_serving:
            wait_until(lambda: self.proc.poll() is not None or client.port_accepts(), 15, 0.02,
                       "the port to accept")
            if self.proc.poll() is not None:
                raise RuntimeError(f"service ended before serving (exit {self.proc.returncode}): "
                                   f"{self.stderr_text()!r}")

    def _drain_notify(self) -> None:
        if self.notify is None:
            return
        self.notify.setblocking(False)
        while True:
            try:
                self.notify_messages.append(self.notify.recv(4096))
            except BlockingIOError:
                return

    def _ready(self) -> bool:
        self._drain_notify()
        return any(b"READY=1" in m.split(b"\n") for m in self.notify_messages)

    def ready_count(self) -> int:
        self._drain_notify()
        return sum(m.split(b"\n").count(b"READY=1") for m in self.notify_messages)

    def stderr_text(self) -> str:
        return self.stderr_path.read_bytes().decode("utf-8", "replace")

    def stop(self) -> int | None:
        """SIGTERM, which systemd sends; the service must end at once."""
        assert self.proc is not None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.returncode = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            self.returncode = None
        self.running = False
        self._drain_notify()
        if self.notify is not None:
            self.notify.close()
            self.notify = None
        return self.returncode

    def process_ended(self, timeout: float) -> bool:
        if self.proc is None:
            return True
        try:
            self.proc.wait(timeout=timeout if timeout > 0 else 0.001)
            return True
        except subprocess.TimeoutExpired:
            return False

    @property
    def pid(self) -> int:
        return self.proc.pid

    def service_children(self) -> list[int]:
        return live_children_of(self.proc.pid)

    def pid_alive(self, pid: int) -> bool:
        self._reap_orphans()
        return proc_state(pid) not in (None, "Z", "X")

    def _reap_orphans(self) -> None:
        # Orphans re-parented to the suite become zombies when they end; reap
        # them, but never a process that subprocess itself waits for.
        me = os.getpid()
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit():
                pid = int(entry.name)
                if pid not in self._own_pids and proc_ppid(pid) == me and proc_state(pid) == "Z":
                    try:
                        os.waitpid(pid, os.WNOHANG)
                    except ChildProcessError:
                        pass

    def kill_pid(self, pid: int) -> None:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self._reap_orphans()

    def cleanup(self) -> None:
        super().cleanup()
        # Anything still below the suite came from the service: children that
        # outlived it and their own children.
        service_pids = self._own_pids
        for pid in descendants_of(os.getpid()):
            if pid in service_pids or proc_state(pid) in (None, "Z"):
                continue
            try:
                exe = os.readlink(f"/proc/{pid}/exe")
            except OSError:
                continue
            if Path(exe) == self.child_exe.resolve() or Path(exe) == self.exe.resolve():
                self.kill_pid(pid)
        time.sleep(0.1)
        self._reap_orphans()


# --- Windows: Wine's service control manager -----------------------------------------


def wine_environment() -> dict[str, str]:
    """The environment that scripts/wine-prefix.sh sets up, with the prefix
    created and its wineserver kept running."""
    prefix_script = SOURCE_DIR / "scripts" / "wine-prefix.sh"
    dump = subprocess.run(
        ["bash", "-c", f'source "{prefix_script}" && qarn_wine_ready && env -0'],
        capture_output=True, check=True).stdout
    env = {}
    for item in dump.split(b"\0"):
        if b"=" in item:
            k, _, v = item.partition(b"=")
            env[k.decode()] = v.decode()
    return env


def to_windows_path(path: Path) -> str:
    return "Z:" + str(path.resolve()).replace("/", "\\")


def parse_fields(text: str) -> dict[str, str]:
    return dict(re.findall(r"(\w+)=(\S+)", text))


class WineService(Service):
    target = "wine"
    slowness = 4.0

    def __init__(self, build_dir: Path):
        super().__init__(build_dir)
        self.exe = find_binary(build_dir, SERVICE_NAME + ".exe")
        self.child_exe = find_binary(build_dir, "qarn_child.exe")
        self.probe = find_binary(build_dir, "scm_probe.exe")
        self.env = wine_environment()
        self.pid: int | None = None
        self.registered = False

    def host_path(self, path: Path) -> str:
        return to_windows_path(path)

    @property
    def child_path(self) -> str:
        return to_windows_path(self.child_exe)

    @property
    def missing_program(self) -> str:
        return to_windows_path(self.build_dir) + "\\qarn-no-such-program.exe"

    def wine(self, *args: str, timeout: float = 120, check: bool = False) -> subprocess.CompletedProcess:
        # Files, not pipes: a Wine command may start the prefix's background
        # processes, which inherit its output and would hold a pipe open.
        with tempfile.TemporaryFile() as so, tempfile.TemporaryFile() as se:
            proc = subprocess.run(["wine", *args], stdout=so, stderr=se, env=self.env,
                                  stdin=subprocess.DEVNULL, timeout=timeout)
            so.seek(0)
            se.seek(0)
            res = subprocess.CompletedProcess(proc.args, proc.returncode, so.read(), se.read())
        if check and res.returncode != 0:
            raise RuntimeError(f"wine {' '.join(args)} failed ({res.returncode}): "
                               f"{res.stdout!r} {res.stderr!r}")
        return res

    def scm_probe(self, *args: str, timeout: float = 120) -> dict[str, str]:
        res = self.wine(str(self.probe), *args, timeout=timeout)
        text = res.stdout.decode("utf-8", "replace")
        fields = parse_fields(text)
        fields["_raw"] = text.strip()
        return fields

    def register(self) -> None:
        """(Re)creates the service entry so that it names this build's binary."""
        self.wine("sc", "delete", SERVICE_NAME)
        self.wine("sc", "create", SERVICE_NAME, "binPath=", to_windows_path(self.exe), check=True)
        self.registered = True

    def start(self, args: tuple[str, ...] = (), wait_serving: bool = True,
              port_free: bool = True) -> None:
        assert not self.running, "the service is already running"
        if not self.registered:
            self.register()
        if port_free:
            wait_port_free()
        res = self.wine("sc", "start", SERVICE_NAME, *args)
        query = self.scm_probe("query", SERVICE_NAME)
        self.pid = int(query.get("pid", "0")) or None
        self.running = True
        if not wait_serving:
            return
        try:
            wait_until(client.port_accepts, 30, 0.05, "the port to accept")
        except TimeoutError:
            self.running = False
            raise RuntimeError(f"service does not serve; sc start: {res.stdout!r} {res.stderr!r}; "
                               f"query: {query['_raw']!r}") from None

    def stop(self) -> int | None:
        fields = self.scm_probe("stop-and-exit-code", SERVICE_NAME)
        self.running = False
        self.last_stop = fields
        code = fields.get("exit")
        return int(code) if code is not None and code.lstrip("-").isdigit() else None

    def wait_exit(self, pid: int, ms: int) -> str:
        """scm_probe's answer: "exit=<code>", "timeout", or what it says when
        the process is already gone."""
        return self.scm_probe("wait-exit", str(pid), str(ms))["_raw"]

    def process_ended(self, timeout: float) -> bool:
        if self.pid is None:
            return True
        return "timeout" not in self.wait_exit(self.pid, int(timeout * 1000))

    def pid_alive(self, pid: int) -> bool:
        return self.wait_exit(pid, 0) == "timeout"

    def kill_pid(self, pid: int) -> None:
        self.wine("taskkill", "/F", "/PID", str(pid))


def make_service(target: str, build_dir: Path) -> Service:
    if target == "posix":
        return PosixService(build_dir)
    if target == "wine":
        return WineService(build_dir)
    raise ValueError(f"unknown target {target!r}")


def run_in_threads(functions) -> list:
    """Runs the callables at the same time; returns their results in order
    (an exception is returned in place of its result)."""
    results: list = [None] * len(functions)
    barrier = threading.Barrier(len(functions))

    def body(i, fn):
        barrier.wait()
        try:
            results[i] = fn()
        except Exception as e:  # noqa: BLE001 - handed to the test
            results[i] = e

    threads = [threading.Thread(target=body, args=(i, fn)) for i, fn in enumerate(functions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results
