"""Which names the binding's file functions may trust on Linux, and how they open them.

The operator's tool decides by the same rule (cli/safe_place.h): a name is used as its owner
meant it only where no one but root and the running user could have put it there. Its folder
was itself reached that way, and is theirs with no one else allowed to write in it, or is sticky
(as /tmp) with the entry theirs and, for a file, no other name of it. Anywhere else a symbolic
link is not followed, a FIFO or device is not read, and a file of root's or the runner's with
other names (a hard link someone else could have made) is not read; a regular file of anyone's
is still read as the data it is. Paths are walked one name at a time from folders held open,
and the library gets /proc/self/fd/N of what the binding holds, never a name to open again.
"""

from __future__ import annotations

import errno
import os
import stat
from typing import Any, List, Optional, Tuple

from ._errors import VarnelError

MAX_LINKS = 40  # as the system's own limit

_PROC: Optional[int]
try:
    _PROC = os.stat("/proc").st_dev
except OSError:
    _PROC = None


class UnsafePath(VarnelError, PermissionError):
    """A name that someone else could have put where it is, refused: an OSError as the
    system's own refusals are (errno EACCES), and a failure of the binding's."""

    def __init__(self, *args: object) -> None:
        PermissionError.__init__(self, *args)
        self.message = str(self.strerror)

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), self.args)


def _ours(uid: int) -> bool:
    return uid == 0 or uid == os.geteuid()


def _others_may_write(mode: int) -> bool:
    # An ACL that lets another user write shows here too: the group bits are its mask.
    return mode & (stat.S_IWGRP | stat.S_IWOTH) != 0


def placed_by_us(folder: os.stat_result, folder_safe: bool, entry: os.stat_result) -> bool:
    """Whether no one but root and the runner could have put entry (an lstat) in folder."""
    if not folder_safe or not _ours(folder.st_uid):
        return False
    if not _others_may_write(folder.st_mode):
        return True
    # In a sticky folder no one else may rename or remove an entry that is not theirs; but a
    # file of ours with other names may be a hard link that someone else made there.
    return (folder.st_mode & stat.S_ISVTX != 0 and _ours(entry.st_uid) and
            (stat.S_ISDIR(entry.st_mode) or entry.st_nlink == 1))


def _where(folder: os.stat_result, folder_safe: bool) -> str:
    if not folder_safe:
        return "is in a folder reached through one that others may write in"
    if not _ours(folder.st_uid):
        return "is in a folder of another user's"
    return "is in a folder that others may write in"


def input_refusal(place: Place) -> Optional[str]:
    """Why what place found may not be read as an input, or None."""
    entry = place.entry
    if stat.S_ISDIR(entry.st_mode):
        return "it is a directory"
    where = _where(place.folder_stat, place.folder_safe)
    if not stat.S_ISREG(entry.st_mode):
        if place.trusted:
            return None
        kind = "a FIFO" if stat.S_ISFIFO(entry.st_mode) else \
            "a device" if stat.S_ISCHR(entry.st_mode) or stat.S_ISBLK(entry.st_mode) else \
            "not a regular file"
        return f"it is {kind} and {where}, so someone else could have made it; it is not read"
    if not place.trusted and _ours(entry.st_uid) and entry.st_nlink > 1:
        return (f"it has other names (hard links) and {where}, so someone else could have "
                "linked it there; it is not read")
    return None


class Place:
    """A name in a folder held open (an O_PATH descriptor): where a walk along a path ended."""

    # Any: what each holds depends on how far the walk came (see walk).
    def __init__(self, folder: Any, folder_stat: Any, folder_safe: bool, name: bytes,
                 entry: Any = None, trusted: bool = False, magic: bool = False) -> None:
        self.folder = folder
        self.folder_stat = folder_stat
        self.folder_safe = folder_safe
        self.name = name  # "." for a folder as a whole
        self.entry = entry  # its lstat; None when nothing is there
        self.trusted = trusted
        # A link of /proc's such as /proc/self/fd/1: the system follows it to an open file.
        self.magic = magic

    def close(self) -> None:
        if self.folder is not None:
            os.close(self.folder)
            self.folder = None

    def __enter__(self) -> Place:
        return self

    def __exit__(self, *failure: object) -> None:
        self.close()


