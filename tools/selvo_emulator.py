#!/usr/bin/python3
"""Local emulation of the Selvo service for tests and the demo.

One process serves, on 127.0.0.1 and on ports chosen by the system:
  - the FTP server with the service's dialect: "site QUOTA", CPFR + "SITE CPTO",
    recursive RMDIR, XCRC, MODE Z, the rights line of the "Partages" folder,
    quota accounting, explicit TLS on the same port;
  - the web pages the programs call, each request recorded;
  - a control interface for tests (/_emu/...) that switches faults on and off.

Run with Debian's interpreter (it needs python3-pyftpdlib and python3-openssl):

    /usr/bin/python3 tools/selvo_emulator.py --root DIR --state-file FILE \
        [--account USER:PASSWORD:QUOTA_BYTES]... [--account-file FILE]... [--shares-of USER]...

doc/emulator.md describes the state file and the switches.
"""

import argparse
import base64
import datetime
import email.message
import gzip
import hashlib
import http.server
import ipaddress
import json
import logging
import os
import shutil
import signal
import socket
import stat
import sys
import threading
import time
import urllib.parse
import zlib

from OpenSSL import SSL
from OpenSSL._util import lib as _lib
from pyftpdlib.authorizers import AuthenticationFailed, DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS, FilesystemError
from pyftpdlib.handlers import DTPHandler, TLS_DTPHandler, TLS_FTPHandler, _strerror
from pyftpdlib.ioloop import RetryError
from pyftpdlib.servers import FTPServer

logger = logging.getLogger("selvo_emulator")

SHARES_FOLDER = "Partages"
# Permissions that change something; refused in read-only shares.
WRITE_PERMS = set("adfmwMT")
FULL_PERMS = "elradfmwMT"


# --------------------------------------------------------------------------
# Shared state: accounts, fault switches, records. The FTP loop runs on the
# main thread and the web server on threads of its own; everything here is
# guarded by one lock.
# --------------------------------------------------------------------------

class SwitchError(ValueError):
    pass


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


# name -> checker of its value; None as a value always removes the switch.
SWITCHES = {
    "refuse_login": lambda v: isinstance(v, bool),
    "drop_control_after_bytes": lambda v: _is_int(v) and v >= 0,
    "drop_data_after_bytes": lambda v: _is_int(v) and v >= 0,
    "data_rate_limit": lambda v: _is_int(v) and v >= 0,
    "error_reply": lambda v: isinstance(v, (dict, list)),
    "clock_skew_seconds": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "quota_full": lambda v: isinstance(v, bool),
    "no_copy_commands": lambda v: isinstance(v, bool),
    "quota_without_clock": lambda v: isinstance(v, bool),
    "quota_bytes": lambda v: isinstance(v, dict) and all(_is_int(q) and q >= 0 for q in v.values()),
    "version_reply": lambda v: isinstance(v, str),
    "http_status": lambda v: isinstance(v, dict) and all(_is_int(c) for c in v.values()),
    "listing_delay_seconds": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool) and v >= 0,
    "rewrite_names": lambda v: isinstance(v, bool),
}
# Switches whose value is a table merged entry by entry.
MERGED_SWITCHES = ("quota_bytes", "http_status")


def _normalize_error_replies(value):
    items = value if isinstance(value, list) else [value]
    out = []
    for item in items:
        if not isinstance(item, dict) or not isinstance(item.get("command"), str) \
                or not isinstance(item.get("reply"), str):
            raise SwitchError("error_reply needs objects with \"command\" and \"reply\" texts")
        times = item.get("times")
        if times is not None and not (_is_int(times) and times > 0):
            raise SwitchError("error_reply \"times\" must be a positive integer")
        match = item.get("match")
        if match is not None and not isinstance(match, str):
            raise SwitchError("error_reply \"match\" must be a text")
        out.append({"command": " ".join(item["command"].upper().split()), "reply": item["reply"],
                    "times": times, "match": match})
    return out


