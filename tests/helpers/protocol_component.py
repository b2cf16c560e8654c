#!/usr/bin/env python3
"""A component that speaks the wire format byte by byte, with nothing but
what docs/PROTOCOL.md says: no SDK. It runs a script of steps and records
every packet it receives.

  protocol_component.py <server_name> <component_id> <steps.json> <received>

steps.json is a list of ["send", "<hex bytes>"] (written as they are) and
["recv"] (waits for one whole packet and appends its bytes, as one line of
hex, to <received>). After the last step it exits, as a component does
once it got "componentUninit". Exit codes: 0 done, 2 bad command line, 3 cannot connect,
4 connection lost before the steps were done.
"""

import json
import os
import socket
import sys


def socket_path(server_name):
    if server_name.startswith("/"):
        return server_name
    # TMPDIR cleaned up lexically, as the host does.
    return os.path.join(os.path.normpath(os.environ.get("TMPDIR") or "/tmp"), server_name)


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def packet(self):
        """One whole packet, header and body, or None at end of stream."""
        while b"\r\n\r\n" not in self.buffer:
            if not self.fill():
                return None
        end = self.buffer.index(b"\r\n\r\n") + 4
        body_size = 0
        for line in self.buffer[:end].split(b"\r\n"):
            key, colon, value = line.partition(b":")
            if colon and key == b"body-size":
                body_size = int(value)
        while len(self.buffer) < end + body_size:
            if not self.fill():
                return None
        packet, self.buffer = self.buffer[:end + body_size], self.buffer[end + body_size:]
        return packet

    def fill(self):
        data = self.sock.recv(65536)
        self.buffer += data
        return bool(data)


def main():
    if len(sys.argv) != 5:
        return 2
    _, server_name, _component_id, steps_path, received_path = sys.argv
    with open(steps_path, encoding="utf-8") as f:
        steps = json.load(f)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(socket_path(server_name))
    except OSError:
        return 3
    reader = Reader(sock)
    with open(received_path, "a", encoding="ascii") as received:
        for step in steps:
            if step[0] == "send":
                sock.sendall(bytes.fromhex(step[1]))
            else:
                packet = reader.packet()
                if packet is None:
                    return 4
                received.write(packet.hex() + "\n")
                received.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
