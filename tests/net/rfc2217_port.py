#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""An RFC 2217 server over a scripted serial port, for the tests.

pyserial's own RFC 2217 port manager speaks the protocol; the port behind it is a script that
prints every setting and modem-line change the client makes, one line each on stdout, and
echoes the client's bytes back. The first line printed is the TCP port it listens on
(127.0.0.1 only). It serves one client after another and stops after a minute without one.
"""
import socket
import sys

import serial.rfc2217

LOGGED = ("baudrate", "bytesize", "parity", "stopbits", "xonxoff", "rtscts", "dtr", "rts",
          "break_condition")


def say(text):
    print(text, flush=True)


class ScriptedPort:
    """The attributes PortManager sets and reads on a serial port."""

    def __init__(self):
        for name, value in (("baudrate", 9600), ("bytesize", 8), ("parity", "N"),
                            ("stopbits", 1), ("xonxoff", False), ("rtscts", False),
                            ("dtr", False), ("rts", False), ("break_condition", False)):
            object.__setattr__(self, name, value)
        self.cts = self.dsr = self.ri = self.cd = False

    def __setattr__(self, name, value):
        object.__setattr__(self, name, value)
        if name in LOGGED:
            say(f"{name} {value}")

    def reset_input_buffer(self):
        say("purge input")

    def reset_output_buffer(self):
        say("purge output")


class Connection:
    def __init__(self, sock):
        self.sock = sock

    def write(self, data):
        self.sock.sendall(data)


def serve(sock):
    manager = serial.rfc2217.PortManager(ScriptedPort(), Connection(sock))
    while True:
        data = sock.recv(4096)
        if not data:
            return
        payload = b"".join(manager.filter(data))
        if payload:
            say("data " + payload.hex())
            sock.sendall(b"".join(manager.escape(payload)))


def main():
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(60)
    say(str(listener.getsockname()[1]))
    while True:
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            return 0
        say("connected")
        sock.settimeout(60)
        with sock:
            try:
                serve(sock)
            except (ConnectionError, socket.timeout):
                pass
        say("closed")


if __name__ == "__main__":
    sys.exit(main())