class ServiceState:
    def __init__(self, root, accounts):
        self.root = root
        self.accounts = accounts  # user -> (password, quota)
        self.http_port = 0
        self._lock = threading.Lock()
        self._faults = {}
        self._records = []
        self._ftp_log = []
        self._sessions = 0
        self._usage = UsageCache()

    # --- accounts

    def home_of(self, user):
        return os.path.join(self.root, user)

    def check_login(self, user, password):
        with self._lock:
            if self._faults.get("refuse_login"):
                return False
        account = self.accounts.get(user)
        return account is not None and account[0] == password

    def quota_of(self, user):
        with self._lock:
            override = self._faults.get("quota_bytes", {}).get(user)
        return override if override is not None else self.accounts[user][1]

    def quota_full(self):
        with self._lock:
            return bool(self._faults.get("quota_full"))

    def used_bytes(self, home):
        return self._usage.used_bytes(home)

    def file_changed(self, path):
        """This server changed the file in place (an upload, a copy, an
        undone upload): its size is looked at again."""
        self._usage.forget(path)

    # --- fault switches

    def fault(self, name, default=None):
        with self._lock:
            return self._faults.get(name, default)

    def faults(self):
        with self._lock:
            return json.loads(json.dumps(self._faults))

    def merge_faults(self, update):
        if not isinstance(update, dict):
            raise SwitchError("the body must be a JSON object")
        for name, value in update.items():
            if name not in SWITCHES:
                raise SwitchError("unknown switch \"%s\"" % name)
            if value is not None and not SWITCHES[name](value):
                raise SwitchError("bad value for \"%s\"" % name)
        with self._lock:
            for name, value in update.items():
                if value is None:
                    self._faults.pop(name, None)
                elif name == "error_reply":
                    self._faults[name] = _normalize_error_replies(value)
                elif name in MERGED_SWITCHES:
                    table = self._faults.setdefault(name, {})
                    for key, entry in value.items():
                        table[key] = entry
                else:
                    self._faults[name] = value

    def budget(self, name):
        """Bytes left before a drop switch fires, or None when it is off."""
        with self._lock:
            return self._faults.get(name)

    def consume(self, name, count):
        """Spends count bytes of a drop switch; True when it fires (it then
        clears itself, so that the next connection works again)."""
        with self._lock:
            left = self._faults.get(name)
            if left is None:
                return False
            left = max(0, left - count)
            if left == 0:
                del self._faults[name]
                return True
            self._faults[name] = left
            return False

    def fire(self, name):
        with self._lock:
            self._faults.pop(name, None)

    def take_error_reply(self, command, arg):
        with self._lock:
            replies = self._faults.get("error_reply")
            if not replies:
                return None
            for item in replies:
                if item["command"] != command:
                    continue
                if item["match"] is not None and item["match"] not in arg:
                    continue
                if item["times"] is not None:
                    item["times"] -= 1
                    if item["times"] == 0:
                        replies.remove(item)
                return item["reply"]
            return None

    # --- records

    def next_session(self):
        with self._lock:
            self._sessions += 1
            return self._sessions

    def log_command(self, session, user, line):
        with self._lock:
            self._ftp_log.append({"session": session, "user": user, "command": line, "time": time.time()})

    def add_record(self, record):
        with self._lock:
            self._records.append(record)

    def records(self):
        with self._lock:
            return list(self._records)

    def ftp_log(self):
        with self._lock:
            return list(self._ftp_log)

    def reset(self):
        with self._lock:
            self._faults = {}
            self._records = []
            self._ftp_log = []
        self._usage.clear()


class UsageCache:
    """The bytes of the regular files below a home, for the quota checks of
    every upload, without a stat of each file of the account each time (tens
    of thousands of files made every upload wait a quarter of a second).

    Each folder keeps its files' sizes with the folder's own identity and
    change time (inode, st_mtime_ns). A folder whose entries changed is read
    again, and only names it did not hold before, or that now name another
    file (a rename over it), are looked at; one that
    changed within RACY_NS of being read is read again every time, since a
    second change in the same clock tick leaves its time as it was. Files this
    server changes in place are forgotten and looked at again (forget). A file
    rewritten in place by someone else (a test writing into a home) is seen at
    the latest when its folder's sizes are all looked at again, every
    FULL_CHECK_S."""

    RACY_NS = 1_000_000_000
    FULL_CHECK_S = 10.0

    def __init__(self):
        self._lock = threading.Lock()
        # path -> [ino, mtime_ns, read_ns, checked_s, {name: (ino, size)}, [subfolders]]
        self._folders = {}

    def clear(self):
        with self._lock:
            self._folders = {}

    def forget(self, path):
        folder, name = os.path.split(os.path.abspath(path))
        with self._lock:
            entry = self._folders.get(folder)
            if entry is not None:
                entry[4].pop(name, None)
                entry[1] = None  # read the folder again

    def used_bytes(self, home):
        with self._lock:
            total = 0
            stack = [os.path.abspath(home)]
            while stack:
                folder = stack.pop()
                entry = self._folder(folder)
                if entry is None:
                    continue
                total += sum(size for _ino, size in entry[4].values())
                stack.extend(entry[5])
            return total

    def _folder(self, folder):
        try:
            st = os.stat(folder, follow_symlinks=False)
        except OSError:
            self._folders.pop(folder, None)
            return None
        if not stat.S_ISDIR(st.st_mode):
            self._folders.pop(folder, None)
            return None
        entry = self._folders.get(folder)
        now_s = time.monotonic()
        if entry is not None and entry[0] != st.st_ino:
            entry = None
        if entry is not None and now_s - entry[3] >= self.FULL_CHECK_S:
            entry = None
        if entry is not None and entry[1] == st.st_mtime_ns and entry[2] - st.st_mtime_ns >= self.RACY_NS:
            return entry
        read_ns = time.time_ns()
        known = entry[4] if entry is not None else {}
        sizes, folders = {}, []
        try:
            with os.scandir(folder) as it:
                for e in it:
                    try:
                        if e.is_dir(follow_symlinks=False):
                            folders.append(e.path)
                        elif e.name in known and known[e.name][0] == e.inode():
                            sizes[e.name] = known[e.name]
                        elif e.is_file(follow_symlinks=False):
                            sizes[e.name] = (e.inode(), e.stat(follow_symlinks=False).st_size)
                    except OSError:
                        continue
        except OSError:
            self._folders.pop(folder, None)
            return None
        checked = entry[3] if entry is not None else now_s
        entry = [st.st_ino, st.st_mtime_ns, read_ns, checked, sizes, folders]
        self._folders[folder] = entry
        return entry


def share_rights(home, path):
    """Rights of the share that holds path: 1 read-only, 2 read-write, 0 when
    path is not inside a share. A share is a folder directly below the
    "Partages" folder of the home; it is read-only when its owner-write
    permission bit is off."""
    rel = os.path.relpath(path, home)
    parts = rel.split(os.sep)
    if len(parts) < 2 or parts[0] != SHARES_FOLDER:
        return 0
    try:
        mode = os.stat(os.path.join(home, SHARES_FOLDER, parts[1])).st_mode
    except OSError:
        return 0
    if not stat.S_ISDIR(mode):
        return 0
    return 2 if mode & stat.S_IWUSR else 1


