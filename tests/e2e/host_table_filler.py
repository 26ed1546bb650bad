"""Fills the namespace's TCP table with ROWS closed connections: local
listeners close first, which leaves each connection in TIME_WAIT for a minute.
A listener's rows last a minute from when it was filled."""

import socket
import sys
import threading

rows = int(sys.argv[1])
# Even a closed connection's four-tuple may be taken again by a later connect
# on loopback: new listeners are added until the table holds enough.
PER_LISTENER = 5000


def table_rows():
    with open("/proc/net/tcp") as f:
        return sum(1 for _ in f) - 1


def close_each(listener):
    while True:
        connection, _ = listener.accept()
        connection.close()


listeners = []
while table_rows() < rows and len(listeners) < 100:
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    listeners.append(listener)
    threading.Thread(target=close_each, args=(listener,), daemon=True).start()
    for _ in range(PER_LISTENER):
        s = socket.create_connection(listener.getsockname())
        s.recv(1)
        s.close()
