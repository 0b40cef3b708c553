"""The service emulation speaks the service's dialect and its switches work.

Run with Debian's interpreter: /usr/bin/python3 -m unittest test_emulator
(ctest does). One emulator serves the whole module; every test starts from
cleared switches and records. All traffic stays on 127.0.0.1.
"""

import calendar
import contextlib
import ftplib
import gzip
import hashlib
import io
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
import zlib

SOURCE_DIR = os.environ.get("DRAVEL_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
EMULATOR = os.path.join(SOURCE_DIR, "tools", "selvo_emulator.py")
TIMEOUT = 10

QUOTA_LINE = re.compile(r"^   Uploaded bytes: (\d+)\.00/(\d+)\.00$")
TIME_LINE = re.compile(r"^ Current Time: (\d\d)/(\d\d)/(\d{4}) - (\d\d):(\d\d):(\d\d)$")


def wait_for(predicate, seconds=TIMEOUT, step=0.05):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def process_gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1].startswith("Z")
    except FileNotFoundError:
        return True


def remove_tree(folder):
    """Removes a folder even where a read-only share made parts unwritable."""
    for base, dirs, _files in os.walk(folder):
        for d in dirs:
            os.chmod(os.path.join(base, d), 0o755)
    shutil.rmtree(folder, ignore_errors=True)


class Emulator:
    def __init__(self, accounts, shares_of=(), env=None):
        self.folder = tempfile.mkdtemp(prefix="selvo-emu-test-")
        self.root = os.path.join(self.folder, "root")
        state_file = os.path.join(self.folder, "state.json")
        cmd = ["/usr/bin/python3", EMULATOR, "--root", self.root, "--state-file", state_file]
        for account in accounts:
            cmd += ["--account", account]
        for user in shares_of:
            cmd += ["--shares-of", user]
        self.process = subprocess.Popen(cmd, env=env)
        if not wait_for(lambda: os.path.exists(state_file) or self.process.poll() is not None, 20):
            self.stop()
            raise RuntimeError("emulator did not start")
        if self.process.poll() is not None:
            raise RuntimeError("emulator exited with %s" % self.process.returncode)
        with open(state_file) as f:
            self.state = json.load(f)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        remove_tree(self.folder)
        return self.process.returncode

    def home(self, user):
        return os.path.join(self.root, user)

    def http(self, path, body=None, method=None, headers=None):
        """(status, body bytes) of a request to the web port."""
        url = "http://127.0.0.1:%d%s" % (self.state["http_port"], path)
        request = urllib.request.Request(url, data=body, method=method, headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=TIMEOUT) as reply:
                return reply.status, reply.read()
        except urllib.error.HTTPError as err:
            return err.code, err.read()

    def control(self, path, value=None):
        body = None if value is None else json.dumps(value).encode()
        status, data = self.http("/_emu/" + path, body, "POST" if body is not None else "GET")
        if status != 200:
            raise AssertionError("control %s: %d %s" % (path, status, data))
        return json.loads(data)

    def faults(self, **switches):
        return self.control("faults", switches)

    @contextlib.contextmanager
    def ftp(self, user="alice", password="secret", tls=False, host="127.0.0.1", cls=None):
        if tls:
            context = ssl.create_default_context(cafile=self.state["ca_file"])
            f = (cls or ReusingFTP)(context=context, timeout=TIMEOUT)
        else:
            f = ftplib.FTP(timeout=TIMEOUT)
        try:
            f.connect(host, self.state["ftp_port"])
            if tls:
                f.auth()
            f.login(user, password)
            if tls:
                f.prot_p()
            yield f
        finally:
            f.close()


EMU = None


def setUpModule():
    global EMU
    # A zone far from UTC: every time the service states must still be UTC.
    env = dict(os.environ, TZ="Asia/Tokyo")
    EMU = Emulator(["alice:secret:%d" % (100 << 20), "bob:pw:4096"], shares_of=["alice"], env=env)


def tearDownModule():
    EMU.stop()