_FOLDER = os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC if hasattr(os, "O_PATH") else 0


def _names(text: bytes) -> List[bytes]:
    return [name for name in text.split(b"/") if name and name != b"."]


def walk(path: Any, follow_last: bool, start: Optional[int] = None,
         start_safe: bool = True) -> Place:
    """Walks path one name at a time from start (a held folder, taken over) or the path's own
    start; see the module's docstring for what is followed. Returns a Place; its folder is None
    when a folder on the way is missing."""
    path = os.fsencode(path)
    if not path:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT))
    folder: Any = start  # None once a folder on the way is missing
    safe = start_safe
    if folder is None or path.startswith(b"/"):
        if folder is not None:
            os.close(folder)
        folder = os.open(b"/" if path.startswith(b"/") else b".", _FOLDER)
        safe = True  # where the path starts is the caller's choice
    pending = list(reversed(_names(path)))
    folder_wanted = path.endswith(b"/")
    links = 0
    try:
        while pending:
            name = pending.pop()
            if name == b"..":
                parent = os.open(b"..", _FOLDER, dir_fd=folder)
                os.close(folder)
                folder = parent
                continue
            last = not pending
            here = os.fstat(folder)
            try:
                entry: Any = os.open(name, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=folder)
            except FileNotFoundError:
                if last and not folder_wanted:
                    place, folder = Place(folder, here, safe, name), None
                    return place
                os.close(folder)
                folder = None
                return Place(None, None, False, name)
            try:
                info = os.fstat(entry)
                trusted = placed_by_us(here, safe, info)
                if stat.S_ISLNK(info.st_mode) and (not last or follow_last or folder_wanted):
                    if not trusted:
                        raise UnsafePath(
                            errno.EACCES, f"the symbolic link {os.fsdecode(name)!r} "
                            f"{_where(here, safe)}, so someone else could have made it; it is "
                            "not followed")
                    if last and _PROC is not None and here.st_dev == _PROC:
                        reached = os.stat(name, dir_fd=folder)
                        place, folder = Place(folder, here, safe, name, reached, True, True), None
                        return place
                    links += 1
                    if links > MAX_LINKS:
                        raise OSError(errno.ELOOP, os.strerror(errno.ELOOP))
                    target = os.readlink(name, dir_fd=folder)
                    if target.startswith(b"/"):
                        os.close(folder)
                        folder = os.open(b"/", _FOLDER)
                        safe = True
                    if target.endswith(b"/") and last:
                        folder_wanted = True
                    pending.extend(reversed(_names(target)))
                    continue
                if not last:
                    if not stat.S_ISDIR(info.st_mode):
                        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR))
                    os.close(folder)
                    folder, entry, safe = entry, None, trusted
                    continue
                if folder_wanted and not stat.S_ISDIR(info.st_mode):
                    raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR))
                place, folder = Place(folder, here, safe, name, info, trusted), None
                return place
            finally:
                if entry is not None:
                    os.close(entry)
        # The path names a folder as a whole.
        info = os.fstat(folder)
        place, folder = Place(folder, info, safe, b".", info, safe), None
        return place
    finally:
        if folder is not None:
            os.close(folder)


def _open_found(place: Place, flags: int) -> int:
    """Opens what walk found, by its name in the held folder, checked to be the same thing."""
    fd = os.open(place.name, flags | os.O_NOCTTY | os.O_CLOEXEC |
                 (0 if place.magic else os.O_NOFOLLOW), dir_fd=place.folder)
    try:
        held = os.fstat(fd)
        if not place.magic and (held.st_dev, held.st_ino) != (place.entry.st_dev,
                                                              place.entry.st_ino):
            raise OSError(errno.ESTALE, "it was replaced while it was opened")
    except BaseException:
        os.close(fd)
        raise
    return fd


def open_input(path: Any) -> int:
    """IN opened for reading under the rule, as a descriptor the caller closes."""
    with walk(path, True) as place:
        if place.entry is None:
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
        refused = input_refusal(place)
        if refused is not None:
            raise UnsafePath(errno.EACCES, f"{os.fsdecode(path)!r}: {refused}")
        # A FIFO someone swapped in after the look opens without waiting for them, and is then
        # told apart by the check of what was opened.
        fd = _open_found(place, os.O_RDONLY | (0 if place.trusted else os.O_NONBLOCK))
        os.set_blocking(fd, True)
        return fd