def may_write(home, path):
    """The "Partages" folder and the share folders themselves are the
    service's; inside a share, the share's rights decide."""
    rel = os.path.relpath(path, home)
    parts = rel.split(os.sep)
    if parts[0] != SHARES_FOLDER:
        return True
    if len(parts) <= 2:
        return False
    return share_rights(home, path) == 2


# --------------------------------------------------------------------------
# FTP
# --------------------------------------------------------------------------

class EmuAuthorizer(DummyAuthorizer):
    def __init__(self, state):
        super().__init__()
        self.state = state
        for user, (password, _quota) in state.accounts.items():
            self.add_user(user, password, state.home_of(user), perm=FULL_PERMS)

    def validate_authentication(self, username, password, handler):
        if not self.state.check_login(username, password):
            raise AuthenticationFailed("Login incorrect.")

    def has_perm(self, username, perm, path=None):
        if not super().has_perm(username, perm, path):
            return False
        if path is None or perm not in WRITE_PERMS:
            return True
        return may_write(self.get_home_dir(username), path)


class QuotaExceeded(Exception):
    pass


class UploadFile:
    """The file object an upload writes into: inflates a MODE Z stream and
    keeps the file within the account's quota. When the quota is exceeded the
    upload is undone (the file goes back to its size before the transfer)."""

    def __init__(self, f, limit, rollback_size, existed, inflate, changed):
        self._f = f
        self._changed = changed
        self._limit = limit
        self._rollback_size = rollback_size
        self._existed = existed
        self._inflater = zlib.decompressobj() if inflate else None
        self._seen_input = False
        self._finished = False
        self.failed = False

    @property
    def name(self):
        return self._f.name

    @property
    def closed(self):
        return self._f.closed

    def seek(self, *args):
        return self._f.seek(*args)

    def tell(self):
        return self._f.tell()

    def write(self, data):
        if self.failed:
            raise QuotaExceeded()
        if self._inflater is not None:
            if data:
                self._seen_input = True
            data = self._inflater.decompress(data)
        self._store(data)
        return len(data)

    def _store(self, data):
        if not data:
            return
        if self._f.tell() + len(data) > self._limit:
            self.failed = True
            raise QuotaExceeded()
        self._f.write(data)

    def finish(self):
        """Ends the stream: "quota", "incomplete" (a compressed stream that
        stopped before its end) or None when all is well."""
        if self.failed:
            return "quota"
        if self._finished:
            return None
        self._finished = True
        if self._inflater is not None and self._seen_input:
            try:
                self._store(self._inflater.flush())
            except QuotaExceeded:
                return "quota"
            if not self._inflater.eof:
                return "incomplete"
        return None

    def close(self):
        if self._f.closed:
            return
        self._f.close()
        if self.failed:
            try:
                if self._existed:
                    os.truncate(self._f.name, self._rollback_size)
                else:
                    os.remove(self._f.name)
            except OSError:
                pass
        self._changed(self._f.name)


class EmuFS(AbstractedFS):
    def open(self, filename, mode):
        if not set(mode) & set("wa+"):
            return super().open(filename, mode)
        channel = self.cmd_channel
        existed = os.path.isfile(filename)
        before = os.path.getsize(filename) if existed else 0
        used = channel.state.used_bytes(self.root)
        limit = channel.state.quota_of(channel.username) - (used - before)
        f = super().open(filename, mode)
        channel.state.file_changed(filename)
        return UploadFile(f, limit, 0 if "w" in mode else before, existed, channel.mode_z,
                          channel.state.file_changed)


class ZlibProducer:
    """Compresses what another producer yields (MODE Z downloads)."""

    def __init__(self, inner):
        self._inner = inner
        self._deflater = zlib.compressobj()
        self._done = False

    def more(self):
        while not self._done:
            data = self._inner.more()
            if not data:
                self._done = True
                return self._deflater.flush()
            out = self._deflater.compress(data)
            if out:
                return out
        return b""


class _BytesProducer:
    def __init__(self, data):
        self._data = data

    def more(self):
        data, self._data = self._data, b""
        return data


def _shutdown_socket(sock):
    try:
        if isinstance(sock, SSL.Connection):
            sock.sock_shutdown(socket.SHUT_RDWR)
        else:
            sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


