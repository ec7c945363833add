"""A small HTTP proxy between a client and one upstream server (moto in the
tests) that misbehaves on purpose, in the mode a test sets while it runs.

Modes:
  pass      every request goes upstream and its answer comes back unchanged
  refuse    the listening socket is closed and every open connection cut:
            new connections are refused
  hang      connections are accepted and requests read, but never answered
  cut       the answer to an object read (a GET without a query) keeps its
            Content-Length but carries half of its body; then the connection
            is closed
  overlong  a 206 answer promises one byte more (Content-Length) than it
            carries and than its Content-Range says; then the connection is
            closed
  misplaced a read of an object from a byte past its first (a Range that
            does not start at 0) is answered 206 with the whole object,
            framed as what it is (Content-Range "bytes 0-<n-1>/<n>"): bytes
            other than the ones asked for

Control, on a port of its own (plain HTTP, any method):
  /mode/<mode>  sets the mode; answered once it is in force
  /mode         the mode now
  /stats        JSON: requests seen, and answers made wrong, since the start

Usage: proxy.py <state-folder> <upstream host:port>
Writes <state-folder>/ports ("<proxy port> <control port>") once both listen.
"""
import json
import os
import socket
import sys
import threading

MODES = ("pass", "refuse", "hang", "cut", "overlong", "misplaced")


def read_head(sock, pending):
    """The bytes up to and with the blank line ending a head, and what came
    after it; (None, pending) when the peer closed first."""
    data = pending
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None, data
        data += chunk
    end = data.index(b"\r\n\r\n") + 4
    return data[:end], data[end:]


def header(head, name):
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name:
            return value.strip()
    return None


def read_exact(sock, pending, n):
    data = pending
    while len(data) < n:
        chunk = sock.recv(min(1 << 20, n - len(data)))
        if not chunk:
            raise ConnectionError("closed inside a body")
        data += chunk
    return data[:n], data[n:]


def read_chunked(sock, pending):
    """A chunked body, decoded, and what came after it."""
    body = b""
    data = pending
    while True:
        while b"\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed inside a chunked body")
            data += chunk
        line, _, data = data.partition(b"\r\n")
        size = int(line.split(b";")[0], 16)
        if size == 0:
            while b"\r\n" not in data:
                data += sock.recv(65536)
            # trailers end with an empty line
            while not data.startswith(b"\r\n"):
                _, _, data = data.partition(b"\r\n")
                while b"\r\n" not in data:
                    data += sock.recv(65536)
            return body, data[2:]
        piece, data = read_exact(sock, data, size + 2)
        body += piece[:size]


def without(head, names):
    lines = head.split(b"\r\n")
    kept = [lines[0]] + [l for l in lines[1:] if l and l.split(b":")[0].strip().lower() not in names]
    return kept


