#!/usr/bin/python3
"""Benchmarks of QARNHelperService against reference programs.

Every figure is measured beside its reference in the same run: the two
targets alternate pair by pair over several rounds (the first of each pair
swaps every round), and the tables show the medians and the median of the
per-round ratios. The machine is shared and noisy, so only ratios from one
run mean anything; absolute figures are printed for orientation.

Run through bench/run.sh, which builds what is needed first.
"""

import argparse
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"
OUT = BUILD / "bench"
SERVICE_PORT = 47890
SERVICE_NAME = "QARNHelperService"
CLK_TCK = os.sysconf("SC_CLK_TCK")
SECTIONS = ("http", "capture", "cycles", "wine")


def log(text=""):
    print(text, flush=True)


class BenchError(Exception):
    pass


# --- settings ------------------------------------------------------------------


class Settings:
    def __init__(self, quick, rounds=None):
        self.quick = quick
        self.rounds = rounds or (1 if quick else 5)
        self.secs = 2 if quick else 5  # per load-generator run
        self.warmup_secs = 1
        # (lines, bytes per line incl. the line feed, target ratio)
        scale = 10 if quick else 1
        self.capture = [(2_000_000 // scale, 80, 0.6), (100_000 // scale, 2000, 0.9)]
        self.cycles = 100 if quick else 500
        # Under Wine the pipe moves ~60 MB/s and a spawn costs ~25 ms: smaller
        # workloads keep the run short while still lasting about a second.
        wine_scale = 40 if quick else 4
        self.wine_capture = [(n * scale // wine_scale, size, target) for n, size, target in self.capture]
        self.wine_cycles = 10 if quick else 40


# --- processes, ports, /proc ---------------------------------------------------


def run(cmd, env=None, timeout=600):
    """Runs cmd and returns its standard output. The output goes through
    files, not pipes: a Wine command may leave a background process (the
    wineserver, services.exe) holding its output open, and a pipe would then
    never report its end."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=timeout)
        out.seek(0)
        err.seek(0)
        stdout = out.read().decode(errors="replace")
        stderr = err.read().decode(errors="replace")
    if proc.returncode != 0:
        raise BenchError(f"{' '.join(map(str, cmd))} failed ({proc.returncode}): {stderr.strip()[-800:]}")
    return stdout


def free_port():
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if not SERVICE_PORT <= port < SERVICE_PORT + 10:
            return port


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def wait_port_open(port, timeout, proc=None, what="server"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise BenchError(f"{what} exited with code {proc.returncode} before serving on port {port}")
        if port_open(port):
            return
        time.sleep(0.05)
    raise BenchError(f"{what} did not open port {port} within {timeout} s")


def wait_port_free(port, timeout=90):
    """The service binds without address reuse, so a socket of an earlier
    instance still on the port (e.g. in TIME_WAIT) would make its bind fail."""
    deadline = time.monotonic() + timeout
    said = False
    while True:
        out = subprocess.run(["ss", "-Htan", f"( sport = :{port} )"], capture_output=True, text=True).stdout
        if not out.strip():
            return
        if time.monotonic() > deadline:
            raise BenchError(f"port {port} is still in use:\n{out}")
        if not said:
            log(f"  (waiting for port {port} to be released)")
            said = True
        time.sleep(1)


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise BenchError(f"no VmRSS for {pid}")


def children(pid):
    kids = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            kids += [int(p) for p in f.read().split()]
    return kids


class Client:
    """One keep-alive HTTP/1.1 connection for control requests."""

    def __init__(self, port=SERVICE_PORT):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)

    def request(self, method, path, body=None):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        self.conn.request(method, path, body=body, headers=headers)
        reply = self.conn.getresponse()
        return reply.status, reply.read()

    def start(self, path, arg):
        status, body = self.request("POST", "/start", json.dumps({"path": path, "arg": arg}))
        if status != 200:
            raise BenchError(f"POST /start answered {status}: {body[:300]!r}")
        return body  # empty, or the text of a failed launch

    def close(self):
        self.conn.close()


# --- load generators -----------------------------------------------------------

_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3, "h": 3600e3}


def wrk(url, secs):
    out = run(["wrk", "-t2", "-c64", f"-d{secs}s", "--latency", url], timeout=secs + 60)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s|m|h)\s*$", out, re.M)
    p99 = float(m.group(1)) * _UNITS[m.group(2)]
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if bad:
        raise BenchError(f"wrk against {url} got error replies:\n{out}")
    # Socket errors (connect, read, write, timeout) are counted, not fatal.
    errors = sum(int(n) for n in re.findall(r"\d+", (re.search(r"Socket errors: (.*)", out) or [""])[0]))
    return {"rps": rps, "p99": p99, "requests": requests, "errors": errors}


def h2load(url, requests, log_file):
    out = run(["h2load", "-c64", "-m10", "-t2", f"-n{requests}", f"--log-file={log_file}", url], timeout=600)
    m = re.search(r"finished in ([\d.]+)(m?s), ([\d.]+) req/s", out)
    rps = float(m.group(3))
    m = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed, (\d+) errored", out)
    ok, failed, errored = int(m.group(1)), int(m.group(2)), int(m.group(3))
    if failed or errored or ok != requests:
        raise BenchError(f"h2load against {url} saw failures:\n{out}")
    durations = []
    with open(log_file) as f:
        for line in f:
            parts = line.split("\t")
            if len(parts) >= 3:
                durations.append(int(parts[2]))
    os.unlink(log_file)
    durations.sort()
    p99 = durations[min(len(durations) - 1, int(len(durations) * 0.99))] / 1000 if durations else float("nan")
    return {"rps": rps, "p99": p99, "requests": ok}


def with_cpu(pids_fn, load):
    """Runs load() and adds the server's CPU time per request to its result."""
    pids = pids_fn()
    before = cpu_ticks(pids)
    result = load()
    after = cpu_ticks(pids)
    result["cpu_us"] = (after - before) * 1e6 / CLK_TCK / result["requests"]
    return result


# --- paired rounds and tables --------------------------------------------------


def paired(settings, ours, ref, show):
    """Alternates the two measurements for the configured number of rounds;
    the one that goes first swaps every round."""
    results = {"ours": [], "ref": []}
    for r in range(settings.rounds):
        order = [("ours", ours), ("ref", ref)]
        if r % 2:
            order.reverse()
        for who, fn in order:
            results[who].append(fn())
        log(f"    round {r + 1}: ours {show(results['ours'][-1])} | ref {show(results['ref'][-1])}")
    return results


SUMMARY = []
JSON_OUT = {}


def table(name, title, ref_name, results, rows, notes=()):
    """name: short name for the summary; rows: (label, key, format, target)
    with target (">=" | "<=", ratio) or None."""
    log()
    log(f"{name}: {title}")
    header = f"  {'metric':<24}{'ours':>12}{ref_name:>14}{'ratio':>9}  {'ratio range':<13}{'target':<10}result"
    log(header)
    log("  " + "-" * (len(header) - 2))
    record = {}
    for label, key, fmt, target in rows:
        ours = [r[key] for r in results["ours"]]
        ref = [r[key] for r in results["ref"]]
        ratios = [o / f for o, f in zip(ours, ref) if f]
        ratio = statistics.median(ratios)
        verdict, target_text = "", "-"
        if target:
            op, value = target
            ok = ratio >= value if op == ">=" else ratio <= value
            verdict = "PASS" if ok else "MISS"
            target_text = f"{op} {value:.2f}x"
            SUMMARY.append((name, label, ratio, target_text, verdict))
        spread = f"{min(ratios):.2f}-{max(ratios):.2f}" if len(ratios) > 1 else ""
        log(f"  {label:<24}{fmt(statistics.median(ours)):>12}{fmt(statistics.median(ref)):>14}"
            f"{ratio:>8.2f}x  {spread:<13}{target_text:<10}{verdict}")
        record[key] = {"ours": ours, "ref": ref, "ratio": ratio, "target": target_text, "result": verdict}
    notes = list(notes)
    errors = [sum(r.get("errors", 0) for r in results[who]) for who in ("ours", "ref")]
    if any(errors):
        notes.append(f"socket errors reported by the load generator: service {errors[0]}, {ref_name} {errors[1]}")
    for note in notes:
        log(f"  {note}")
    JSON_OUT[name] = {"title": title, "metrics": record}


def fmt_int(v):
    return f"{v:,.0f}"


def fmt_ms(v):
    return f"{v:.2f} ms"


def fmt_us(v):
    return f"{v:.1f} us"


def fmt_mbps(v):
    return f"{v:,.0f} MB/s"


def fmt_rate(v):
    return f"{v:,.1f}/s"


# --- the Linux service ---------------------------------------------------------


class NativeService:
    """The Linux build under a stand-in for systemd's Type=notify protocol."""

    def __init__(self, exe, scratch):
        self.exe = exe
        self.scratch = scratch
        self.proc = None

    def start(self):
        if port_open(SERVICE_PORT):
            raise BenchError(f"something already serves on 127.0.0.1:{SERVICE_PORT}")
        wait_port_free(SERVICE_PORT)
        notify_path = self.scratch / "notify.sock"
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(str(notify_path))
        notify.settimeout(20)
        self.stderr = open(self.scratch / "service.stderr", "wb")
        env = dict(os.environ, NOTIFY_SOCKET=str(notify_path))
        self.proc = subprocess.Popen([str(self.exe)], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr)
        try:
            message = notify.recv(4096)
        except socket.timeout:
            raise BenchError("the service sent no READY=1 within 20 s")
        finally:
            notify.close()
        if b"READY=1" not in message:
            raise BenchError(f"unexpected notification {message!r}")
        try:
            wait_port_open(SERVICE_PORT, 20, self.proc, "the service")
        except BenchError as e:
            raise BenchError(f"{e}: {(self.scratch / 'service.stderr').read_text(errors='replace')}")

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Nginx:
    def __init__(self, scratch, logs_body):
        self.dir = scratch / "nginx"
        self.dir.mkdir()
        # Workers run as an unprivileged user when started by root.
        os.chmod(scratch, 0o755)
        os.chmod(self.dir, 0o755)
        (self.dir / "logs.body").write_bytes(logs_body)
        os.chmod(self.dir / "logs.body", 0o644)
        self.http1_port = free_port()
        self.h2_port = free_port()
        while self.h2_port == self.http1_port:
            self.h2_port = free_port()
        conf = (ROOT / "bench" / "nginx.conf.in").read_text()
        conf = (conf.replace("@DIR@", str(self.dir)).replace("@HTTP1_PORT@", str(self.http1_port))
                .replace("@H2_PORT@", str(self.h2_port)))
        self.conf = self.dir / "nginx.conf"
        self.conf.write_text(conf)
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["nginx", "-p", str(self.dir), "-e", str(self.dir / "error.log"),
                                      "-c", str(self.conf)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        try:
            wait_port_open(self.http1_port, 10, self.proc, "nginx")
            wait_port_open(self.h2_port, 10, self.proc, "nginx")
        except BenchError as e:
            raise BenchError(f"{e}: {(self.dir / 'error.log').read_text(errors='replace')[-800:]}")
        deadline = time.monotonic() + 10
        while len(children(self.proc.pid)) < 2:
            if time.monotonic() > deadline:
                raise BenchError("nginx did not start its 2 workers")
            time.sleep(0.05)

    def pids(self):
        return [self.proc.pid] + children(self.proc.pid)

    def worker_rss_kib(self):
        return max(rss_kib(p) for p in children(self.proc.pid))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def fill_ring(client, child, lines=100, size=100):
    """Starts a child that writes `lines` lines and then sleeps, and waits
    until the ring holds exactly those lines; returns the /logs body."""
    client.start(child, f"lines:{lines}:{size};sleep:3600000")
    want = lines * size + (lines - 1)  # entries end in a line feed and are joined by one
    deadline = time.monotonic() + 20
    previous = None
    while time.monotonic() < deadline:
        status, body = client.request("GET", "/logs")
        if status == 200 and len(body) == want and body == previous:
            return body
        previous = body
        time.sleep(0.05)
    raise BenchError(f"the ring did not fill with {lines} lines of {size} bytes "
                     f"(logs body is {len(previous or b'')} bytes)")


def http_section(settings, service, client, child, scratch):
    idle_rss = rss_kib(service.pid)
    logs_body = fill_ring(client, child)
    nginx = Nginx(scratch, logs_body)
    nginx.start()
    try:
        nginx_rss = nginx.worker_rss_kib()
        ours_pids = lambda: [service.pid]

        def http1(path):
            ours_url = f"http://127.0.0.1:{SERVICE_PORT}/{path}"
            ref_url = f"http://127.0.0.1:{nginx.http1_port}/{path}"
            for url in (ours_url, ref_url):
                wrk(url, settings.warmup_secs)
            return paired(settings,
                          lambda: with_cpu(ours_pids, lambda: wrk(ours_url, settings.secs)),
                          lambda: with_cpu(nginx.pids, lambda: wrk(ref_url, settings.secs)),
                          lambda r: f"{r['rps']:,.0f} req/s, p99 {r['p99']:.2f} ms, {r['cpu_us']:.1f} us CPU")

        wrk_rows = [("requests/s", "rps", fmt_int, (">=", 0.95)),
                    ("p99 latency", "p99", fmt_ms, None),
                    ("server CPU per request", "cpu_us", fmt_us, ("<=", 1.10))]

        log(f"[http] GET /ping, HTTP/1.1 (wrk -t2 -c64 -d{settings.secs}s)")
        results = http1("ping")
        table("1a ping HTTP/1.1", f"GET /ping over HTTP/1.1, service vs nginx (wrk -t2 -c64 --latency, "
              f"{settings.rounds} x {settings.secs} s)", "nginx", results, wrk_rows)

        log(f"[http] GET /logs, {len(logs_body)}-byte body, HTTP/1.1")
        results = http1("logs")
        table("1b logs HTTP/1.1", f"GET /logs ({len(logs_body)} bytes: 100 lines of 100) over HTTP/1.1, "
              f"service vs nginx static file (wrk -t2 -c64 --latency, {settings.rounds} x {settings.secs} s)",
              "nginx", results, wrk_rows)

        log("[http] GET /ping, h2c (h2load -c64 -m10)")
        ours_url = f"http://127.0.0.1:{SERVICE_PORT}/ping"
        ref_url = f"http://127.0.0.1:{nginx.h2_port}/ping"
        h2log = str(scratch / "h2load.log")
        counts = {}
        for name, url in (("ours", ours_url), ("ref", ref_url)):
            probe = h2load(url, 20000, h2log)  # warm-up, and a rate to size the runs by
            counts[name] = max(20000, int(probe["rps"] * settings.secs) // 640 * 640)
        results = paired(settings,
                         lambda: with_cpu(ours_pids, lambda: h2load(ours_url, counts["ours"], h2log)),
                         lambda: with_cpu(nginx.pids, lambda: h2load(ref_url, counts["ref"], h2log)),
                         lambda r: f"{r['rps']:,.0f} req/s, p99 {r['p99']:.2f} ms, {r['cpu_us']:.1f} us CPU")
        table("1c ping h2c", f"GET /ping over h2c, service vs nginx (h2load -c64 -m10 -t2, "
              f"~{settings.secs} s runs, {settings.rounds} rounds)", "nginx", results,
              [("requests/s", "rps", fmt_int, (">=", 1.0)),
               ("p99 latency", "p99", fmt_ms, None),
               ("server CPU per request", "cpu_us", fmt_us, None)])

        log()
        log("1d idle RSS: memory of the idle service")
        verdict = "PASS" if idle_rss <= 4096 else "MISS"
        log(f"  service VmRSS after start, before any request: {idle_rss / 1024:.2f} MiB"
            f"  (target <= 4 MiB: {verdict});  nginx worker VmRSS: {nginx_rss / 1024:.2f} MiB")
        SUMMARY.append(("1d idle RSS", "service VmRSS", None, f"<= 4 MiB ({idle_rss / 1024:.2f} MiB)", verdict))
        JSON_OUT["1d idle RSS"] = {"service_rss_kib": idle_rss, "nginx_worker_rss_kib": nginx_rss,
                                       "result": verdict}
    finally:
        nginx.stop()


# --- capture and cycles, shared by the Linux and the Wine runs ------------------

_tag = [0]


def capture_arg(lines, size):
    """Each run ends with its own marker line, so a poll can never mistake
    the end of an earlier run for the end of this one."""
    _tag[0] += 1
    marker = f"END{_tag[0]}"
    return f"lines:{lines}:{size};errtext:{marker}\n", (marker + "\n").encode()


def capture_ours(client, child, lines, size, timeout=300):
    arg, marker = capture_arg(lines, size)
    total = lines * size + len(marker)
    t0 = time.perf_counter()
    error = client.start(child, arg)
    if error:
        raise BenchError(f"launch failed: {error.decode(errors='replace')}")
    while True:
        time.sleep(0.02)
        status, body = client.request("GET", "/logs")
        if body.endswith(marker):
            break
        if time.perf_counter() - t0 > timeout:
            raise BenchError(f"the end marker did not reach the ring within {timeout} s")
    secs = time.perf_counter() - t0
    return {"mbps": total / secs / 1e6, "secs": secs}


def capture_ref(cmd, lines, size):
    arg, marker = capture_arg(lines, size)
    fields = run(cmd + [arg]).split()
    total, secs = int(fields[0]), float(fields[1])
    if total != lines * size + len(marker):
        raise BenchError(f"the reference read {total} bytes, expected {lines * size + len(marker)}")
    return {"mbps": total / secs / 1e6, "secs": secs}


def capture_section(settings, client, child, ref_cmd, workloads, label, ref_name, ref_title):
    for lines, size, target in workloads:
        log(f"[{label}] capture: {lines:,} lines of {size} bytes")
        capture_ours(client, child, min(lines, 10000), size)  # warm-up
        capture_ref(ref_cmd, min(lines, 10000), size)
        results = paired(settings,
                         lambda: capture_ours(client, child, lines, size),
                         lambda: capture_ref(ref_cmd, lines, size),
                         lambda r: f"{r['mbps']:,.0f} MB/s ({r['secs']:.2f} s)")
        mb = lines * size / 1e6
        table(f"{label} {size}-byte lines", f"capture of {lines:,} lines of {size} bytes ({mb:,.0f} MB), "
              f"service vs {ref_title} ({settings.rounds} rounds)", ref_name, results,
              [("throughput", "mbps", fmt_mbps, (">=", target))],
              notes=["service: POST /start until GET /logs (polled every 20 ms) ends with the last line"])


def cycles_ours(child, n):
    body = json.dumps({"path": child, "arg": "sleep:60000"})
    fields = run([str(OUT / "http_cycles"), str(SERVICE_PORT), body, str(n)]).split()
    return {"rate": int(fields[0]) / float(fields[1]), "failed": int(fields[2])}


def cycles_ref(cmd, n):
    fields = run(cmd + ["sleep:60000", str(n)]).split()
    return {"rate": int(fields[0]) / float(fields[1]), "failed": int(fields[2]) if len(fields) > 2 else 0}


def cycles_section(settings, child, ref_cmd, n, label, ref_name, ref_title):
    log(f"[{label}] start+stop cycles: {n} per run")
    cycles_ours(child, max(2, n // 10))  # warm-up
    cycles_ref(ref_cmd, max(2, n // 10))
    results = paired(settings, lambda: cycles_ours(child, n), lambda: cycles_ref(ref_cmd, n),
                     lambda r: f"{r['rate']:,.1f} cycles/s" + (f" ({r['failed']} failed spawns)" if r["failed"] else ""))
    failed = sum(r["failed"] for r in results["ours"]), sum(r["failed"] for r in results["ref"])
    table(label, f"start+stop cycles, {n} per run, service over HTTP (one keep-alive connection) vs {ref_title} "
          f"({settings.rounds} rounds)", ref_name, results, [("cycles/s", "rate", fmt_rate, (">=", 0.8))],
          notes=([f"failed spawns (retried by the reference, reported by the service): "
                                f"service {failed[0]}, reference {failed[1]}"] if any(failed) else []))


def linux(settings, sections, scratch):
    exe = settings.native_dir / SERVICE_NAME
    child = str(settings.native_dir / "qarn_child")
    for path in (exe, Path(child)):
        if not path.exists():
            raise BenchError(f"{path} is missing (build it with: cmake --build --preset native)")
    service = NativeService(exe, scratch)
    service.start()
    client = Client()
    try:
        if "http" in sections:
            http_section(settings, service, client, child, scratch)
        if "capture" in sections:
            capture_section(settings, client, child, [str(OUT / "capture_ref"), child], settings.capture,
                            "2 capture", "capture_ref", "an 8192-byte read loop (capture_ref)")
        if "cycles" in sections:
            cycles_section(settings, child, [str(OUT / "cycles_ref"), child], settings.cycles, "3 cycles",
                           "cycles_ref", "pipe+posix_spawn+kill+waitpid (cycles_ref)")
    finally:
        try:
            client.request("POST", "/stop")
        except Exception:
            pass
        client.close()
        service.stop()


# --- the Windows build under Wine ----------------------------------------------


class Wine:
    """A Wine prefix of the benchmark's own, with a wineserver started for the
    run and killed at its end (a persistent server left from another network
    namespace would create the service's sockets there)."""

    def __init__(self):
        prefix = os.environ.get("QARN_WINEPREFIX") or str(OUT / "wineprefix")
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG=os.environ.get("WINEDEBUG", "-all"),
                        WINEDLLOVERRIDES=os.environ.get("WINEDLLOVERRIDES", "mscoree,mshtml="), WINEARCH="win64")
        self.prefix = Path(prefix)
        self.procs = []

    def start(self):
        self.prefix.mkdir(parents=True, exist_ok=True)
        if not (self.prefix / "system.reg").exists():
            log("  (creating the Wine prefix, once)")
            self.quiet(["wineboot", "--init"])
            self.quiet(["wineserver", "-w"])
        self.quiet(["wineserver", "-k"])
        self.quiet(["wineserver", "-w"])
        self.quiet(["wineserver", "-p"])

    def quiet(self, cmd):
        subprocess.run(cmd, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def run(self, args, timeout=600):
        return run(["wine"] + [str(a) for a in args], env=self.env, timeout=timeout)

    def spawn(self, args):
        proc = subprocess.Popen(["wine"] + [str(a) for a in args], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        return proc

    @staticmethod
    def path(p):
        return "Z:" + str(Path(p).resolve()).replace("/", "\\")

    def stop(self):
        self.quiet(["wineserver", "-k"])
        for proc in self.procs:
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()


def wine(settings, scratch):
    exe = settings.mingw_dir / f"{SERVICE_NAME}.exe"
    child_exe = settings.mingw_dir / "qarn_child.exe"
    for path in (exe, child_exe):
        if not path.exists():
            raise BenchError(f"{path} is missing (build it with: cmake --build --preset mingw)")
    if port_open(SERVICE_PORT):
        raise BenchError(f"something already serves on 127.0.0.1:{SERVICE_PORT}")
    wait_port_free(SERVICE_PORT)
    w = Wine()
    log("[wine] starting the service under Wine's service control manager")
    w.start()
    client = None
    try:
        w.quiet(["wine", "sc", "delete", SERVICE_NAME])
        w.run(["sc", "create", SERVICE_NAME, "binPath=", Wine.path(exe)])
        w.run(["sc", "start", SERVICE_NAME])
        wait_port_open(SERVICE_PORT, 60, what="the service under Wine")
        ref_port = free_port()
        w.spawn([OUT / "ref_http_win.exe", ref_port])
        wait_port_open(ref_port, 60, what="ref_http_win.exe")
        client = Client()
        child = Wine.path(child_exe)

        log(f"[wine] GET /ping, HTTP/1.1 (wrk -t2 -c64 -d{settings.secs}s)")
        ours_url = f"http://127.0.0.1:{SERVICE_PORT}/ping"
        ref_url = f"http://127.0.0.1:{ref_port}/ping"
        for url in (ours_url, ref_url):
            wrk(url, settings.warmup_secs)
        results = paired(settings, lambda: wrk(ours_url, settings.secs), lambda: wrk(ref_url, settings.secs),
                         lambda r: f"{r['rps']:,.0f} req/s, p99 {r['p99']:.2f} ms")
        table("4a wine ping", f"Wine: GET /ping over HTTP/1.1, service .exe vs a blocking thread-per-connection "
              f"Winsock server (wrk -t2 -c64 --latency, {settings.rounds} x {settings.secs} s)", "ref_http_win", results,
              [("requests/s", "rps", fmt_int, (">=", 0.95)), ("p99 latency", "p99", fmt_ms, None)])

        capture_section(settings, client, child, ["wine", str(OUT / "capture_ref_win.exe"), child],
                        settings.wine_capture, "4b wine capture", "capture_ref_win",
                        "an 8192-byte ReadFile loop (capture_ref_win)")
        cycles_section(settings, child, ["wine", str(OUT / "cycles_ref_win.exe"), child], settings.wine_cycles,
                       "4c wine cycles", "cycles_ref_win",
                       "CreatePipe+CreateProcessW+TerminateProcess+wait+close (cycles_ref_win)")
    finally:
        if client:
            try:
                client.request("POST", "/stop")
            except Exception:
                pass
            client.close()
        w.stop()


# --- entry ----------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("sections", nargs="*", metavar="section",
                        help=f"sections to run, any of: {' '.join(SECTIONS)} (default: all)")
    parser.add_argument("--quick", action="store_true", help="one short round of each, smaller workloads")
    parser.add_argument("--rounds", type=int, help="rounds per comparison (default 5, --quick 1)")
    parser.add_argument("--native-dir", type=Path, default=BUILD / "native",
                        help="where the Linux build's QARNHelperService and qarn_child are")
    parser.add_argument("--mingw-dir", type=Path, default=BUILD / "mingw",
                        help="where the Windows build's .exe files are")
    args = parser.parse_args()
    unknown = set(args.sections) - set(SECTIONS)
    if unknown:
        parser.error(f"unknown section(s) {' '.join(sorted(unknown))}; choose from {' '.join(SECTIONS)}")
    sections = args.sections or list(SECTIONS)
    settings = Settings(args.quick, args.rounds)
    settings.native_dir = args.native_dir.resolve()
    settings.mingw_dir = args.mingw_dir.resolve()
    log(f"QARNHelperService benchmarks: sections {' '.join(sections)}; {settings.rounds} round(s)"
        f"{' (quick)' if args.quick else ''}; {os.cpu_count()} CPUs; "
        f"load average {os.getloadavg()[0]:.2f}")
    started = time.monotonic()
    scratch = Path(tempfile.mkdtemp(prefix="qarn-bench-"))
    failed = False
    try:
        if set(sections) & {"http", "capture", "cycles"}:
            linux(settings, sections, scratch)
        if "wine" in sections:
            wine(settings, scratch)
    except BenchError as e:
        log(f"\nbench: {e}")
        failed = True
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    if SUMMARY:
        log()
        log("Summary (ratio = median over rounds of service/reference)")
        for section, metric, ratio, target, verdict in SUMMARY:
            ratio_text = f"{ratio:.2f}x" if ratio is not None else ""
            log(f"  {verdict:<5} {section:<28} {metric:<24} {ratio_text:>7}  target {target}")
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "results.json").write_text(json.dumps(JSON_OUT, indent=1))
    log(f"\n(total {time.monotonic() - started:.0f} s; figures also in {OUT / 'results.json'})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
