"""Fixtures of the end-to-end suite.

    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e \\
        --target=posix --build-dir=build/native
    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e \\
        --target=wine --build-dir=build/mingw

One service instance is shared by every test that does not need its own; a
test that stops it leaves the next user to start it again. Tests therefore
find their own lines in the log ring by markers, never by position.
"""

from __future__ import annotations

from pathlib import Path

import pytest

import harness


def pytest_addoption(parser):
    parser.addoption("--target", choices=["posix", "wine"], default="posix",
                     help="posix: the Linux build under a notify socket; wine: the .exe under "
                          "Wine's service control manager")
    parser.addoption("--build-dir", default=None,
                     help="the build directory that holds the service and the test programs")


def pytest_configure(config):
    config.addinivalue_line("markers", "only_target(name, reason): run on one target only")


@pytest.fixture(scope="session")
def target(pytestconfig) -> str:
    return pytestconfig.getoption("--target")


@pytest.fixture(scope="session")
def service_manager(pytestconfig, target):
    build = pytestconfig.getoption("--build-dir")
    if build is None:
        build = harness.SOURCE_DIR / "build" / ("native" if target == "posix" else "mingw")
    service = harness.make_service(target, Path(build).resolve())
    missing = [p for p in (service.exe, service.child_exe) if not p.exists()]
    if target == "wine" and not service.probe.exists():
        missing.append(service.probe)
    if missing:
        pytest.exit(f"not built: {', '.join(map(str, missing))}", returncode=4)
    yield service
    service.cleanup()


@pytest.fixture
def svc(service_manager) -> harness.Service:
    """The shared service, started if no earlier test left it running."""
    return service_manager.ensure_running()


@pytest.fixture
def stopped(service_manager) -> harness.Service:
    """The service controller with no instance running, for tests that start
    and stop their own."""
    if service_manager.running:
        service_manager.stop()
    yield service_manager
    # Whatever the test did, the next test starts from a clean state.
    if service_manager.running:
        service_manager.stop()


@pytest.fixture(autouse=True)
def _only_target(request, target):
    mark = request.node.get_closest_marker("only_target")
    if mark is not None and mark.args[0] != target:
        pytest.skip(mark.kwargs.get("reason") or f"{mark.args[0]} only")
