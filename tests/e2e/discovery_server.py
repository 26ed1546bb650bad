"""A stand-in cast server for discovery tests, run inside the test's network
namespace: listens on 127.0.0.1:PORT, logs every request head as one JSON line
on stdout and answers by MODE:
  status:N   every path gets status N
  status:N@H the same for requests whose Host begins with H; others get 404
  moved      /api/rooms gets 301 to /ok, which gets 200
  loop       every request is redirected to a new path, forever
  silent     connections are accepted and never answered
Prints "ready" once listening. --tls CERT KEY serves https instead."""

import json
import socket
import ssl
import sys
import threading

port = int(sys.argv[1])
mode = sys.argv[2]
context = None
if len(sys.argv) > 3 and sys.argv[3] == "--tls":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[4], sys.argv[5])
    # Offered so that a client asking for HTTP/2 would get it and be seen.
    context.set_alpn_protocols(["h2", "http/1.1"])

lock = threading.Lock()
held = []


def log(entry):
    with lock:
        sys.stdout.write(json.dumps(entry) + "\n")
        sys.stdout.flush()


def answer(path, host):
    if mode.startswith("status:"):
        code, _, only = mode.split(":")[1].partition("@")
        code = int(code) if host.startswith(only) else 404
        return f"HTTP/1.1 {code} X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
    if mode == "moved":
        if path == "/api/rooms":
            return "HTTP/1.1 301 Moved\r\nLocation: /ok\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
        code = 200 if path == "/ok" else 404
        return f"HTTP/1.1 {code} X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
    if mode == "loop":
        return f"HTTP/1.1 302 Found\r\nLocation: {path}x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
    return None


def serve(conn):
    try:
        alpn = None
        if context is not None:
            conn = context.wrap_socket(conn, server_side=True)
            alpn = conn.selected_alpn_protocol()
            tls = conn.version()
        else:
            tls = None
        if mode == "silent":
            with lock:
                held.append(conn)
            return
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        method, path, version = head[0].split(" ", 2)
        headers = [line.split(":", 1)[0] for line in head[1:]]
        values = {line.split(":", 1)[0].lower(): line.split(":", 1)[1].strip() for line in head[1:]}
        log({"method": method, "path": path, "version": version, "headers": headers, "values": values,
             "alpn": alpn, "tls": tls})
        reply = answer(path, values.get("host", ""))
        if reply is None:
            with lock:
                held.append(conn)
            return
        conn.sendall(reply.encode())
        conn.close()
    except (OSError, ssl.SSLError):
        conn.close()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(64)
print("ready", flush=True)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