class EmuDTPHandler(TLS_DTPHandler):
    """Data connection with the drop and rate-limit switches and the MODE Z
    end-of-stream checks."""

    def __init__(self, sock, cmd_channel):
        self._cut_pending = False
        self._rate_start = None
        self._rate_bytes = 0
        self._pause = None
        self._lingering = False
        super().__init__(sock, cmd_channel)

    def handle_ssl_established(self):
        # As stock servers do: a data connection must resume the control
        # connection's TLS session (or one handed out since), else it is
        # refused.
        if not _lib.SSL_session_reused(self.socket._ssl):
            self._error = True
            self._resp = ("425 Unable to build data connection: client did not reuse TLS session",
                          logger.info)
            self.close()

    @property
    def state(self):
        return self.cmd_channel.state

    def readable(self):
        # A client may start the TLS handshake of a passive data connection
        # before it sends the transfer command (curl does). Until a transfer is
        # set up, take part in that handshake rather than taking its bytes for
        # a lost connection.
        if not self.receive and not self._initialized:
            return bool(getattr(self, "_ssl_accepting", False))
        if self._lingering:
            return True
        return super().readable()

    # --- switches

    def _rate(self):
        return self.state.fault("data_rate_limit") or 0

    def _cut(self):
        """Loses the connection the way a broken network does: no TLS
        close, no complete transfer."""
        if self._cut_pending:
            return
        self._cut_pending = True
        _shutdown_socket(self.socket)
        self._error = True
        self._resp = ("426 Connection closed; transfer aborted.", logger.info)
        self.ioloop.call_later(0, self._finish_cut, _errback=self.handle_error)

    def _finish_cut(self):
        if not self._closed:
            self.close()

    def _throttle(self, count):
        rate = self._rate()
        if not rate or count <= 0:
            self._rate_start = None
            return
        now = time.monotonic()
        if self._rate_start is None:
            self._rate_start, self._rate_bytes = now, 0
        self._rate_bytes += count
        ahead = self._rate_bytes / rate - (now - self._rate_start)
        if ahead > 0.001:
            self.del_channel()
            self._pause = self.ioloop.call_later(ahead, self._resume, _errback=self.handle_error)

    def _resume(self):
        self._pause = None
        if not self._closed:
            self.add_channel(events=self.ioloop.READ if self.receive else self.ioloop.WRITE)

    def _chunk_cap(self):
        rate = self._rate()
        return max(512, rate // 8) if rate else None

    def send(self, data):
        if self._cut_pending:
            return 0
        cap = self._chunk_cap()
        if cap is not None:
            data = data[:cap]
        left = self.state.budget("drop_data_after_bytes")
        if left is not None:
            if left == 0:
                self.state.fire("drop_data_after_bytes")
                self._cut()
                return 0
            data = data[:left]
        sent = super().send(data)
        if left is not None and sent and self.state.consume("drop_data_after_bytes", sent):
            self._cut()
        self._throttle(sent)
        return sent

    def recv(self, buffer_size):
        if self._lingering:
            # Waiting for the client's close: a TLS close without close_notify
            # is a close too.
            try:
                return super().recv(buffer_size)
            except (SSL.Error, OSError):
                if not self._closed:
                    DTPHandler.handle_close(self)
                return b""
        if self._cut_pending:
            raise RetryError
        cap = self._chunk_cap()
        if cap is not None:
            buffer_size = min(buffer_size, cap)
        left = self.state.budget("drop_data_after_bytes")
        if left is not None:
            if left == 0:
                self.state.fire("drop_data_after_bytes")
                self._cut()
                raise RetryError
            buffer_size = min(buffer_size, left)
        chunk = super().recv(buffer_size)
        if left is not None and chunk and self.state.consume("drop_data_after_bytes", len(chunk)):
            self._cut()
        self._throttle(len(chunk))
        return chunk

    # --- ends of transfers

    def handle_error(self):
        if isinstance(sys.exc_info()[1], QuotaExceeded):
            self._resp = ("552 Quota exceeded: upload refused.", logger.info)
            self.close()
            return
        super().handle_error()

    def handle_close(self):
        if self._cut_pending:
            self.close()
            return
        if not self._initialized and not self._closed:
            # No transfer ever used this connection (its command was refused):
            # it closes without a word on the control connection, as stock
            # servers do; a "226" here would answer the client's next command.
            self.close()
            return
        if not self.receive and not self._lingering and not self._closed and not self.producer_fifo:
            self._linger()
            return
        super().handle_close()

    def _linger(self):
        """Everything is sent: end our side (TLS: close_notify) and, as stock
        servers do, answer on the control connection only once the client
        has closed the data connection."""
        self._lingering = True
        try:
            if isinstance(self.socket, SSL.Connection):
                self.socket.shutdown()
                # close_notify is out: the final close needs no TLS shutdown
                # (pyftpdlib's would wait for the client's forever).
                self._error = True
            else:
                self.socket.shutdown(socket.SHUT_WR)
        except (SSL.Error, OSError):
            pass
        # The client's close shows as an empty read, which ends in
        # DTPHandler.handle_close: 226 once everything was sent.
        self.modify_ioloop_events(self.ioloop.READ)


    def close(self):
        if not self._closed:
            if self._pause is not None and not self._pause.cancelled:
                self._pause.cancel()
            f = self.file_obj
            if self.receive and isinstance(f, UploadFile) and not f.closed:
                problem = f.finish()
                if problem == "quota":
                    self._resp = ("552 Quota exceeded: upload refused.", logger.info)
                elif problem == "incomplete" and self._resp and self._resp[0].startswith("226"):
                    self._resp = ("426 Compressed data ended early; transfer aborted.", logger.info)
        super().close()


def _unquote(arg):
    arg = arg.strip()
    if len(arg) >= 2 and arg[0] == '"' and arg[-1] == '"':
        return arg[1:-1]
    return arg


def _cmd(help_text, perm=None, arg=True):
    return dict(perm=perm, auth=True, arg=arg, help=help_text)


class EmuFTPHandler(TLS_FTPHandler):
    state = None  # set before the server starts
    banner = "Selvo storage service ready."
    use_sendfile = False  # every byte goes through send(): MODE Z, drops, rate limit
    auth_failed_timeout = 0
    dtp_handler = EmuDTPHandler
    abstracted_fs = EmuFS
    proto_cmds = TLS_FTPHandler.proto_cmds.copy()
    proto_cmds.update({
        "SITE QUOTA": _cmd("Syntax: SITE QUOTA (account usage and server time).", arg=None),
        "CPFR": _cmd('Syntax: CPFR "path" (source of a server-side copy).', perm="r"),
        "SITE CPTO": _cmd('Syntax: SITE CPTO "path" (target of a server-side copy).', perm="w"),
        "RMDIR": _cmd('Syntax: RMDIR "path" (remove a folder and all it holds).', perm="d"),
        "XCRC": _cmd('Syntax: XCRC "path" (CRC-32 of a file).', perm="r"),
    })
    QUOTED_COMMANDS = ("CPFR", "SITE CPTO", "RMDIR", "XCRC")

    def __init__(self, conn, server, ioloop=None):
        self.session_id = self.state.next_session()
        self.mode_z = False
        self._copy_source = None
        self._cut_pending = False
        super().__init__(conn, server, ioloop)
        if not self.connected:
            return
        self._extra_feats += ["MODE Z", "XCRC"]

    # --- control connection: drop switch

    def send(self, data):
        if self._cut_pending:
            return 0
        left = self.state.budget("drop_control_after_bytes")
        if left is not None:
            if left == 0:
                self.state.fire("drop_control_after_bytes")
                self._cut()
                return 0
            data = data[:left]
        sent = super().send(data)
        if left is not None and sent and self.state.consume("drop_control_after_bytes", sent):
            self._cut()
        return sent

    def _cut(self):
        if self._cut_pending:
            return
        self._cut_pending = True
        _shutdown_socket(self.socket)
        self._error = True
        self.ioloop.call_later(0, self._finish_cut, _errback=self.handle_error)

    def _finish_cut(self):
        if not self._closed:
            self.close()

    # --- command dispatch: log, injected replies, quoted paths

    def pre_process_command(self, line, cmd, arg):
        full_cmd, full_arg = cmd, arg
        if cmd == "SITE" and arg:
            full_cmd = "SITE " + arg.split(" ")[0].upper()
            full_arg = line[len(full_cmd) + 1:]
        logged = line if cmd != "PASS" else "PASS ******"
        self.state.log_command(self.session_id, self.username, logged)
        injected = self.state.take_error_reply(full_cmd, full_arg)
        if injected is not None:
            if full_cmd in ("STOR", "APPE", "RETR", "STOU"):
                self._restart_position = 0
            self.respond(injected)
            return
        if full_cmd in ("CPFR", "SITE CPFR", "SITE CPTO") and self.state.fault("no_copy_commands"):
            # A stock server without a copy module knows none of the spellings.
            self._copy_source = None
            self.respond('500 Command "%s" not understood.' % full_cmd)
            return
        if full_cmd in self.QUOTED_COMMANDS:
            return super().pre_process_command(line, full_cmd, _unquote(full_arg))
        if cmd in ("LIST", "NLST") and arg.startswith("-"):
            # "LIST -a [path]": every entry is listed anyway.
            rest = arg.split(" ", 1)
            return super().pre_process_command(line, cmd, rest[1] if len(rest) > 1 else "")
        if cmd == "MDTM" and len(arg) > 15 and arg[:14].isdigit() and arg[14] == " ":
            # "MDTM YYYYMMDDHHMMSS path" sets the time, as MFMT does.
            return super().pre_process_command(line, "MFMT", arg)
        return super().pre_process_command(line, cmd, arg)

    def handle_auth_failed(self, msg, password):
        self.attempted_logins += 1
        self.respond("530 Login incorrect.")
        if self.attempted_logins >= self.max_login_attempts:
            self.close_when_done()
        self.username = ""

    # --- the service's commands

    def ftp_SITE_QUOTA(self, line):
        user = self.username
        quota = self.state.quota_of(user)
        used = quota if self.state.quota_full() else self.state.used_bytes(self.fs.root)
        skew = self.state.fault("clock_skew_seconds", 0)
        now = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=skew)
        lines = [
            " Name: %s" % user,
            " Quota Type: User",
            " Per Session: False",
            " Limit Type: Hard",
            "   Uploaded bytes: %d.00/%d.00" % (used, quota),
            "   Downloaded bytes: unlimited",
            "   Transferred bytes: unlimited",
            "   Uploaded files: unlimited",
            "   Downloaded files: unlimited",
            "   Transferred files: unlimited",
        ]
        if not self.state.fault("quota_without_clock"):
            # Stock servers (ProFTPD's mod_quotatab) end the reply without it.
            lines.append(" Current Time: " + now.strftime("%d/%m/%Y - %H:%M:%S"))
        self.push("200-The current quota for this session are [current/limit]:\r\n")
        self.push("".join(l + "\r\n" for l in lines))
        self.respond("200 Please contact the administrator if these entries are inaccurate")

    def ftp_CPFR(self, path):
        self._copy_source = None
        if not os.path.isfile(path):
            self.respond("550 %s: No such file." % self.fs.fs2ftp(path))
            return
        self._copy_source = path
        self.respond("350 File exists, ready for destination name.")
        return path

    def ftp_SITE_CPTO(self, path):
        source, self._copy_source = self._copy_source, None
        if source is None:
            self.respond("503 Bad sequence of commands: send CPFR first.")
            return
        if os.path.isdir(path):
            self.respond("550 %s: Is a directory." % self.fs.fs2ftp(path))
            return
        try:
            size = os.path.getsize(source)
            replaced = os.path.getsize(path) if os.path.isfile(path) else 0
        except OSError as err:
            self.respond("550 %s." % _strerror(err))
            return
        quota = self.state.quota_of(self.username)
        if self.state.quota_full() or \
                self.state.used_bytes(self.fs.root) - replaced + size > quota:
            self.respond("552 Quota exceeded: copy refused.")
            return
        try:
            shutil.copyfile(source, path)
        except OSError as err:
            self.respond("550 %s." % _strerror(err))
            return
        finally:
            self.state.file_changed(path)
        self.respond("250 Copy successful")
        return path

    def ftp_RMDIR(self, path):
        if os.path.realpath(path) == os.path.realpath(self.fs.root):
            self.respond("550 Can't remove root directory.")
            return
        if not os.path.isdir(path) or os.path.islink(path):
            self.respond("550 %s: No such directory." % self.fs.fs2ftp(path))
            return
        try:
            shutil.rmtree(path)
        except OSError as err:
            self.respond("550 %s." % _strerror(err))
            return
        self.respond("250 Directory removed.")
        return path

    def ftp_XCRC(self, path):
        if not os.path.isfile(path):
            self.respond("550 %s: No such file." % self.fs.fs2ftp(path))
            return
        crc = 0
        try:
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    crc = zlib.crc32(block, crc)
        except OSError as err:
            self.respond("550 %s." % _strerror(err))
            return
        # Multi-line, as stock servers answer: the digest is on the last line.
        self.push("250-Computing CRC-32 digest\r\n")
        self.respond("250 %08X" % (crc & 0xFFFFFFFF))
        return path

    # --- standard commands with the service's behaviour

    def ftp_CWD(self, path):
        init_cwd = os.getcwd()
        try:
            self.run_as_current_user(self.fs.chdir, path)
        except (OSError, FilesystemError) as err:
            self.respond("550 %s." % _strerror(err))
            return
        finally:
            if os.getcwd() != init_cwd:
                os.chdir(init_cwd)
        cwd = self.fs.cwd
        rights = share_rights(self.fs.root, self.fs.ftp2fs(cwd))
        if rights:
            self.push('250-"%s" is the current directory.\r\n' % cwd)
            self.push("- Rights : '%d'\r\n" % rights)
            self.respond("250 End.")
        else:
            self.respond('250 "%s" is the current directory.' % cwd)
        return path

    def ftp_SIZE(self, path):
        # The size is the stored size whatever the transfer type.
        saved, self._current_type = self._current_type, "i"
        try:
            return super().ftp_SIZE(path)
        finally:
            self._current_type = saved

    def ftp_STOR(self, file, mode="w"):
        if self.state.quota_full():
            self._restart_position = 0
            self.respond("552 Quota exceeded: upload refused.")
            return
        return super().ftp_STOR(self._rewritten(file), mode)

    def ftp_MODE(self, line):
        mode = line.strip().upper()
        if mode == "Z":
            self.mode_z = True
            self.respond("200 MODE Z ok.")
        elif mode == "S":
            self.mode_z = False
            self.respond("200 Transfer mode set to: S")
        else:
            super().ftp_MODE(line)

    def ftp_OPTS(self, line):
        words = line.upper().split()
        if words[:2] == ["UTF8", "ON"]:
            self.respond("200 Always in UTF8 mode.")
        elif words[:2] == ["MODE", "Z"]:
            self.respond("200 MODE Z options ok.")
        else:
            super().ftp_OPTS(line)

    # --- names rewritten as some stock servers do

    def _rewritten(self, path):
        """The path with each space or tab that ends its last name turned into
        "_", when the rewrite_names switch is on."""
        if not self.state.fault("rewrite_names"):
            return path
        folder, name = os.path.split(path)
        kept = name.rstrip(" \t")
        return os.path.join(folder, kept + "_" * (len(name) - len(kept)))

    def ftp_RNTO(self, path):
        return super().ftp_RNTO(self._rewritten(path))

    def ftp_MKD(self, path):
        return super().ftp_MKD(self._rewritten(path))

    # --- listings sent late (listing_delay_seconds): the entries are those
    # of the moment the listing was asked for

    def _push_dtp_now(self, data, isproducer, file, cmd):
        if self.mode_z:
            data = ZlibProducer(data if isproducer else _BytesProducer(data))
            isproducer = True
        super().push_dtp_data(data, isproducer, file, cmd)

    def push_dtp_data(self, data, isproducer=False, file=None, cmd=None):
        delay = self.state.fault("listing_delay_seconds") or 0
        if delay and cmd in ("MLSD", "LIST", "NLST"):
            if isproducer:
                chunks = []
                while True:
                    chunk = data.more()
                    if not chunk:
                        break
                    chunks.append(chunk if isinstance(chunk, bytes) else chunk.encode("utf8"))
                data, isproducer = b"".join(chunks), False
            self.ioloop.call_later(delay, self._push_dtp_now, data, isproducer, file, cmd,
                                   _errback=self.handle_error)
            return
        self._push_dtp_now(data, isproducer, file, cmd)


