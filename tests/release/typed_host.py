"""A Python host as its developer writes it against the installed wheel, for mypy --strict:
every call's types as the binding's hints give them. Not run; run.sh also checks that a
mistake in it (count made a str) is found."""
import pathlib
from typing import Optional

import varnelencrypt


def encrypt_and_read(folder: pathlib.Path, key: str) -> Optional[bytes]:
    count: int = varnelencrypt.encrypt_file(folder / "part.nc", folder / "part.enc", key)
    head: bytes = varnelencrypt.read_window(str(folder / "part.enc"), 0, count, key.encode())
    try:
        with varnelencrypt.Library() as library:
            program: bytes = library.read_file(folder / "part.enc", key, check_key=True)
            line: str = library.decrypt_line(head[:8], key)
            version: str = library.version()
            closed: bool = library.closed
    except varnelencrypt.WrongKeyError as error:
        reason: str = error.message
        code: int = error.code
        return None
    except varnelencrypt.UnsafePath as error:
        number: Optional[int] = error.errno
        return None
    varnelencrypt.close()
    return program + line.encode() + version.encode() + bytes(closed) + \
        varnelencrypt.__version__.encode()