class ReusingFTP(ftplib.FTP_TLS):
    """FTP over TLS as curl and stock clients do it: every data connection
    offers the newest session, the control connection's at first, then the
    one the last data connection received (each can be resumed once)."""
    reused = []

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        newest = getattr(self, "newest", None) or self.sock.session
        conn = self.context.wrap_socket(conn, server_hostname=self.host, session=newest)
        ReusingFTP.reused.append(conn.session_reused)
        for name in ("unwrap", "close"):
            def keeping(original=getattr(conn, name), conn=conn):
                if conn.session is not None:
                    self.newest = conn.session
                return original()
            setattr(conn, name, keeping)
        return conn, size


def read_all(conn):
    data = b""
    with conn:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                return data
            data += chunk


def retr(f, cmd, rest=None):
    return read_all(f.transfercmd(cmd, rest))


def stor(f, cmd, data, rest=None):
    with f.transfercmd(cmd, rest) as conn:
        conn.sendall(data)
        if isinstance(conn, ssl.SSLSocket):
            conn.unwrap()


def sample(size):
    return bytes((i * 7 + i // 251) % 256 for i in range(size))


class EmulatorTest(unittest.TestCase):
    def setUp(self):
        EMU.control("reset", {})
        for user in ("alice", "bob"):
            home = EMU.home(user)
            for name in os.listdir(home):
                if name != "Partages":
                    path = os.path.join(home, name)
                    shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


class DialectTest(EmulatorTest):
    def test_file_and_folder_commands(self):
        with EMU.ftp() as f:
            f.voidcmd("TYPE I")
            self.assertIn("MODE Z", f.sendcmd("FEAT"))
            for feature in ("XCRC", "MFMT", "EPSV", "AUTH TLS", "REST STREAM"):
                self.assertIn(feature, f.sendcmd("FEAT"))
            self.assertTrue(f.sendcmd("OPTS UTF8 ON").startswith("200"))
            f.mkd("dir one")
            f.cwd("dir one")
            self.assertEqual(f.pwd(), "/dir one")
            f.storbinary("STOR file.bin", io.BytesIO(b"0123456789"))
            f.storbinary("APPE file.bin", io.BytesIO(b"abc"))
            stor(f, "STOR .hidden", b"h")
            f.voidresp()
            self.assertEqual(f.sendcmd("SIZE file.bin"), "213 13")
            f.voidcmd("TYPE A")
            self.assertEqual(f.sendcmd("SIZE file.bin"), "213 13")  # size whatever the type
            f.voidcmd("TYPE I")
            self.assertEqual(retr(f, "RETR file.bin", rest=10), b"abc")
            f.voidresp()
            f.rename("file.bin", "renamed.bin")
            self.assertEqual(sorted(f.nlst()), [".hidden", "renamed.bin"])
            listing = []
            f.retrlines("LIST -a", listing.append)
            self.assertTrue(any(l.endswith(" .hidden") for l in listing), listing)
            facts = dict(f.mlsd())
            self.assertEqual(facts["renamed.bin"]["size"], "13")
            f.delete("renamed.bin")
            f.delete(".hidden")
            f.sendcmd("CDUP")
            f.rmd("dir one")
            self.assertEqual(f.nlst(), ["Partages"])
            self.assertTrue(f.sendcmd("NOOP").startswith("200"))

    def test_final_reply_waits_for_the_client_to_close_the_data_connection(self):
        with open(os.path.join(EMU.home("alice"), "data.bin"), "wb") as out:
            out.write(sample(70000))
        for tls in (False, True):
            for command in ("RETR data.bin", "LIST", "MLSD"):
                with self.subTest(tls=tls, command=command), EMU.ftp(tls=tls) as f:
                    f.voidcmd("TYPE I")
                    conn = f.transfercmd(command)
                    while conn.recv(65536):
                        pass
                    # Every byte is here and the server has ended its side;
                    # its reply comes only once the client closes.
                    readable, _, _ = select.select([f.sock], [], [], 0.5)
                    self.assertEqual(readable, [])
                    conn.close()
                    self.assertTrue(f.voidresp().startswith("226"))

    def test_every_kind_of_data_connection(self):
        content = sample(70000)
        with open(os.path.join(EMU.home("alice"), "data.bin"), "wb") as out:
            out.write(content)

        def passive(f, extended):
            if extended:
                port = int(re.search(r"\(\|\|\|(\d+)\|\)", f.sendcmd("EPSV")).group(1))
            else:
                port = ftplib.parse227(f.sendcmd("PASV"))[1]
            conn = socket.create_connection(("127.0.0.1", port), TIMEOUT)
            f.sendcmd("RETR data.bin")
            return conn

        def active(f, extended):
            listener = socket.create_server(("127.0.0.1", 0))
            listener.settimeout(TIMEOUT)
            port = listener.getsockname()[1]
            if extended:
                f.sendcmd("EPRT |1|127.0.0.1|%d|" % port)
            else:
                f.sendcmd("PORT 127,0,0,1,%d,%d" % (port >> 8, port & 255))
            f.sendcmd("RETR data.bin")
            with listener:
                conn, _ = listener.accept()
            return conn

        for name, open_data in (("PASV", lambda f: passive(f, False)),
                                ("EPSV", lambda f: passive(f, True)),
                                ("PORT", lambda f: active(f, False)),
                                ("EPRT", lambda f: active(f, True))):
            with self.subTest(name), EMU.ftp() as f:
                f.voidcmd("TYPE I")
                conn = open_data(f)
                conn.settimeout(TIMEOUT)
                self.assertEqual(read_all(conn), content)
                self.assertTrue(f.voidresp().startswith("226"))

    def quota_reply(self, user="alice", password="secret"):
        with EMU.ftp(user, password) as f:
            reply = f.sendcmd("site QUOTA")
        quota = [QUOTA_LINE.match(l) for l in reply.split("\n") if l.startswith("   Uploaded bytes:")]
        clock = [TIME_LINE.match(l) for l in reply.split("\n") if l.startswith(" Current Time:")]
        self.assertEqual(len(quota), 1, reply)
        self.assertEqual(len(clock), 1, reply)
        self.assertIsNotNone(quota[0], reply)
        self.assertIsNotNone(clock[0], reply)
        d, mo, y, h, mi, s = (int(v) for v in clock[0].groups())
        when = calendar.timegm((y, mo, d, h, mi, s))
        return int(quota[0].group(1)), int(quota[0].group(2)), when

    def test_quota_reply_states_usage_and_utc_time(self):
        with open(os.path.join(EMU.home("alice"), "a.bin"), "wb") as out:
            out.write(b"x" * 1234)
        used, quota, when = self.quota_reply()
        self.assertEqual((used, quota), (1234 + len("Dossier partag\u00e9 en lecture seule.\n".encode()),
                                         100 << 20))
        self.assertLess(abs(when - time.time()), 5)

        EMU.faults(clock_skew_seconds=3600, quota_bytes={"alice": 5000})
        used, quota, when = self.quota_reply()
        self.assertEqual(quota, 5000)
        self.assertLess(abs(when - time.time() - 3600), 5)

        EMU.faults(quota_full=True)
        used, quota, _ = self.quota_reply()
        self.assertEqual(used, quota)

        # As ProFTPD's mod_quotatab: the usage, and no clock line.
        EMU.faults(quota_without_clock=True)
        with EMU.ftp() as f:
            reply = f.sendcmd("SITE QUOTA")
        self.assertIn("   Uploaded bytes:", reply)
        self.assertNotIn("Current Time", reply)

    def test_used_bytes_follow_every_change(self):
        # The usage is kept per folder between uploads; after each change,
        # by the server or from outside, it must equal the files' sizes.
        home = EMU.home("alice")

        def on_disk():
            return sum(os.path.getsize(os.path.join(d, n)) for d, _s, names in os.walk(home) for n in names)

        def outside(action):
            def run(_f):
                action()
            return run

        def write(name, size):
            with open(os.path.join(home, name), "wb") as out:
                out.write(b"o" * size)

        steps = [
            ("STOR new", lambda f: f.storbinary("STOR a.bin", io.BytesIO(b"a" * 3000))),
            ("STOR over in place", lambda f: f.storbinary("STOR a.bin", io.BytesIO(b"a" * 100))),
            ("APPE", lambda f: f.storbinary("APPE a.bin", io.BytesIO(b"a" * 700))),
            ("MKD and STOR below", lambda f: (f.mkd("sub"), f.storbinary("STOR sub/b.bin", io.BytesIO(b"b" * 5000)))),
            ("RNTO over a file", lambda f: f.rename("sub/b.bin", "a.bin")),
            ("copy", lambda f: (f.sendcmd('CPFR "a.bin"'), f.sendcmd('SITE CPTO "sub/c.bin"'))),
            ("outside: new file", outside(lambda: write("d.bin", 2222))),
            ("outside: rename over", outside(lambda: (write("e.bin", 10), os.replace(os.path.join(home, "e.bin"),
                                                                                     os.path.join(home, "a.bin"))))),
            ("DELE", lambda f: f.delete("d.bin")),
            ("recursive RMDIR", lambda f: f.sendcmd('RMDIR "sub"')),
        ]
        with EMU.ftp() as f:
            f.voidcmd("TYPE I")
            for name, step in steps:
                with self.subTest(name):
                    step(f)
                    self.assertEqual(self.quota_reply()[0], on_disk())

    def test_server_side_copy(self):
        with open(os.path.join(EMU.home("alice"), "source file.txt"), "wb") as out:
            out.write(b"copied bytes")
        with EMU.ftp() as f:
            f.mkd("sub")
            self.assertTrue(f.sendcmd('CPFR "source file.txt"').startswith("350"))
            self.assertEqual(f.sendcmd('SITE CPTO "/sub/target file.txt"'), "250 Copy successful")
            for commands, code in (
                    (['SITE CPTO "x.txt"'], "503"),                      # no source named
                    (['CPFR "missing.txt"'], "550"),
                    (['CPFR "/../../etc/passwd"'], "550"),               # stays in the home
                    (['CPFR "source file.txt"', 'SITE CPTO "sub"'], "550")):  # a folder
                with self.subTest(commands):
                    with self.assertRaises(ftplib.error_perm) as caught:
                        for command in commands:
                            f.sendcmd(command)
                    self.assertTrue(str(caught.exception).startswith(code), caught.exception)
        with open(os.path.join(EMU.home("alice"), "sub", "target file.txt"), "rb") as copy:
            self.assertEqual(copy.read(), b"copied bytes")

    def test_no_copy_commands_switch(self):
        with open(os.path.join(EMU.home("alice"), "source.txt"), "wb") as out:
            out.write(b"not copied")
        EMU.faults(no_copy_commands=True)
        with EMU.ftp() as f:
            for command in ('CPFR "source.txt"', "SITE CPFR source.txt", 'SITE CPTO "target.txt"'):
                with self.subTest(command):
                    with self.assertRaises(ftplib.error_perm) as caught:
                        f.sendcmd(command)
                    self.assertTrue(str(caught.exception).startswith("500"), caught.exception)
        self.assertFalse(os.path.exists(os.path.join(EMU.home("alice"), "target.txt")))

    def test_recursive_rmdir(self):
        home = EMU.home("alice")
        os.makedirs(os.path.join(home, "tree", "a", "b"))
        for name in ("tree/f", "tree/a/g", "tree/a/b/h"):
            with open(os.path.join(home, name), "w") as out:
                out.write(name)
        with EMU.ftp() as f:
            self.assertTrue(f.sendcmd('RMDIR "tree"').startswith("250"))
            self.assertFalse(os.path.exists(os.path.join(home, "tree")))
            for path in ("tree", "/", "../.."):
                with self.subTest(path), self.assertRaises(ftplib.error_perm):
                    f.sendcmd('RMDIR "%s"' % path)
        self.assertTrue(os.path.isdir(home))

    def test_shares_state_their_rights_and_guard_read_only_ones(self):
        with EMU.ftp() as f:
            for folder, rights in (("/Partages/Lecture seule", "1"), ("/Partages/Modifiable", "2"),
                                   ("/", None), ("/Partages", None)):
                with self.subTest(folder):
                    f.cwd(folder)
                    reply = f.sendcmd("CWD .")
                    if rights is None:
                        self.assertNotIn("- Rights : '", reply)
                    else:
                        self.assertIn("\n- Rights : '%s'\n" % rights, reply)
            f.cwd("/")
            f.storbinary("STOR /Partages/Modifiable/new.txt", io.BytesIO(b"ok"))
            f.mkd("/Partages/Modifiable/sub")
            refused = ("MKD /Partages/Lecture seule/x", "DELE /Partages/Lecture seule/Bienvenue.txt",
                       "RNFR /Partages/Lecture seule/Bienvenue.txt", "MKD /Partages/New share",
                       'RMDIR "/Partages/Modifiable"', 'SITE CPTO "/Partages/Lecture seule/c"')
            f.sendcmd('CPFR "/Partages/Modifiable/new.txt"')  # reading is allowed
            for command in refused:
                with self.subTest(command), self.assertRaises(ftplib.error_perm) as caught:
                    f.sendcmd(command)
                self.assertTrue(str(caught.exception).startswith("550"), caught.exception)
            with self.assertRaises(ftplib.error_perm):
                f.storbinary("STOR /Partages/Lecture seule/x.txt", io.BytesIO(b"no"))
        self.assertEqual(os.listdir(os.path.join(EMU.home("alice"), "Partages", "Lecture seule")),
                         ["Bienvenue.txt"])

    def test_uploads_beyond_the_quota_fail_with_552(self):
        home = EMU.home("bob")
        with EMU.ftp("bob", "pw") as f:
            f.voidcmd("TYPE I")
            f.storbinary("STOR first.bin", io.BytesIO(b"1" * 3000))
            for command, data in (("STOR second.bin", b"2" * 2000), ("APPE first.bin", b"3" * 1500)):
                with self.subTest(command):
                    with self.assertRaises(ftplib.error_perm) as caught:
                        f.storbinary(command, io.BytesIO(data))
                    self.assertTrue(str(caught.exception).startswith("552"), caught.exception)
            f.sendcmd('CPFR "first.bin"')
            with self.assertRaises(ftplib.error_perm) as caught:
                f.sendcmd('SITE CPTO "copy.bin"')
            self.assertTrue(str(caught.exception).startswith("552"))
            # Replacing a file counts only the difference.
            f.storbinary("STOR first.bin", io.BytesIO(b"4" * 4000))
            EMU.faults(quota_full=True)
            with self.assertRaises(ftplib.error_perm) as caught:
                f.storbinary("STOR tiny.bin", io.BytesIO(b"5"))
            self.assertTrue(str(caught.exception).startswith("552"))
        self.assertEqual(sorted(os.listdir(home)), ["Partages", "first.bin"])
        self.assertEqual(os.path.getsize(os.path.join(home, "first.bin")), 4000)

    def test_mode_z_round_trip(self):
        content = (b"Selvo compressed transfer " * 8000) + sample(3000)
        for tls in (False, True):
            with self.subTest(tls=tls), EMU.ftp(tls=tls) as f:
                f.voidcmd("TYPE I")
                self.assertTrue(f.sendcmd("MODE Z").startswith("200"))
                stor(f, "STOR z.bin", zlib.compress(content))
                self.assertTrue(f.voidresp().startswith("226"))
                self.assertEqual(zlib.decompress(retr(f, "RETR z.bin")), content)
                f.voidresp()
                self.assertIn(b"z.bin", zlib.decompress(retr(f, "LIST")))
                f.voidresp()
                # A compressed upload cut short is not a complete transfer.
                packed = zlib.compress(content)
                stor(f, "STOR cut.bin", packed[:len(packed) // 2])
                self.assertRaises(ftplib.error_temp, f.voidresp)
                f.voidcmd("MODE S")
                self.assertEqual(retr(f, "RETR z.bin"), content)
                f.voidresp()

    def test_xcrc(self):
        home = EMU.home("alice")
        for name, content in (("plain.bin", sample(100000)), ("with space.txt", b"abc"),
                              ("empty", b"")):
            with open(os.path.join(home, name), "wb") as out:
                out.write(content)
        with EMU.ftp() as f:
            for argument, content in (("plain.bin", sample(100000)), ('"with space.txt"', b"abc"),
                                      ('"/empty"', b"")):
                with self.subTest(argument):
                    self.assertEqual(f.sendcmd("XCRC " + argument),
                                     "250-Computing CRC-32 digest\n250 %08X" % zlib.crc32(content))
            with self.assertRaises(ftplib.error_perm) as caught:
                f.sendcmd('XCRC "missing"')
            self.assertTrue(str(caught.exception).startswith("550"))

    def test_times_are_utc(self):
        with EMU.ftp() as f:
            f.storbinary("STOR dated.txt", io.BytesIO(b"d"))
            self.assertTrue(f.sendcmd("MFMT 20091231235959 dated.txt").startswith("213"))
            self.assertEqual(f.sendcmd("MDTM dated.txt"), "213 20091231235959")
            self.assertEqual(os.stat(os.path.join(EMU.home("alice"), "dated.txt")).st_mtime,
                             calendar.timegm((2009, 12, 31, 23, 59, 59)))
            self.assertEqual(dict(f.mlsd())["dated.txt"]["modify"], "20091231235959")
            listing = []
            f.retrlines("LIST", listing.append)
            self.assertTrue(any("Dec 31  2009 dated.txt" in l for l in listing), listing)
            f.sendcmd("MDTM 20100102030405 dated.txt")  # the setting form
            self.assertEqual(f.sendcmd("MDTM dated.txt"), "213 20100102030405")

    def test_paths_stay_inside_the_home(self):
        with EMU.ftp() as f:
            f.cwd("../../..")
            self.assertEqual(f.pwd(), "/")
            f.storbinary("STOR ../../escape.txt", io.BytesIO(b"e"))
        self.assertTrue(os.path.exists(os.path.join(EMU.home("alice"), "escape.txt")))


class FaultTest(EmulatorTest):
    def expect_reply(self, f, command, code):
        with self.assertRaises(ftplib.Error) as caught:
            f.sendcmd(command)
        self.assertTrue(str(caught.exception).startswith(code), caught.exception)

    def test_login_refusal_and_injected_replies(self):
        with self.assertRaises(ftplib.error_perm) as caught:
            with EMU.ftp(password="wrong"):
                pass
        self.assertEqual(str(caught.exception), "530 Login incorrect.")
        EMU.faults(refuse_login=True)
        with self.assertRaises(ftplib.error_perm):
            with EMU.ftp():
                pass
        EMU.faults(refuse_login=None, error_reply=[
            {"command": "STOR", "reply": "451 Disk error", "times": 1},
            {"command": "SITE CPTO", "reply": "250 Copy failed"},
            {"command": "MKD", "reply": "550 Refused here", "match": "blocked"}])
        with EMU.ftp() as f:
            with self.assertRaises(ftplib.error_temp) as caught:
                f.storbinary("STOR a.txt", io.BytesIO(b"a"))
            self.assertEqual(str(caught.exception), "451 Disk error")
            f.storbinary("STOR a.txt", io.BytesIO(b"a"))  # "times" used up
            f.sendcmd('CPFR "a.txt"')
            self.assertEqual(f.sendcmd('SITE CPTO "b.txt"'), "250 Copy failed")
            self.expect_reply(f, "MKD blocked", "550 Refused here")
            f.mkd("free")
        with self.assertRaises(AssertionError):  # unknown switches are refused
            EMU.faults(no_such_switch=1)

    def test_names_rewritten_and_listings_sent_late(self):
        EMU.faults(rewrite_names=True)
        with EMU.ftp() as f:
            f.storbinary("STOR a ", io.BytesIO(b"a"))
            f.mkd("d\t")
            f.storbinary("STOR b", io.BytesIO(b"b"))
            f.sendcmd("RNFR b")
            f.sendcmd("RNTO c \t")
            f.mkd("inner space")
            self.assertEqual(sorted(set(f.nlst()) - {"Partages"}), ["a_", "c__", "d_", "inner space"])
        EMU.faults(rewrite_names=None, listing_delay_seconds=1.5)
        with EMU.ftp() as f:
            f.sendcmd("TYPE I")
            def store_late():
                with EMU.ftp() as other:
                    other.storbinary("STOR late", io.BytesIO(b"l"))
            # Made while the listing is on its way: not in it.
            late = threading.Timer(0.3, store_late)
            asked = time.monotonic()
            late.start()
            conn = f.transfercmd("NLST")
            late.join()
            data = read_all(conn)
            f.voidresp()
            self.assertGreaterEqual(time.monotonic() - asked, 1.4)
            self.assertIn(b"a_", data)
            self.assertNotIn(b"late", data)
        EMU.faults(listing_delay_seconds=None)

    def test_dropped_control_connection(self):
        with EMU.ftp() as f:
            EMU.faults(drop_control_after_bytes=5)
            with self.assertRaises((EOFError, OSError, ftplib.Error)):
                f.sendcmd("NOOP")
                f.sendcmd("NOOP")
        self.assertEqual(EMU.control("faults"), {})  # fired once
        with EMU.ftp() as f:
            self.assertTrue(f.sendcmd("NOOP").startswith("200"))

    def test_dropped_data_connections_resume(self):
        content = sample(300000)
        with open(os.path.join(EMU.home("alice"), "big.bin"), "wb") as out:
            out.write(content)
        with EMU.ftp() as f:
            f.voidcmd("TYPE I")
            EMU.faults(drop_data_after_bytes=100000)
            first = retr(f, "RETR big.bin")
            self.assertRaises(ftplib.error_temp, f.voidresp)
            self.assertLessEqual(len(first), 100000)
            rest = retr(f, "RETR big.bin", rest=len(first))
            f.voidresp()
            self.assertEqual(first + rest, content)

            EMU.faults(drop_data_after_bytes=120000)
            try:
                stor(f, "STOR up.bin", content)
            except OSError:
                pass  # the server may have gone before all was sent
            self.assertRaises(ftplib.error_temp, f.voidresp)
            kept = int(f.sendcmd("SIZE up.bin")[4:])
            self.assertLessEqual(kept, 120000)
            stor(f, "STOR up.bin", content[kept:], rest=kept)
            f.voidresp()
        with open(os.path.join(EMU.home("alice"), "up.bin"), "rb") as up:
            self.assertEqual(up.read(), content)

    def test_rate_limited_transfers_stay_intact(self):
        content = sample(150000)
        EMU.faults(data_rate_limit=600000)
        with EMU.ftp() as f:
            f.voidcmd("TYPE I")
            stor(f, "STOR slow.bin", content)
            f.voidresp()
            self.assertEqual(retr(f, "RETR slow.bin"), content)
            f.voidresp()


class TlsTest(EmulatorTest):
    def test_tls_with_the_generated_certificate_and_session_reuse(self):
        ReusingFTP.reused = []
        for host in ("localhost", "127.0.0.1"):
            with self.subTest(host), EMU.ftp(tls=True, host=host) as f:
                f.voidcmd("TYPE I")
                for _ in range(3):
                    f.storbinary("STOR secret.bin", io.BytesIO(sample(50000)))
                    self.assertEqual(retr(f, "RETR secret.bin"), sample(50000))
                    f.voidresp()
                    self.assertEqual(f.nlst(), ["Partages", "secret.bin"])
        self.assertTrue(ReusingFTP.reused and all(ReusingFTP.reused), ReusingFTP.reused)

    def test_data_connections_that_do_not_resume_are_refused(self):
        # ftplib's own FTP_TLS starts a new session on every data connection.
        reply = ""
        with EMU.ftp(tls=True, cls=ftplib.FTP_TLS) as f:
            try:
                f.retrlines("LIST")
            except ftplib.error_temp as err:
                reply = str(err)
            except (ssl.SSLError, OSError):
                try:
                    f.voidresp()
                except ftplib.error_temp as err:
                    reply = str(err)
        self.assertTrue(reply.startswith("425"), reply)

    def test_untrusted_without_the_ca_file(self):
        f = ftplib.FTP_TLS(context=ssl.create_default_context(), timeout=TIMEOUT)
        f.connect("localhost", EMU.state["ftp_port"])
        with self.assertRaises(ssl.SSLError):
            f.auth()
        f.close()


class WebTest(EmulatorTest):
    def test_pages_answer_and_are_recorded(self):
        status, body = EMU.http("/version.php?seccode=ABCDEFG&win64=oui")
        self.assertEqual(status, 200)
        self.assertEqual(len(body.decode().splitlines()), 2)
        EMU.faults(version_reply="9.9.9.9\r\nhttp://127.0.0.1/setup\r\n",
                   http_status={"/dravelreport.php": 500})
        self.assertEqual(EMU.http("/version.php?seccode=X")[1], b"9.9.9.9\r\nhttp://127.0.0.1/setup\r\n")
        self.assertEqual(EMU.http("/dravelreport.php?version=1.2.3.4&user0=alice")[0], 500)

        auth = hashlib.md5(b"alice0000ABCDsecret").hexdigest()
        suffix = "&login=alice&session=0000ABCD&auth="
        self.assertEqual(EMU.http("/MigrateBackupRequest.php?station=PC" + suffix + auth),
                         (200, b"OK"))
        self.assertEqual(EMU.http("/embed.php?page=album" + suffix + "0" * 32)[0], 403)

        report = "Statut:       la sauvegarde a r\u00e9ussi"
        boundary = "----dravel-test"
        parts = [
            ('form-data; name="User"', None, b"alice"),
            ('form-data; name="Report"', None, report.encode()),
            ('form-data; name="Log"; filename="task.log.gz"', "application/x-gzip",
             gzip.compress(b"task log line\r\n")),
        ]
        body = b""
        for disposition, ctype, data in parts:
            body += ("--%s\r\nContent-Disposition: %s\r\n" % (boundary, disposition)).encode()
            if ctype:
                body += ("Content-Type: %s\r\n" % ctype).encode()
            body += b"\r\n" + data + b"\r\n"
        body += ("--%s--\r\n" % boundary).encode()
        self.assertEqual(EMU.http("/DravelZLibBackupReportv2.php", body, "POST",
                                  {"Content-Type": "multipart/form-data; boundary=" + boundary}),
                         (200, b"OK"))

        records = EMU.control("records")
        self.assertEqual([r["path"] for r in records],
                         ["/version.php", "/version.php", "/dravelreport.php",
                          "/MigrateBackupRequest.php", "/embed.php", "/DravelZLibBackupReportv2.php"])
        self.assertEqual(records[0]["query"], {"seccode": ["ABCDEFG"], "win64": ["oui"]})
        self.assertEqual([r.get("login_valid") for r in records[3:5]], [True, False])
        fields = {p["name"]: p for p in records[5]["multipart"]}
        self.assertEqual(fields["User"]["text"], "alice")
        self.assertEqual(fields["Report"]["text"], report)
        self.assertEqual(fields["Log"]["filename"], "task.log.gz")
        self.assertEqual(fields["Log"]["content_type"], "application/x-gzip")
        self.assertEqual(fields["Log"]["gunzipped_text"], "task log line\r\n")

        EMU.control("reset", {})
        self.assertEqual(EMU.control("records"), [])

    def test_ftp_log_masks_passwords(self):
        with EMU.ftp() as f:
            f.sendcmd("NOOP")
        log = EMU.control("ftp_log")
        commands = [entry["command"] for entry in log]
        self.assertEqual(commands[:3], ["USER alice", "PASS ******", "NOOP"])
        self.assertNotIn("secret", json.dumps(log))


class LifecycleTest(unittest.TestCase):
    def test_stops_on_sigterm_and_when_its_parent_dies(self):
        own = Emulator(["carol:pw:1000"])
        self.assertEqual(own.stop(), 0)

        folder = tempfile.mkdtemp(prefix="selvo-emu-orphan-")
        try:
            state_file = os.path.join(folder, "state.json")
            script = ('"$0" "$1" --root "$2" --state-file "$3" & '
                      'i=0; while [ ! -f "$3" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done')
            subprocess.run(["/bin/sh", "-c", script, "/usr/bin/python3", EMULATOR,
                            os.path.join(folder, "root"), state_file], timeout=30, check=True)
            with open(state_file) as f:
                pid = json.load(f)["pid"]
            self.assertTrue(wait_for(lambda: process_gone(pid)), "emulator outlived its parent")
        finally:
            remove_tree(folder)


if __name__ == "__main__":
    unittest.main()