# --------------------------------------------------------------------------
# Web pages
# --------------------------------------------------------------------------

def _param(header_value, name):
    msg = email.message.Message()
    msg["x"] = header_value
    return msg.get_param(name, header="x")


def parse_multipart(content_type, body):
    boundary = _param(content_type, "boundary")
    if not boundary:
        return None
    fields = []
    for part in body.split(b"--" + boundary.encode())[1:]:
        if part.startswith(b"--"):
            break
        if part.startswith(b"\r\n"):
            part = part[2:]
        if part.endswith(b"\r\n"):
            part = part[:-2]
        head, _, data = part.partition(b"\r\n\r\n")
        headers = {}
        for hline in head.decode("utf-8", "replace").split("\r\n"):
            key, sep, value = hline.partition(":")
            if sep:
                headers[key.strip().lower()] = value.strip()
        disposition = headers.get("content-disposition", "")
        field = {
            "name": _param(disposition, "name"),
            "filename": _param(disposition, "filename"),
            "content_type": headers.get("content-type"),
            "size": len(data),
            "base64": base64.b64encode(data).decode(),
        }
        try:
            field["text"] = data.decode("utf-8")
        except UnicodeDecodeError:
            pass
        if data[:2] == b"\x1f\x8b":
            try:
                field["gunzipped_text"] = gzip.decompress(data).decode("utf-8", "replace")
            except (OSError, EOFError, zlib.error):
                pass
        fields.append(field)
    return fields


