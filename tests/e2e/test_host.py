"""The service host: how the process starts under its manager (Wine's
service control manager, or a systemd notify socket for the Linux port),
what it reports, and how it ends. Every test here runs its own instance."""

from __future__ import annotations

import os
import socket
import time

import pytest

import client
import harness



def listen_on_port() -> socket.socket:
    """Takes 127.0.0.1:47890 the way another program would."""
    harness.wait_port_free()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((client.HOST, client.PORT))
    sock.listen(1)
    return sock


@pytest.mark.only_target("posix", reason="the notify socket stands in for the manager on Linux only")
def test_posix_without_notify_socket(stopped):
    env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
    proc = stopped.spawn(env)
    assert proc.wait(timeout=10) == 1
    err_text = stopped.stderr_text()
    assert err_text.startswith("Error: ") and err_text.count("\n") == 1 and err_text.endswith("\n"), \
        repr(err_text)
    assert not client.port_accepts(), "started outside its manager, it still serves"


@pytest.mark.only_target("wine", reason="the service control dispatcher exists on Windows only")
def test_wine_started_by_hand(stopped):
    res = stopped.wine(str(stopped.exe), timeout=60)
    assert res.returncode == 1, res
    # Wine's launcher may add lines of its own; the program writes exactly one.
    lines = [l for l in res.stderr.decode("utf-8", "replace").splitlines() if l.startswith("Error: ")]
    assert len(lines) == 1, res.stderr
    assert "1063" in lines[0], lines
    assert not client.port_accepts()


def test_stop_ends_the_process_with_exit_code_0(stopped):
    svc = stopped
    svc.start(args=("--port=1", "ignored"))  # start arguments change nothing
    assert client.request("GET", "/ping").body == b"2024125"
    if svc.target == "wine":
        status = svc.scm_probe("query", harness.SERVICE_NAME)
        got = {k: status.get(k) for k in ("state", "accepted", "checkpoint", "waithint", "type")}
        assert got == {"state": "4", "accepted": "1", "checkpoint": "0", "waithint": "0", "type": "16"}, \
            status["_raw"]
    assert svc.stop() == 0
    assert svc.process_ended(5), "the process outlived the stop"
    if svc.target == "posix":
        assert svc.ready_count() == 1, svc.notify_messages
    assert not client.port_accepts()


@pytest.mark.only_target("wine", reason="control codes of Windows' service control manager")
def test_controls_other_than_stop_change_nothing(stopped):
    svc = stopped
    svc.start()
    for code in ("4", "2", "3", "128"):
        svc.scm_probe("control", harness.SERVICE_NAME, code)
        status = svc.scm_probe("query", harness.SERVICE_NAME)
        assert (status.get("state"), status.get("accepted")) == ("4", "1"), (code, status["_raw"])
        assert client.request("GET", "/ping").body == b"2024125", code
    assert not svc.process_ended(0)
    assert svc.stop() == 0


def test_stop_cuts_a_request_in_progress(stopped):
    svc = stopped
    svc.start()
    with client.Http1Connection() as conn:
        # A start whose body never finishes: the request is in progress.
        conn.send(client.build_request("POST", "/start", [("Content-Type", "application/json"),
                                                          ("Content-Length", "100")], b'{"pa'))
        time.sleep(0.2)
        assert svc.stop() == 0
        try:
            rest = conn.read_until_close()
        except ConnectionResetError:
            rest = b""
        assert rest == b"", "a reply was sent after the stop"


def test_child_outlives_the_service(stopped):
    svc = stopped
    svc.start()
    pid = svc.run_sleeper("outlives", ms=int(20000 * svc.slowness))
    assert svc.stop() == 0
    try:
        assert svc.pid_alive(pid), "stopping the service ended its child"
        # The child must not hold the listening socket: the port is free for
        # the next instance while it still runs.
        harness.wait_port_free(10)
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind((client.HOST, client.PORT))
        finally:
            sock.close()
        svc.start()
        assert client.request("GET", "/ping").body == b"2024125"
        assert svc.pid_alive(pid)
    finally:
        svc.kill_pid(pid)


def test_port_already_taken(stopped):
    svc = stopped
    holder = listen_on_port()
    try:
        svc.start(wait_serving=False, port_free=False)
        assert svc.process_ended(10 * svc.slowness), "the service runs without its port"
        svc.running = False
        if svc.target == "posix":
            text = svc.stderr_text()
            assert "error binding to 127.0.0.1:47890: error creating server listener: " in text, text
            assert text.rstrip("\n").endswith("(os error 98)"), text
        else:
            # Reported RUNNING before the bind failed.
            status = svc.scm_probe("query", harness.SERVICE_NAME)
            assert status.get("state") == "4", status["_raw"]
    finally:
        holder.close()