class Proxy:
    def __init__(self, upstream):
        host, _, port = upstream.rpartition(":")
        self.upstream = (host, int(port))
        self.mode = "pass"
        self.lock = threading.Lock()
        self.clients = set()
        self.stats = {"requests": 0, "cut": 0, "overlong": 0, "misplaced": 0, "hung": 0}
        self.listener = None
        self.port = 0
        self.listen()

    def listen(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", self.port))
        sock.listen(64)
        self.port = sock.getsockname()[1]
        self.listener = sock
        threading.Thread(target=self.accept, args=(sock,), daemon=True).start()

    def accept(self, sock):
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return  # closed by the refuse mode
            with self.lock:
                self.clients.add(conn)
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def set_mode(self, mode):
        with self.lock:
            old, self.mode = self.mode, mode
            clients = list(self.clients)
        if mode in ("refuse", "hang") or old == "hang":
            # Connections kept alive would go on working (or hanging): cut.
            for conn in clients:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        if mode == "refuse" and self.listener is not None:
            # shutdown first: a close alone leaves a socket that a blocked
            # accept still holds listening.
            try:
                self.listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.listener.close()
            self.listener = None
        if mode != "refuse" and self.listener is None:
            self.listen()

    def count(self, key):
        with self.lock:
            self.stats[key] += 1

    def serve(self, conn):
        pending = b""
        try:
            while True:
                head, pending = read_head(conn, pending)
                if head is None:
                    return
                self.count("requests")
                if header(head, b"transfer-encoding") == b"chunked":
                    body, pending = read_chunked(conn, pending)
                else:
                    length = int(header(head, b"content-length") or 0)
                    body, pending = read_exact(conn, pending, length)
                if self.mode == "hang":
                    self.count("hung")
                    while conn.recv(65536):
                        pass
                    return
                if not self.forward(conn, head, body):
                    return
        except (OSError, ConnectionError, ValueError):
            pass
        finally:
            with self.lock:
                self.clients.discard(conn)
            conn.close()

    def forward(self, conn, head, body):
        """Sends one request upstream and its answer back as the mode says;
        False when the client connection is to end."""
        request_line = head.split(b"\r\n")[0]
        method, target = request_line.split(b" ")[:2]
        dropped = (b"connection", b"transfer-encoding", b"content-length", b"expect")
        asked = header(head, b"range") or b""
        misplace = (self.mode == "misplaced" and method == b"GET" and b"?" not in target
                    and asked.startswith(b"bytes=") and not asked.startswith(b"bytes=0-"))
        if misplace:
            dropped += (b"range",)  # the whole object comes up
        lines = without(head, dropped)
        lines += [b"Content-Length: %d" % len(body), b"Connection: close"]
        up = socket.create_connection(self.upstream)
        try:
            up.sendall(b"\r\n".join(lines) + b"\r\n\r\n" + body)
            answer_head, rest = read_head(up, b"")
            if answer_head is None:
                return False
            status = int(answer_head.split(b" ")[1])
            no_body = method == b"HEAD" or status in (204, 304) or 100 <= status < 200
            if no_body:
                answer = b""
            elif header(answer_head, b"transfer-encoding") == b"chunked":
                answer, _ = read_chunked(up, rest)
            elif header(answer_head, b"content-length") is not None:
                answer, _ = read_exact(up, rest, int(header(answer_head, b"content-length")))
            else:
                answer = rest
                while True:
                    chunk = up.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
        finally:
            up.close()
        out = without(answer_head, (b"connection", b"transfer-encoding", b"content-length", b"keep-alive"))
        promised = len(answer)
        if no_body and header(answer_head, b"content-length") is not None:
            promised = int(header(answer_head, b"content-length"))
        close = False
        object_read = method == b"GET" and b"?" not in target and status in (200, 206)
        if self.mode == "cut" and object_read and len(answer) > 1:
            self.count("cut")
            answer = answer[: len(answer) // 2]
            close = True
        elif misplace and status == 200:
            self.count("misplaced")
            out[0] = out[0].split(b" ")[0] + b" 206 Partial Content"
            out = [l for l in out if l.split(b":")[0].strip().lower() != b"content-range"]
            out.append(b"Content-Range: bytes 0-%d/%d" % (len(answer) - 1, len(answer)))
        elif self.mode == "overlong" and status == 206:
            self.count("overlong")
            promised = len(answer) + 1
            close = True
        out += [b"Content-Length: %d" % promised, b"Connection: " + (b"close" if close else b"keep-alive")]
        conn.sendall(b"\r\n".join(out) + b"\r\n\r\n" + answer)
        return not close


def control(proxy, sock):
    while True:
        conn, _ = sock.accept()
        try:
            head, _ = read_head(conn, b"")
            target = head.split(b" ")[1].decode() if head else "/"
            code, text = "200 OK", ""
            if target.startswith("/mode/"):
                mode = target[len("/mode/"):]
                if mode in MODES:
                    proxy.set_mode(mode)
                    text = mode
                else:
                    code, text = "400 Bad Request", "modes: " + " ".join(MODES)
            elif target == "/mode":
                text = proxy.mode
            elif target == "/stats":
                with proxy.lock:
                    text = json.dumps(proxy.stats)
            else:
                code, text = "404 Not Found", "no such control"
            data = text.encode()
            conn.sendall(b"HTTP/1.1 %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                         % (code.encode(), len(data), data))
        except OSError:
            pass
        finally:
            conn.close()


def main():
    state, upstream = sys.argv[1], sys.argv[2]
    proxy = Proxy(upstream)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(8)
    ports = os.path.join(state, "ports")
    with open(ports + ".tmp", "w") as out:
        out.write("%d %d\n" % (proxy.port, sock.getsockname()[1]))
    os.rename(ports + ".tmp", ports)
    control(proxy, sock)


if __name__ == "__main__":
    main()