def check_web_login(state, query):
    """The web login suffix: auth = md5(login + session + password)."""
    login = query.get("login", [None])[0]
    session = query.get("session", [None])[0]
    auth = query.get("auth", [None])[0]
    if login is None or session is None or auth is None:
        return None
    account = state.accounts.get(login)
    if account is None:
        return False
    expected = hashlib.md5((login + session + account[0]).encode("utf-8")).hexdigest()
    return auth == expected


class EmuHTTPHandler(http.server.BaseHTTPRequestHandler):
    state = None
    server_version = "SelvoWeb/1.0"
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        logger.debug("http: " + format, *args)

    def do_GET(self):
        self._handle()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_GET

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _send(self, status, content_type, payload):
        if isinstance(payload, str):
            payload = payload.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)
        self.close_connection = True

    def _send_json(self, status, value):
        self._send(status, "application/json", json.dumps(value, ensure_ascii=False, indent=1))

    def _handle(self):
        url = urllib.parse.urlsplit(self.path)
        body = self._read_body()
        if url.path.startswith("/_emu/"):
            self._control(url.path, body)
            return
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        record = {
            "time": time.time(),
            "method": self.command,
            "path": url.path,
            "raw_query": url.query,
            "query": query,
            "headers": {k: v for k, v in self.headers.items()},
            "body_base64": base64.b64encode(body).decode(),
        }
        content_type = self.headers.get("Content-Type") or ""
        if content_type.lower().startswith("multipart/form-data"):
            record["multipart"] = parse_multipart(content_type, body)
        login_valid = check_web_login(self.state, query)
        if login_valid is not None:
            record["login_valid"] = login_valid
        self.state.add_record(record)

        forced = self.state.fault("http_status", {}).get(url.path)
        if forced is not None:
            self._send(forced, "text/plain", "")
            return
        status, payload = self._page(url.path, login_valid)
        self._send(status, "text/html; charset=utf-8", payload)

    def _page(self, path, login_valid):
        if path == "/version.php":
            reply = self.state.fault("version_reply")
            if reply is None:
                reply = "0.0.0.0\r\nhttp://127.0.0.1:%d/DravelSetup.exe\r\n" % self.state.http_port
            return 200, reply
        if path in ("/dravelreport.php", "/DravelZLibBackupReportv2.php"):
            return 200, "OK"
        if path == "/MigrateBackupRequest.php":
            return 200, "OK" if login_valid else "ERROR"
        if path == "/embed.php":
            if not login_valid:
                return 403, "<html><body>Identification refus\u00e9e.</body></html>"
            return 200, "<html><body>Selvo</body></html>"
        return 404, "Not found"

    def _control(self, path, body):
        if path == "/_emu/faults" and self.command == "POST":
            try:
                self.state.merge_faults(json.loads(body.decode("utf-8") or "{}"))
            except (ValueError, SwitchError) as err:
                self._send_json(400, {"error": str(err)})
                return
            self._send_json(200, self.state.faults())
        elif path == "/_emu/faults" and self.command == "GET":
            self._send_json(200, self.state.faults())
        elif path == "/_emu/reset" and self.command == "POST":
            self.state.reset()
            self._send_json(200, {})
        elif path == "/_emu/records" and self.command == "GET":
            self._send_json(200, self.state.records())
        elif path == "/_emu/ftp_log" and self.command == "GET":
            self._send_json(200, self.state.ftp_log())
        else:
            self._send_json(404, {"error": "no such control"})


