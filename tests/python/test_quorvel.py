"""The quorvel package on both roads: files, searches, marks, errors, and one
volume driven from two processes through quorveld."""
import os
import subprocess
import sys
import textwrap

import pytest

import quorvel
from quorvel import Access, Action, Attributes, Seek


def write(volume, path, data):
    with volume.open(path, access=Access.WRITE, action=Action.REPLACE_OR_CREATE) as f:
        assert f.write(data) == len(data)


def test_files_read_back_what_was_written(volume):
    data = bytes(range(256)) * 5000  # beyond one device transfer
    write(volume, "DOCS\\DATA.BIN", data)
    with volume.open("DOCS\\DATA.BIN", access=Access.READ_WRITE) as f:
        assert f.action_taken == quorvel.ActionTaken.OPENED
        assert f.size() == len(data)
        assert f.read() == data
        assert f.seek(-3, Seek.END) == len(data) - 3
        assert f.read(10) == data[-3:]
        f.seek(0)
        f.write(memoryview(b"XY"))
        assert f.tell() == 2
    with volume.open("DOCS/DATA.BIN") as f:
        assert f.read(4) == b"XY" + data[2:4]
    assert f.closed


def test_searches_iterate_with_str_or_bytes_paths(volume):
    for path in ("A.TXT", "B.TXT", "SUB\\C.TXT", "SUB\\H.TXT"):
        write(volume, path, path.encode())
    volume.set_attributes("SUB\\H.TXT", Attributes.HIDDEN)
    assert sorted(e.path for e in volume.find("*.*")) == ["A.TXT", "B.TXT", "SUB\\C.TXT"]
    with volume.find(b"*.*", Attributes.HIDDEN) as search:
        found = {e.path: e for e in search}
    assert sorted(found) == [b"A.TXT", b"B.TXT", b"SUB\\C.TXT", b"SUB\\H.TXT"]
    assert found[b"SUB\\H.TXT"].attributes & Attributes.HIDDEN
    assert found[b"A.TXT"].size == 5
    assert list(volume.find("*.NONE")) == []
    assert volume.stat(b"SUB\\C.TXT").path == b"SUB\\C.TXT"


def test_marks_are_found_by_the_extra_bit(volume):
    for path in ("ONE.TXT", "TWO.TXT", "THREE.TXT"):
        write(volume, path, b"x")
    for path in ("ONE.TXT", "THREE.TXT"):
        volume.set_attributes(path, volume.attributes(path) | Attributes.EXTRA)
    marked = sorted(e.path for e in volume.find("*.*", Attributes.EXTRA))
    assert marked == ["ONE.TXT", "THREE.TXT"]
    assert volume.attributes("TWO.TXT") & Attributes.EXTRA == 0


def test_names_rename_and_delete_into_the_recycle_folder(volume, folder):
    write(volume, "OLD.TXT", b"old")
    volume.rename("OLD.TXT", "NEW.TXT")
    volume.remove("NEW.TXT")
    assert [e.path for e in volume.find("*.*")] == ["DELETED\\NEW.TXT"]
    assert volume.info().deleted_kb >= 0
    assert volume.info().root == folder[1]


# (call, exception class, number, name)
ERRORS = [
    (lambda v: v.open("MISSING.TXT"), FileNotFoundError, 2, "ERROR_FILE_NOT_FOUND"),
    (lambda v: list(v.find("NODIR\\*.*")), FileNotFoundError, 3, "ERROR_PATH_NOT_FOUND"),
    (lambda v: v.stat("MISSING.TXT"), FileNotFoundError, 2, "ERROR_FILE_NOT_FOUND"),
    (lambda v: v.open("E.TXT", access=Access.WRITE, action=Action.CREATE_NEW),
     FileExistsError, 80, "ERROR_FILE_EXISTS"),
    (lambda v: v.open("E.TXT", access=3), quorvel.QuorvelError, 12, "ERROR_INVALID_ACCESS"),
    (lambda v: (write(v, "DIR\\F.TXT", b""), v.open("DIR")), PermissionError, 5,
     "ERROR_ACCESS_DENIED"),
]


@pytest.mark.parametrize("call,kind,number,name", ERRORS, ids=[e[3] for e in ERRORS])
def test_errors_carry_number_and_name(volume, call, kind, number, name):
    write(volume, "E.TXT", b"e")
    with pytest.raises(kind) as caught:
        call(volume)
    error = caught.value
    assert isinstance(error, quorvel.QuorvelError) and isinstance(error, OSError)
    assert (error.number, error.name) == (number, name)
    assert error.strerror == quorvel.error_message(number)
    assert name in str(error)


def test_closed_objects_refuse_and_close_once(volume):
    write(volume, "C.TXT", b"c")
    f = volume.open("C.TXT")
    f.close()
    f.close()
    with pytest.raises(quorvel.QuorvelError) as caught:
        f.read()
    assert caught.value.name == "ERROR_INVALID_HANDLE"
    volume.close()
    with pytest.raises(quorvel.QuorvelError):
        volume.open("C.TXT")


def test_library_calls(folder):
    linux, host = folder
    assert quorvel.linux_path(host) == str(linux)
    assert quorvel.host_path(os.fsencode(linux)) == os.fsencode(host)
    report = quorvel.check_store(host)
    assert report["status"] == "clean"
    assert quorvel.VERSION[0] >= 1
    with pytest.raises(quorvel.NotFoundError):
        quorvel.mount(host + "\\MISSING")
    with pytest.raises(quorvel.NotFoundError):
        quorvel.Device.connect(str(linux / "no.sock"))


SECOND_PROCESS = textwrap.dedent("""
    import sys, quorvel
    socket, host = sys.argv[1:3]
    with quorvel.Device.connect(socket).mount(host) as volume:
        with volume.open("FROM_A.TXT") as f:
            assert f.read() == b"written by the first", "the first process's data"
        with volume.open("FROM_B.TXT", access=quorvel.Access.WRITE,
                         action=quorvel.Action.REPLACE_OR_CREATE) as f:
            f.write(b"written by the second")
        volume.set_attributes("FROM_B.TXT", quorvel.Attributes.EXTRA)
        print(volume.info().mounts)
""")


def test_two_processes_share_a_volume_through_quorveld(quorveld, folder):
    host = folder[1]
    with quorvel.Device.connect(quorveld).mount(host) as volume:
        write(volume, "FROM_A.TXT", b"written by the first")
        second = subprocess.run([sys.executable, "-c", SECOND_PROCESS, quorveld, host],
                                capture_output=True, text=True, env=os.environ)
        assert second.returncode == 0, second.stderr
        assert second.stdout.strip() == "2"  # both mounts in the one registry
        assert [e.path for e in volume.find("*.*", Attributes.EXTRA)] == ["FROM_B.TXT"]
        with volume.open("FROM_B.TXT") as f:
            assert f.read() == b"written by the second"
        assert volume.info().mounts == 1
