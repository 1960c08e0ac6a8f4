#!/usr/bin/python3
"""A loopback TCP listener that stops talking, for exit and start-up tests.

  stall_listener.py --port-file F
      accepts connections and never reads or answers: a TLS handshake waits
      for the server's first flight for ever.
  stall_listener.py --port-file F --relay PORT
      relays every connection to 127.0.0.1:PORT (the local collector) until
      it gets SIGUSR1, then stops relaying both ways and keeps the
      connections open: a call in progress waits for an answer that never
      comes. SIGUSR2 lets the relay go on again.
  stall_listener.py --port-file F --relay PORT --delay SECONDS
      the same relay, holding everything the collector sends for SECONDS
      before passing it on: a healthy collector far away.

Writes its port (chosen by the system) to F once it listens; ends on
SIGTERM. Nothing but 127.0.0.1 is ever used."""

import argparse
import os
import select
import signal
import socket
import sys
import threading

stalled = threading.Event()


def relay(client, port, delay):
    try:
        upstream = socket.create_connection(("127.0.0.1", port))
    except OSError:
        client.close()
        return
    peers = {client: upstream, upstream: client}
    while True:
        if stalled.is_set():
            # Hold both ends open, move nothing.
            stalled_wait()
            continue
        ready, _, _ = select.select(list(peers), [], [], 0.05)
        for sock in ready:
            if stalled.is_set():
                break
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                for s in peers:
                    s.close()
                return
            if sock is upstream and delay > 0:
                threading.Event().wait(delay)
            try:
                peers[sock].sendall(data)
            except OSError:
                for s in peers:
                    s.close()
                return


def stalled_wait():
    while stalled.is_set():
        threading.Event().wait(0.05)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--relay", type=int, default=0)
    parser.add_argument("--delay", type=float, default=0.0)
    args = parser.parse_args()

    signal.signal(signal.SIGUSR1, lambda *_: stalled.set())
    signal.signal(signal.SIGUSR2, lambda *_: stalled.clear())
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    with open(args.port_file + ".new", "w") as f:
        f.write(str(server.getsockname()[1]))
    os.rename(args.port_file + ".new", args.port_file)

    held = []  # silent mode: accepted sockets stay open, unread
    while True:
        try:
            client, _ = server.accept()
        except InterruptedError:
            continue
        if args.relay:
            threading.Thread(target=relay, args=(client, args.relay, args.delay), daemon=True).start()
        else:
            held.append(client)


if __name__ == "__main__":
    sys.exit(main())