def follow(place: Place) -> Optional[Place]:
    """Where a link that walk stopped at leads, walked on the same terms, or None."""
    try:
        return walk(place.name, True, os.dup(place.folder), place.folder_safe)
    except OSError:
        return None


def output_place(path: Any) -> Tuple[Place, List[Tuple[int, int]]]:
    """OUT's folder held open, and the files OUT names: the entry itself and, where a link
    there is followed, its end. Raises FileNotFoundError when the folder is missing."""
    place = walk(path, False)
    if place.folder is None:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    names = []
    if place.entry is not None:
        names.append((place.entry.st_dev, place.entry.st_ino))
        if stat.S_ISLNK(place.entry.st_mode) and place.trusted:
            end = follow(place)
            if end is not None:
                with end:
                    if end.entry is not None:
                        names.append((end.entry.st_dev, end.entry.st_ino))
    return place, names


def _unnamed_file(folder: int) -> int:
    return os.open(".", os.O_TMPFILE | os.O_RDWR | os.O_CLOEXEC, 0o600, dir_fd=folder)


class Replacement:
    """A new file in a held folder that replaces the name there only once complete.

    It has no name until then (O_TMPFILE; where the file system has none, a name made anew
    with O_EXCL, which follows no link), it is its owner's alone from the first moment, and the
    library writes it through /proc/self/fd/N. commit puts it on the disk, names it, renames it
    over the target, checks that this very file is there, gives it its bits and puts the folder
    on the disk: a power cut leaves the old file or the new one, never an empty one.
    """

    def __init__(self, place: Place, mode: int) -> None:
        self.place = place
        self.mode = mode
        self.name: Any = None  # the temporary's name in the folder, once it has one
        self.fd: Any
        try:
            self.fd = _unnamed_file(place.folder)
        except OSError as error:
            if error.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
                raise
            self.fd = self._named()
        self.library_path = f"/proc/self/fd/{self.fd}"

    def _named(self) -> int:
        for _ in range(100):
            name = (".varnelencrypt-" + os.urandom(6).hex() + ".tmp").encode()
            try:
                fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW |
                             os.O_CLOEXEC, 0o600, dir_fd=self.place.folder)
            except FileExistsError:
                continue
            self.name = name
            return fd
        raise FileExistsError(errno.EEXIST, "no free temporary name")

    def commit(self) -> None:
        folder = self.place.folder
        try:
            os.fsync(self.fd)
            if self.name is None:
                for _ in range(100):
                    name = (".varnelencrypt-" + os.urandom(6).hex() + ".tmp").encode()
                    try:
                        os.link(self.library_path, name, dst_dir_fd=folder, follow_symlinks=True)
                    except FileExistsError:
                        continue
                    self.name = name
                    break
                else:
                    raise FileExistsError(errno.EEXIST, "no free temporary name")
            os.replace(self.name, self.place.name, src_dir_fd=folder, dst_dir_fd=folder)
            self.name = None
            held = os.fstat(self.fd)
            placed = os.stat(self.place.name, dir_fd=folder, follow_symlinks=False)
            if (placed.st_dev, placed.st_ino) != (held.st_dev, held.st_ino):
                # Someone put another file under the temporary's name before the rename.
                os.unlink(self.place.name, dir_fd=folder)
                raise OSError(errno.ESTALE, "the temporary file was replaced before it was "
                              "renamed; nothing was written")
            # Only now that it is in place: moved away before, it stayed its owner's alone.
            os.fchmod(self.fd, self.mode)
            flushed = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=folder)
            try:
                os.fsync(flushed)
            finally:
                os.close(flushed)
        except BaseException:
            self.discard()
            raise
        self._close()

    def discard(self) -> None:
        if self.fd is not None:
            # Emptied first: had it been moved away under another name, nothing stays there.
            os.ftruncate(self.fd, 0)
        self._close()
        if self.name is not None:
            try:
                os.unlink(self.name, dir_fd=self.place.folder)
            except FileNotFoundError:
                pass
            self.name = None

    def _close(self) -> None:
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
