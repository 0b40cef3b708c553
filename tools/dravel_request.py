#!/usr/bin/python3
"""Sends one request to the running tray program, as the file manager's
extension does: over the per-user socket $XDG_RUNTIME_DIR/dravel/dravel.socket,
a 32-bit message number, then for the item requests (0x708 menu query,
0x709 publish, 0x70A share) a 32-bit length and the path in UTF-8; prints the
program's 32-bit answer. Every integer is little-endian.

    tools/dravel_request.py query|publish|share PATH
    tools/dravel_request.py panel

Exits 0 when an answer came, 2 when the program did not answer within 10 s.
"""

import os
import socket
import struct
import sys

MESSAGES = {"panel": 0x501, "query": 0x708, "publish": 0x709, "share": 0x70A}
MAX_PATH = 4096


def socket_path():
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/"):
        return os.path.join(runtime, "dravel", "dravel.socket")
    return "/tmp/dravel-%d/dravel.socket" % os.getuid()


def request(message, path=None, timeout=10.0):
    data = struct.pack("<I", message)
    if path is not None:
        encoded = path.encode("utf-8")
        if len(encoded) > MAX_PATH:
            raise ValueError("a path of at most %d bytes" % MAX_PATH)
        data += struct.pack("<I", len(encoded)) + encoded
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(socket_path())
        s.sendall(data)
        answer = b""
        while len(answer) < 4:
            chunk = s.recv(4 - len(answer))
            if not chunk:
                raise ConnectionError("the program closed the connection without answering")
            answer += chunk
    return struct.unpack("<I", answer)[0]


def main(argv):
    if len(argv) < 2 or argv[1] not in MESSAGES or (argv[1] == "panel") != (len(argv) == 2) or len(argv) > 3:
        sys.stderr.write(__doc__)
        return 1
    message = MESSAGES[argv[1]]
    try:
        answer = request(message, argv[2] if len(argv) == 3 else None)
    except (OSError, ConnectionError) as e:
        sys.stderr.write("no answer: %s\n" % e)
        return 2
    print(answer)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
