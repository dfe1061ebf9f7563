"""Which board zentu.Board() takes without a path, and the paths zentu.Board takes."""

import errno
import os
import pathlib
import subprocess
import sys

import pytest

import zentu
from zentu import discovery


def make(folder: pathlib.Path, files: dict) -> None:
    """files: name -> "file", "link to nothing" or a path to link to."""
    for name, what in files.items():
        if what == "file":
            (folder / name).write_text("no board")
        elif what == "link to nothing":
            (folder / name).symlink_to(folder / "nothing-here")
        else:
            (folder / name).symlink_to(what)


@pytest.mark.parametrize("device, files, found", [
    (None, {}, None),
    (None, {"sis8300-10": "file", "sis8300-2": "file"}, "sis8300-2"),
    (None, {"sis8300-15": "file"}, "sis8300-15"),
    (None, {"sis8300-16": "file", "sis8300-01": "file", "sis8300": "file", "sis8300-1.old": "file"}, None),
    (None, {"sis8300-0": "link to nothing", "sis8300-1": "file"}, "sis8300-1"),
    (None, {"sis8300-0": pathlib.Path("sis8300-1"), "sis8300-1": "file"}, "sis8300-0"),
    ("/nonexistent/sis8300-0", {"sis8300-0": "file"}, "/nonexistent/sis8300-0"),
    ("relative", {}, "relative"),
], ids=["empty folder", "number order", "the last of sixteen", "not the driver's names", "a link to nothing",
        "a link to a board", "ZENTU_DEVICE first, there or not", "ZENTU_DEVICE as it is"])
def test_find_board(tmp_path, device, files, found):
    make(tmp_path, files)
    environ = {"ZENTU_DEVICE_DIR": str(tmp_path)}
    if device is not None:
        environ["ZENTU_DEVICE"] = device
    want = found if found is None or found.startswith(("/", "relative")) else f"{tmp_path}/{found}"
    assert discovery.find_board(environ) == want


@pytest.mark.parametrize("blank", ["", " ", " \t\n"])
def test_an_empty_zentu_device_is_an_error_not_no_board(tmp_path, blank):
    make(tmp_path, {"sis8300-0": "file"})
    with pytest.raises(ValueError, match="^ZENTU_DEVICE is empty$"):
        discovery.find_board({"ZENTU_DEVICE": blank, "ZENTU_DEVICE_DIR": str(tmp_path)})


def test_the_folder_is_dev_unless_set():
    assert discovery._candidates({}) == [f"/dev/sis8300-{n}" for n in range(16)]


@pytest.fixture
def served():
    """The device file of a simulated board, served for the test."""
    with zentu.sim.Board() as path:
        yield path


def test_board_without_a_path_takes_zentu_device_then_the_folder(served, tmp_path, monkeypatch):
    make(tmp_path, {"sis8300-3": served, "sis8300-7": "file"})
    monkeypatch.setenv("ZENTU_DEVICE_DIR", str(tmp_path))
    with zentu.Board() as b:
        assert b.path == f"{tmp_path}/sis8300-3"
        assert b.read_reg(0) == 0x1A02
    monkeypatch.setenv("ZENTU_DEVICE", served)
    with zentu.Board() as b:
        assert b.path == served
        assert b.read_reg(0) == 0x1A02
    monkeypatch.setenv("ZENTU_DEVICE", " ")
    with pytest.raises(ValueError, match="^ZENTU_DEVICE is empty$"):
        zentu.Board()


def test_board_without_a_path_or_a_board_names_what_it_tried():
    folder = os.environ["ZENTU_DEVICE_DIR"]
    with pytest.raises(FileNotFoundError) as e:
        zentu.Board()
    assert e.value.errno == errno.ENOENT
    assert e.value.strerror == (f"no board: no path given, ZENTU_DEVICE is not set and none of {folder}/sis8300-0 "
                                f"to {folder}/sis8300-15 exists (zentu.sim.Board() serves a simulated one)")


# FUSE lets the user who serves a board in and nobody else: another user's
# stat() of it fails, and the board is there all the same.  Taking the next
# one, or none, would hide why it cannot be opened.
@pytest.mark.skipif(os.geteuid() != 0, reason="needs root, to look as another user")
def test_a_board_served_to_its_owner_only_is_still_the_board(served):
    script = ("import zentu\n"
              "print(zentu.discovery.find_board())\n"
              "try:\n"
              "    zentu.Board()\n"
              "except PermissionError as e:\n"
              "    print(e.errno, e.filename)\n")
    run = subprocess.run(["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable,
                          "-c", script], env=dict(os.environ, ZENTU_DEVICE_DIR=os.path.dirname(served)),
                         stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout == f"{served}\n{errno.EACCES} {served}\n"


class BytesPath:
    def __fspath__(self):
        return b"/dev/null"


# Each of these once opened a file it was not given: /dev/null for the
# path cut at its NUL, a file named "123" in the working folder for 123.
@pytest.mark.parametrize("path, error, text", [
    ("/dev/null\0x", ValueError, "^embedded null byte$"),
    (pathlib.Path("/dev/null\0x"), ValueError, "^embedded null byte$"),
    (123, TypeError, "^path must be str or os.PathLike, not int$"),
    (b"/dev/null", TypeError, "^path must be str or os.PathLike, not bytes$"),
    (BytesPath(), TypeError, "^path must be str or os.PathLike of str, not BytesPath of bytes$"),
])
def test_board_takes_str_or_pathlike_only(tmp_path, monkeypatch, path, error, text):
    (tmp_path / "123").write_text("")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match=text):
        zentu.Board(path)


def test_the_compiled_board_refuses_a_nul_too():
    with pytest.raises(ValueError, match="^embedded null byte$"):
        zentu._zentu.Board("/dev/null\0x")


def test_board_takes_a_pathlike(served):
    with zentu.Board(pathlib.Path(served)) as b:
        assert b.path == served and b.read_reg(0) == 0x1A02