# --------------------------------------------------------------------------
# Start-up
# --------------------------------------------------------------------------

def make_certificate(folder):
    """A self-signed certificate for localhost and 127.0.0.1 that clients
    take as an extra certificate authority."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    public = key.public_key()
    cert = (
        x509.CertificateBuilder()
        .subject_name(name).issuer_name(name).public_key(public)
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=3650))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(
            digital_signature=True, content_commitment=False, key_encipherment=True,
            data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
            encipher_only=False, decipher_only=False), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.SubjectAlternativeName([
            x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
            critical=False)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(public), critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(public), critical=False)
        .sign(key, hashes.SHA256())
    )
    cert_file = os.path.join(folder, "emulator-cert.pem")
    key_file = os.path.join(folder, "emulator-key.pem")
    with open(key_file, "wb") as f:
        os.fchmod(f.fileno(), 0o600)
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.TraditionalOpenSSL,
                                  serialization.NoEncryption()))
    with open(cert_file, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    return cert_file, key_file


def make_ssl_context(cert_file, key_file):
    context = SSL.Context(SSL.TLS_SERVER_METHOD)
    context.set_options(SSL.OP_NO_SSLv2 | SSL.OP_NO_SSLv3 | SSL.OP_NO_COMPRESSION)
    context.use_certificate_chain_file(cert_file)
    context.use_privatekey_file(key_file)
    # Data connections must resume the control connection's session. Sessions
    # live in the server's cache, no tickets: with TLS 1.3 each session handed
    # out can be resumed once, as on stock servers.
    context.set_session_id(b"selvo-emulator")
    context.set_session_cache_mode(SSL.SESS_CACHE_SERVER)
    context.set_options(SSL.OP_NO_TICKET)
    return context


def parse_account(text):
    user, sep, rest = text.partition(":")
    password, sep2, quota = rest.rpartition(":")
    if not sep or not sep2 or not user or not quota.isdigit():
        raise argparse.ArgumentTypeError("expected USER:PASSWORD:QUOTA_BYTES, got %r" % text)
    return user, password, int(quota)


def prepare_homes(state, shares_of):
    for user in state.accounts:
        os.makedirs(os.path.join(state.home_of(user), SHARES_FOLDER), exist_ok=True)
    for user in shares_of:
        shares = os.path.join(state.home_of(user), SHARES_FOLDER)
        read_only = os.path.join(shares, "Lecture seule")
        os.makedirs(read_only, exist_ok=True)
        with open(os.path.join(read_only, "Bienvenue.txt"), "w") as f:
            f.write("Dossier partag\u00e9 en lecture seule.\n")
        os.chmod(read_only, 0o555)
        os.makedirs(os.path.join(shares, "Modifiable"), exist_ok=True)


def write_state_file(path, content):
    tmp = path + ".tmp%d" % os.getpid()
    with open(tmp, "w") as f:
        json.dump(content, f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Local emulation of the Selvo service.")
    parser.add_argument("--root", required=True, help="folder holding one home per account")
    parser.add_argument("--state-file", required=True, help="JSON file written once serving")
    parser.add_argument("--account", action="append", type=parse_account, default=[],
                        metavar="USER:PASSWORD:QUOTA_BYTES")
    parser.add_argument("--account-file", action="append", default=[], metavar="FILE",
                        help="accounts read from FILE, one USER:PASSWORD:QUOTA_BYTES a line, so "
                             "that no password shows in the process list")
    parser.add_argument("--shares-of", action="append", default=[], metavar="USER",
                        help="give USER a read-only and a read-write share")
    parser.add_argument("--ftp-port", type=int, default=0,
                        help="FTP port (default: one the system picks); a server started again "
                             "on the same port and root is the same service back")
    parser.add_argument("--passive-ports", metavar="LOW-HIGH", default=None,
                        help="passive data ports (default: any the system picks)")
    parser.add_argument("--masquerade-address", metavar="ADDRESS", default=None,
                        help="address named in PASV replies (a forwarder in front of the server)")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv)

    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.WARNING,
                        format="emulator: %(message)s")
    for path in args.account_file:
        try:
            with open(path, encoding="utf-8") as f:
                lines = [line.rstrip("\r\n") for line in f]
            args.account += [parse_account(line) for line in lines if line]
        except (OSError, argparse.ArgumentTypeError) as e:
            parser.error("--account-file %s: %s" % (path, e))
    accounts = {u: (p, q) for u, p, q in args.account} or {"alice": ("secret", 100 << 20)}
    for user in args.shares_of:
        if user not in accounts:
            parser.error("--shares-of %s: no such account" % user)

    root = os.path.abspath(args.root)
    state_file = os.path.abspath(args.state_file)
    os.makedirs(root, exist_ok=True)
    state = ServiceState(root, accounts)
    prepare_homes(state, args.shares_of)

    cert_file, key_file = make_certificate(os.path.dirname(state_file))
    EmuFTPHandler.state = state
    EmuFTPHandler.authorizer = EmuAuthorizer(state)
    EmuFTPHandler.ssl_context = make_ssl_context(cert_file, key_file)
    EmuFTPHandler.certfile = cert_file
    EmuHTTPHandler.state = state
    if args.passive_ports:
        low, _, high = args.passive_ports.partition("-")
        EmuFTPHandler.passive_ports = list(range(int(low), int(high or low) + 1))
    if args.masquerade_address:
        EmuFTPHandler.masquerade_address = args.masquerade_address

    ftp_server = FTPServer(("127.0.0.1", args.ftp_port), EmuFTPHandler)
    http_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EmuHTTPHandler)
    http_server.daemon_threads = True
    state.http_port = http_server.server_address[1]
    http_thread = threading.Thread(target=http_server.serve_forever, kwargs={"poll_interval": 0.2},
                                   name="http", daemon=True)
    http_thread.start()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    parent = os.getppid()

    def watch_parent():
        # No server outlives the test that started it, even if it crashed.
        while not stop.wait(0.5):
            if os.getppid() != parent:
                logger.warning("parent process gone, stopping")
                stop.set()
    threading.Thread(target=watch_parent, name="parent-watch", daemon=True).start()

    write_state_file(state_file, {
        "ftp_port": ftp_server.address[1],
        "http_port": state.http_port,
        "ca_file": cert_file,
        "pid": os.getpid(),
    })

    while not stop.is_set():
        ftp_server.serve_forever(timeout=0.2, blocking=False, handle_exit=False)
    ftp_server.close_all()
    http_server.shutdown()
    http_server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
