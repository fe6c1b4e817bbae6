"""varnelcrypt serve, the key service, spoken to as LinuxCNC's plugin speaks to it and as the
clients it must refuse do. It runs as a user made for the run; the clients are other users made
for it (this process, as root, takes on their uid for each connection).

Exit 77 (skipped) where it cannot run: not as root, or without useradd.
"""
import contextlib
import errno
import fcntl
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = os.environ.get("VARNELCRYPT_PROGRAM", "")
KEY = "the shop's service key"
PROGRAM = b"%\nG0 X0 Y0\nG1 X10 F100\n(a comment)\nM2\n%\n"
REQUEST = b"decrypt 1"
SEALS = fcntl.F_SEAL_WRITE | fcntl.F_SEAL_GROW | fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_SEAL
# What the check found, then both causes.
WRONG_KEY = re.compile(rb"^error: does not decrypt to a program: [^\n]+\. Either the machine's key is "
                       rb"not the one it was encrypted under, or it is not a file this library wrote$")
# The service's own limits, as its clients meet them.
CLIENT_SECONDS = 10
MOST_CONNECTIONS = 16


class User:
    """A system user made for the run and removed after it; unique, so that runs beside one
    another never share one."""

    def __init__(self, role):
        self.name = "varnel-%s-%d" % (role, os.getpid())
        subprocess.run(["userdel", "--force", self.name], capture_output=True)
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                        self.name], check=True)
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid

    def remove(self):
        subprocess.run(["userdel", "--force", self.name], capture_output=True)


@contextlib.contextmanager
def acting_as(user):
    """This process with user's uid for what it opens and connects to (SO_PEERCRED records the
    effective uid); root again afterwards."""
    os.setegid(user.gid)
    os.seteuid(user.uid)
    try:
        yield
    finally:
        os.seteuid(0)
        os.setegid(0)


def encrypt(key, text, path, mode=0o644):
    with open(path + ".plain", "wb") as out:
        out.write(text)
    subprocess.run([TOOL, "encode", "--quiet", "--force", path + ".plain", path], check=True,
                   env=dict(os.environ, VARNELCRYPT_KEY=key))
    os.remove(path + ".plain")
    os.chmod(path, mode)
    return path


class _Root:
    """Root as a client: never among the allowed users unless named, and past any mode."""
    name = "root"
    uid = 0
    gid = 0


ROOT = _Root()


def read_all(fd):
    os.lseek(fd, 0, os.SEEK_SET)
    data = b""
    while True:
        part = os.read(fd, 65536)
        if not part:
            return data
        data += part


