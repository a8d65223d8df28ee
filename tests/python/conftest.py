"""Fixtures of the Python package's tests: a fresh volume folder, a private
quorveld on a socket of its own, and a volume mounted on either road."""
import os
import subprocess

import pytest

import quorvel


@pytest.fixture
def folder(tmp_path):
    """A fresh volume folder: (Linux path, host path)."""
    linux = tmp_path / "vol"
    host = quorvel.host_path(str(linux))
    quorvel.create_volume(host)
    return linux, host


@pytest.fixture(scope="session")
def quorveld(tmp_path_factory):
    """The socket of a quorveld that the tests start and stop themselves."""
    socket = str(tmp_path_factory.mktemp("quorveld") / "device.sock")
    server = subprocess.Popen([os.environ["QUORVELD"], "--socket", socket],
                              stderr=subprocess.PIPE, text=True)
    # The server names its socket once it listens.
    for line in server.stderr:
        if "serving the device at " in line:
            break
    else:
        pytest.fail(f"quorveld exited with {server.wait()} before it listened")
    yield socket
    server.terminate()
    server.stderr.read()
    server.wait()


@pytest.fixture(params=["in_process", "device"])
def road(request):
    """quorvel.Device for each road."""
    if request.param == "device":
        return quorvel.Device.connect(request.getfixturevalue("quorveld"))
    return quorvel.Device.in_process()


@pytest.fixture
def volume(road, folder):
    with road.mount(folder[1]) as mounted:
        yield mounted
