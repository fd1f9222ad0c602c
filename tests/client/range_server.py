#!/usr/bin/env python3
"""A small HTTP server for the client library's tests: serves the files of one directory on
127.0.0.1 with byte ranges (Range: bytes=N- and bytes=N-M), and misbehaves on request.

usage: range_server.py ROOT FAULTS LOG

It prints the port it listens on as one line, then serves until its standard input closes (the
test that started it is gone) or ten minutes have passed. Every request is appended to LOG as one
line: "METHOD /path range=<Range header or -> status=<code> sent=<body bytes>", once its answer
was sent, in the order the requests arrived (a request that arrived later but finished sooner
waits for the ones before it). A request for "/-settled" is not logged: it is answered (200,
"settled") once every other request that the server has begun is in LOG.

FAULTS is read before every request (it may be missing). Each line is
    NAME FAULT [ARGUMENT] [times=N]
NAME is a file name or a shell pattern ("*.tov"); the first line that names the requested file and has
not been used up applies. FAULT is one of
    drop N        promise the whole body, send N bytes of it, close the connection
    corrupt N     flip the bits of the byte at offset N of the file
    status CODE   answer CODE with a short text body
    ignore-range  answer 200 with the whole file even when a range is asked for
    drip N        send the body N bytes at a time, 20 ms apart
times=N applies the line to N requests only. Writing the file anew starts the counts again.
"""
import fnmatch
import http.server
import os
import re
import sys
import threading
import time

LIFETIME_SECONDS = 600


class State:
    lock = threading.Lock()
    faults_text = None
    used = {}
    in_flight = 0
    arrived = 0      # requests numbered in the order they arrived
    next_logged = 0  # the number of the next request whose line goes to the log
    finished = {}    # number -> its line (None: nothing to log), waiting for those before it


def read_faults(path):
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        text = ""
    with State.lock:
        if text != State.faults_text:
            State.faults_text = text
            State.used = {}
        rules = []
        for number, line in enumerate(text.splitlines()):
            words = line.split()
            if not words:
                continue
            times = None
            if words[-1].startswith("times="):
                times = int(words[-1][6:])
                words = words[:-1]
            rules.append((number, words[0], words[1], words[2:] and words[2], times))
        return rules


def take_fault(rules, name):
    with State.lock:
        for number, pattern, fault, argument, times in rules:
            if not fnmatch.fnmatchcase(name, pattern):
                continue
            used = State.used.get(number, 0)
            if times is not None and used >= times:
                continue
            State.used[number] = used + 1
            return fault, argument
    return None, None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, format, *args):
        pass

    def record(self, status, sent):
        self.finish_request_line("%s %s range=%s status=%d sent=%d\n" % (
            self.command, self.path, self.headers.get("Range", "-"), status, sent))

    def finish_request_line(self, line):
        with State.lock:
            if self.number in State.finished or self.number < State.next_logged:
                return
            State.finished[self.number] = line
            with open(self.server.log_path, "a") as log:
                while State.next_logged in State.finished:
                    ready = State.finished.pop(State.next_logged)
                    if ready is not None:
                        log.write(ready)
                    State.next_logged += 1

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        if self.path == "/-settled":
            return self.answer_settled()
        with State.lock:
            State.in_flight += 1
            self.number = State.arrived
            State.arrived += 1
        try:
            self.serve()
        finally:
            self.finish_request_line(None)  # a request that ended without an answer
            with State.lock:
                State.in_flight -= 1

    def answer_settled(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with State.lock:
                if State.in_flight == 0:
                    break
            time.sleep(0.01)
        body = b"settled\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def serve(self):
        name = self.path.split("?", 1)[0].lstrip("/")
        name = re.sub(r"%([0-9A-Fa-f]{2})", lambda m: chr(int(m.group(1), 16)), name)
        path = os.path.join(self.server.root, name)
        if "/" in name or name.startswith(".") or not os.path.isfile(path):
            return self.answer_text(404, "not found\n")
        fault, argument = take_fault(read_faults(self.server.faults_path), name)
        if fault == "status":
            return self.answer_text(int(argument), "refused by the test\n")
        with open(path, "rb") as f:
            data = bytearray(f.read())
        if fault == "corrupt" and int(argument) < len(data):
            data[int(argument)] ^= 0xFF
        start, end = 0, len(data)
        status = 200
        asked = self.headers.get("Range")
        if asked and fault != "ignore-range":
            m = re.fullmatch(r"bytes=(\d+)-(\d*)", asked.strip())
            if not m or int(m.group(1)) >= len(data):
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(data))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return self.record(416, 0)
            start = int(m.group(1))
            if m.group(2):
                end = min(len(data), int(m.group(2)) + 1)
            status = 206
        body = bytes(data[start:end])
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end - 1, len(data)))
        self.end_headers()
        if self.command == "HEAD":
            return self.record(status, 0)
        sent = 0
        try:
            if fault == "drop":
                sent = min(int(argument), len(body))
                self.wfile.write(body[:sent])
                self.wfile.flush()
                self.close_connection = True
            elif fault == "drip":
                step = max(1, int(argument))
                while sent < len(body):
                    self.wfile.write(body[sent:sent + step])
                    self.wfile.flush()
                    sent += len(body[sent:sent + step])
                    time.sleep(0.02)
            else:
                self.wfile.write(body)
                sent = len(body)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.record(status, sent)

    def answer_text(self, status, text):
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.record(status, len(body))


def main():
    root, faults, log = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root, server.faults_path, server.log_path = root, faults, log
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    deadline = time.monotonic() + LIFETIME_SECONDS
    # Stop when the test closes our standard input (or dies), or after the lifetime.
    waiter = threading.Thread(target=sys.stdin.read, daemon=True)
    waiter.start()
    while waiter.is_alive() and time.monotonic() < deadline:
        waiter.join(0.5)
    server.shutdown()


if __name__ == "__main__":
    main()