class Service:
    """One run of varnelcrypt serve, as its user, its log in a file."""

    def __init__(self, user, args, env=None, pass_socket=None):
        descriptor, self.log_path = tempfile.mkstemp(prefix="varnel-serve-log-")
        log = os.fdopen(descriptor, "w")
        environment = {"PATH": os.environ["PATH"], "LANG": "C.UTF-8"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                environment[name] = os.environ[name]
        environment.update(env or {})
        command = [TOOL, "serve"] + list(args)
        pass_fds = ()
        preexec = None
        if pass_socket is not None:
            # As systemd passes it: descriptor 3, LISTEN_PID the service's own.
            command = ["sh", "-c", 'LISTEN_PID=$$ exec "$0" "$@"'] + command
            pass_fds = (3,)

            def preexec():
                os.dup2(pass_socket.fileno(), 3, inheritable=True)
        self.process = subprocess.Popen(command, user=user.uid if user else None,
                                        group=user.gid if user else None,
                                        extra_groups=[] if user else None, env=environment,
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                        pass_fds=pass_fds, preexec_fn=preexec)
        log.close()

    def wait_until_listening(self):
        end = time.monotonic() + 60
        while time.monotonic() < end:
            if "listening at" in self.log():
                return
            if self.process.poll() is not None:
                raise AssertionError("the service ended: " + self.log())
            time.sleep(0.05)
        raise AssertionError("the service did not start: " + self.log())

    def log(self):
        with open(self.log_path, errors="replace") as source:
            return source.read()

    def stop(self, signal_number=signal.SIGTERM):
        """Ends it, if it still runs, and returns its log."""
        if self.process.poll() is None:
            self.process.send_signal(signal_number)
            self.process.wait(timeout=60)
        if os.path.exists(self.log_path):
            self.text = self.log()
            os.remove(self.log_path)
        return self.text


class ServiceCase(unittest.TestCase):
    """Users, the service's folders, its key and some encrypted programs."""

    @classmethod
    def setUpClass(cls):
        cls.service_user = User("keysvc")
        cls.addClassCleanup(cls.service_user.remove)
        cls.client = User("keycli")
        cls.addClassCleanup(cls.client.remove)
        cls.other = User("keyoth")
        cls.addClassCleanup(cls.other.remove)
        cls.root = tempfile.mkdtemp(prefix="varnel-serve-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        os.chmod(cls.root, 0o755)
        cls.key_file = cls.own_file("key", KEY + "\n", 0o600)
        cls.run_folder = os.path.join(cls.root, "run")
        os.mkdir(cls.run_folder, 0o755)
        os.chown(cls.run_folder, cls.service_user.uid, cls.service_user.gid)
        cls.socket_path = os.path.join(cls.run_folder, "key.sock")
        cls.programs = os.path.join(cls.root, "programs")
        os.mkdir(cls.programs, 0o755)

    @classmethod
    def own_file(cls, name, text, mode):
        """A file of the service user's."""
        path = os.path.join(cls.root, name)
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode), "w") as out:
            out.write(text)
        os.chmod(path, mode)
        os.chown(path, cls.service_user.uid, cls.service_user.gid)
        return path

    def start(self, *extra, user=None, env=None, pass_socket=None, socket_path=None):
        """A service for the test, stopped after it."""
        args = ["--key-file", self.key_file, "--socket", socket_path or self.socket_path,
                "--allow-user", self.client.name] + list(extra)
        service = Service(user or self.service_user, args, env=env, pass_socket=pass_socket)
        self.addCleanup(service.stop)
        return service

    def connect(self, as_user=None, path=None):
        connection = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        connection.settimeout(60)
        try:
            with acting_as(as_user or self.client):
                connection.connect(path or self.socket_path)
        except OSError:
            connection.close()
            raise
        return connection

    def ask(self, fds, payload=REQUEST, as_user=None, path=None):
        """The answer to one request and the descriptors that came with it; (b"", []) when the
        service ends the connection without one."""
        with self.connect(as_user, path) as connection:
            try:
                socket.send_fds(connection, [payload], list(fds))
                answer, received, _, _ = socket.recv_fds(connection, 1024, 4,
                                                         socket.MSG_CMSG_CLOEXEC)
            except (BrokenPipeError, ConnectionResetError):
                return b"", []
        return answer, received

    def served(self, fd):
        """Whether a request for fd is answered with a program."""
        answer, received = self.ask([fd])
        for memfd in received:
            os.close(memfd)
        return answer == b"ok"


class KeyService(ServiceCase):
    """One service for the class, answering the client."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.service = Service(cls.service_user,
                              ["--key-file", cls.key_file, "--socket", cls.socket_path,
                               "--allow-user", cls.client.name])
        cls.addClassCleanup(cls.service.stop)
        cls.service.wait_until_listening()

    def test_an_allowed_user_gets_the_checked_plaintext_in_a_sealed_memfd(self):
        cases = [
            # name, key, file bytes (encrypted when text), mode, answer, plaintext
            ("a program", KEY, PROGRAM, 0o644, b"ok", PROGRAM),
            ("whole blocks, no padding", KEY, b"G0 X1 Y2\nG1 Z-1\n", 0o644, b"ok",
             b"G0 X1 Y2\nG1 Z-1\n"),
            ("another key", "another shop's key", PROGRAM, 0o644, WRONG_KEY, None),
            ("not whole blocks", None, b"x" * 13, 0o644,
             b"error: is not a file written by VarnelEncrypt: its size, 13 bytes, is not a "
             b"multiple of 8", None),
            # The library opens the file anew, as the service's user.
            ("the client's own, mode 0600", KEY, PROGRAM, 0o600,
             b"error: cannot be read by the key service's user (mode 0600); an encrypted "
             b"program must be readable by it", None),
        ]
        for name, key, data, mode, wanted, plaintext in cases:
            with self.subTest(name):
                path = os.path.join(self.programs, name.replace(" ", "_") + ".enc")
                if key is None:
                    with open(path, "wb") as out:
                        out.write(data)
                else:
                    encrypt(key, data, path)
                os.chmod(path, mode)
                os.chown(path, self.client.uid, self.client.gid)
                with acting_as(self.client):
                    encrypted = os.open(path, os.O_RDONLY)
                try:
                    answer, received = self.ask([encrypted])
                finally:
                    os.close(encrypted)
                if isinstance(wanted, bytes):
                    self.assertEqual(answer, wanted)
                else:
                    self.assertRegex(answer, wanted)
                if plaintext is None:
                    self.assertEqual(received, [])
                    continue
                self.assertEqual(len(received), 1)
                memfd = received[0]
                try:
                    self.assertEqual(fcntl.fcntl(memfd, fcntl.F_GET_SEALS) & SEALS, SEALS)
                    self.assertEqual(read_all(memfd), plaintext)
                    with self.assertRaises(PermissionError):
                        os.write(memfd, b"x")
                    self.assertTrue(os.readlink("/proc/self/fd/%d" % memfd)
                                    .startswith("/memfd:"))
                finally:
                    os.close(memfd)
        self.assertNotIn(KEY, self.service.log())
        self.assertNotIn("G0 X", self.service.log())

    def test_only_a_regular_file_open_for_reading_is_decrypted(self):
        program = encrypt(KEY, PROGRAM, os.path.join(self.programs, "readable.enc"))
        fifo = os.path.join(self.programs, "fifo")
        if not os.path.exists(fifo):
            os.mkfifo(fifo, 0o666)
        pair = socket.socketpair()
        self.addCleanup(pair[0].close)
        self.addCleanup(pair[1].close)
        cases = [
            # name, how the client opens it; None: the descriptor is the socket pair's
            ("a FIFO", lambda: os.open(fifo, os.O_RDONLY | os.O_NONBLOCK),
             b"error: is not a regular file"),
            ("a folder", lambda: os.open(self.programs, os.O_RDONLY | os.O_DIRECTORY),
             b"error: is not a regular file"),
            ("a socket", None, b"error: is not a regular file"),
            ("a program open for writing only", lambda: os.open(program, os.O_WRONLY),
             b"error: is not open for reading"),
            # The client may not read the key; the service must not read it on its behalf.
            ("the service's key, reached but not opened (O_PATH)",
             lambda: os.open(self.key_file, os.O_PATH), b"error: is not open for reading"),
        ]
        os.chmod(program, 0o666)
        for name, opener, wanted in cases:
            with self.subTest(name):
                if opener is None:
                    fd = os.dup(pair[0].fileno())
                else:
                    with acting_as(self.client):
                        fd = opener()
                try:
                    self.assertEqual(self.ask([fd]), (wanted, []))
                finally:
                    os.close(fd)

    def test_a_malformed_or_oversized_request_is_answered_with_why(self):
        program = encrypt(KEY, PROGRAM, os.path.join(self.programs, "asked.enc"))
        cases = [
            ("no descriptor", REQUEST, 0,
             b"error: came with 0 descriptors; a request carries one, the encrypted file's"),
            ("two descriptors", REQUEST, 2,
             b"error: came with 2 descriptors; a request carries one, the encrypted file's"),
            ("nine descriptors, more than it takes in", REQUEST, 9,
             b"error: came in a request larger than any of this service's"),
            ("another request", b"decrypt 2", 1,
             b"error: came in what is not a request of this service's"),
            ("a request and more", REQUEST + b" " * 100, 1,
             b"error: came in a request larger than any of this service's"),
        ]
        for name, payload, count, wanted in cases:
            with self.subTest(name):
                fds = [os.open(program, os.O_RDONLY) for _ in range(count)]
                try:
                    self.assertEqual(self.ask(fds, payload), (wanted, []))
                finally:
                    for fd in fds:
                        os.close(fd)
        # And it still serves.
        fd = os.open(program, os.O_RDONLY)
        self.addCleanup(os.close, fd)
        self.assertTrue(self.served(fd))

    def test_only_the_allowed_users_may_connect_and_be_answered(self):
        program = encrypt(KEY, PROGRAM, os.path.join(self.programs, "theirs.enc"))
        fd = os.open(program, os.O_RDONLY)
        self.addCleanup(os.close, fd)
        # The socket's access list keeps the others out...
        with self.assertRaises(PermissionError):
            self.connect(as_user=self.other)
        self.assertEqual(stat.S_IMODE(os.stat(self.socket_path).st_mode) & 0o007, 0)
        # ...and its check of each peer, those who get past it: root, who needs no permission,
        # and the other user with the socket opened to all.
        self.assertEqual(self.ask([fd], as_user=ROOT), (b"", []))
        access = os.getxattr(self.socket_path, "system.posix_acl_access")
        os.chmod(self.socket_path, 0o666)
        try:
            self.assertEqual(self.ask([fd], as_user=self.other), (b"", []))
        finally:
            os.setxattr(self.socket_path, "system.posix_acl_access", access)
        log = self.service.log()
        self.assertIn("refused uid 0 ", log)
        self.assertIn("refused uid %d " % self.other.uid, log)
        self.assertTrue(self.served(fd))

    def test_a_client_that_sends_nothing_stalls_no_other(self):
        program = encrypt(KEY, PROGRAM, os.path.join(self.programs, "meanwhile.enc"))
        fd = os.open(program, os.O_RDONLY)
        self.addCleanup(os.close, fd)
        silent = self.connect()
        self.addCleanup(silent.close)
        self.assertTrue(self.served(fd))
        # Served while the silent one still held its connection, which the service then ends.
        silent.setblocking(False)
        with self.assertRaises(BlockingIOError):
            silent.recv(16)
        silent.settimeout(CLIENT_SECONDS * 6)
        self.assertEqual(silent.recv(16), b"")
        self.assertIn("no request within %d s" % CLIENT_SECONDS, self.service.log())

        # As many as it serves at once hold theirs: one more is told it is busy, and once they
        # go, it is served.
        held = [self.connect() for _ in range(MOST_CONNECTIONS)]
        busy = None
        try:
            # Each held one is counted once its connection is taken.
            end = time.monotonic() + 30
            while time.monotonic() < end:
                answer, received = self.ask([fd])
                for memfd in received:
                    os.close(memfd)
                if answer.startswith(b"error: cannot be decrypted now"):
                    busy = answer
                    break
                # One of ours was not taken yet and this one went in its place.
                time.sleep(0.05)
        finally:
            for connection in held:
                connection.close()
        self.assertEqual(busy, b"error: cannot be decrypted now: the key service is busy with "
                               b"%d requests; try again" % MOST_CONNECTIONS)
        # Their threads see them go, each in its own time.
        end = time.monotonic() + 30
        while not self.served(fd) and time.monotonic() < end:
            time.sleep(0.05)
        self.assertTrue(self.served(fd))

    def test_its_memory_is_closed_to_its_own_user_and_it_dumps_no_core(self):
        pid = self.service.process.pid
        with open("/proc/%d/status" % pid) as source:
            uids = next(line for line in source if line.startswith("Uid:")).split()[1:]
        self.assertEqual(set(uids), {str(self.service_user.uid)})
        # Non-dumpable: its /proc entries are root's, not its user's.
        self.assertEqual(os.stat("/proc/%d/fd" % pid).st_uid, 0)
        with acting_as(self.service_user):
            with self.assertRaises(PermissionError):
                os.listdir("/proc/%d/fd" % pid)
        with open("/proc/%d/limits" % pid) as source:
            core = next(line for line in source if line.startswith("Max core file size"))
        self.assertEqual(core.split()[4:6], ["0", "0"])


class Starting(ServiceCase):
    """What the service refuses to start with, and what it does with its socket."""

    def refused(self, service):
        """The exit status of a service that ends at its start, and its log."""
        status = service.process.wait(timeout=60)
        return status, service.stop()

    def test_it_refuses_to_start_where_its_key_or_socket_would_not_be_its_own(self):
        readable_key = self.own_file("readable.key", KEY, 0o640)
        shared = tempfile.mkdtemp(prefix="varnel-shared-")
        self.addCleanup(shutil.rmtree, shared, ignore_errors=True)
        os.chmod(shared, 0o1777)
        cases = [
            ("as root", {"user": ROOT}, [], 2, "never as root"),
            ("a key that others may read", {}, ["--key-file", readable_key], 2,
             "others may read it (mode 0640); a service's key is for its own user alone"),
            ("an unknown user", {}, ["--allow-user", "varnel-nobody-%d" % os.getpid()], 2,
             "--allow-user: there is no user 'varnel-nobody-%d'" % os.getpid()),
            ("its own user", {}, ["--allow-user", self.service_user.name], 2,
             "is the service's own user, who can read its key"),
            ("a socket in a folder that others may write in",
             {"socket_path": os.path.join(shared, "key.sock")}, [], 1,
             "is in a folder that others may write in, where someone else could put a socket"),
            ("something else at the socket's name",
             {"socket_path": self.key_file}, [], 1, "something other than a socket is there"),
        ]
        for name, options, extra, status, message in cases:
            with self.subTest(name):
                got_status, log = self.refused(self.start(*extra, **options))
                self.assertEqual(got_status, status, log)
                self.assertIn(message, log)

    def test_it_replaces_a_socket_left_behind_and_no_one_else_s(self):
        first = self.start()
        first.wait_until_listening()
        second = self.start()
        status, log = self.refused(second)
        self.assertEqual(status, 1)
        self.assertIn("another key service listens at", log)
        # Killed, it leaves its socket, which the next start replaces; a signal that ends it
        # takes the socket with it.
        first.stop(signal.SIGKILL)
        self.assertTrue(os.path.exists(self.socket_path))
        third = self.start()
        third.wait_until_listening()
        third.stop()
        self.assertFalse(os.path.exists(self.socket_path))

    def systemd_socket(self, kind=socket.SOCK_SEQPACKET, path=None):
        """A listening socket as systemd makes one for the unit: SocketUser= the service's."""
        path = path or self.socket_path
        if os.path.exists(path):
            os.remove(path)
        listening = socket.socket(socket.AF_UNIX, kind)
        listening.bind(path)
        os.chown(path, self.service_user.uid, self.service_user.gid)
        os.chmod(path, 0o600)
        listening.listen()
        self.addCleanup(listening.close)
        self.addCleanup(lambda: os.path.exists(path) and os.remove(path))
        return listening

    def test_it_takes_the_socket_that_systemd_passes_after_checking_it(self):
        listening = self.systemd_socket()
        service = self.start(env={"LISTEN_FDS": "1"}, pass_socket=listening)
        service.wait_until_listening()
        program = encrypt(KEY, PROGRAM, os.path.join(self.programs, "activated.enc"))
        fd = os.open(program, os.O_RDONLY)
        self.addCleanup(os.close, fd)
        self.assertTrue(self.served(fd))
        with self.assertRaises(PermissionError):
            self.connect(as_user=self.other)
        service.stop()
        # systemd's socket stays systemd's.
        self.assertTrue(stat.S_ISSOCK(os.stat(self.socket_path).st_mode))

        other_path = os.path.join(self.run_folder, "other.sock")
        cases = [
            ("two sockets", socket.SOCK_SEQPACKET, None, "2",
             "systemd passed '2' sockets; the service takes one"),
            ("a stream socket", socket.SOCK_STREAM, None, "1",
             "systemd passed what is not a listening Unix socket of type SOCK_SEQPACKET"),
            ("a socket at another name", socket.SOCK_SEQPACKET, other_path, "1",
             "systemd passed the socket '%s', not --socket's '%s'" % (other_path,
                                                                    self.socket_path)),
        ]
        for name, kind, path, count, message in cases:
            with self.subTest(name):
                passed = self.systemd_socket(kind, path)
                status, log = self.refused(
                    self.start(env={"LISTEN_FDS": count}, pass_socket=passed))
                self.assertEqual(status, 1, log)
                self.assertIn(message, log)


def main():
    if os.geteuid() != 0:
        print("key service tests skipped: they make and remove their own users, so they run "
              "as root")
        return 77
    if shutil.which("useradd") is None:
        print("key service tests skipped: useradd is not installed")
        return 77
    result = unittest.main(exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
