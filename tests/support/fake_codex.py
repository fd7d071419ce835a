#!/usr/bin/python3
"""A stand-in for the Codex command-line client's app server, for the adapter's tests.

The scenario comes from FAKE_CODEX_SCENARIO, or from a file named "scenario" beside the program
path (so that several candidates in one test can behave differently). Every line received is
appended to the file named by FAKE_CODEX_LOG, after a "start" record of this process.
"""

import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(sys.argv[0]))
LOG = os.environ.get("FAKE_CODEX_LOG")


def scenario():
    try:
        with open(os.path.join(HERE, "scenario")) as f:
            return f.read().strip()
    except OSError:
        return os.environ.get("FAKE_CODEX_SCENARIO", "ok")


def log(text):
    if LOG:
        with open(LOG, "a") as f:
            f.write(text + "\n")


def send_raw(data):
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def send(value, ending=b"\n"):
    send_raw(json.dumps(value, separators=(",", ":")).encode() + ending)


def hang():
    # Keep the pipes open until killed.
    while True:
        time.sleep(1000)


NOW = time.time()
RESULTS = {
    "initialize": {"userAgent": "fake"},
    "account/read": {"account": {"type": "chatgpt", "email": "dev@example.com", "planType": "plus"}},
    "account/rateLimits/read": {
        "rateLimits": {
            "limitId": "codex",
            "primary": {"usedPercent": 25, "windowDurationMins": 300, "resetsAt": 1767225600},
            "secondary": {"usedPercent": 50.5, "windowDurationMins": 10080, "resetsAt": 1767830400},
            "credits": {"balance": "12.5"},
        }
    },
    "thread/list": {
        "data": [
            {"id": "t1", "model": "o3", "updatedAt": int(NOW) - 600},
            {"id": "t2", "model": "gpt-5", "updatedAt": int(NOW) - 60},
            {"id": "t1", "model": "gpt-5", "updatedAt": int(NOW) - 30},
            {"id": "t3", "model": "gpt-5", "updatedAt": int(NOW) - 120},
        ]
    },
}


def noise(request_id):
    """Lines that are not the reply to request_id, each to be passed over."""
    send_raw(b"starting up, not json\n")
    send({"method": "codex/event", "params": {"id": request_id}})
    send({"id": str(request_id), "result": {}})
    send_raw(b'{"id":%d.0,"result":{}}\n' % request_id)
    send({"id": -request_id, "result": {}})
    send({"id": request_id + 100, "error": {"message": "other call"}})
    send([request_id])
    send(request_id)
    send_raw(b'{"id":%d,"result":\n' % request_id)
    send_raw(b'{"id":%d,"result":{}}\x00{broken\n' % request_id)
    send_raw(b"\n")


def padded_reply(request_id, result, size):
    """A reply line of exactly `size` bytes (without its ending)."""
    base = {"id": request_id, "pad": "", "result": result}
    text = json.dumps(base, separators=(",", ":"))
    base["pad"] = "x" * (size - len(text))
    line = json.dumps(base, separators=(",", ":")).encode()
    assert len(line) == size
    return line


def main():
    name = scenario()
    log("start %d %s" % (os.getpid(), os.getcwd()))
    log("argv " + json.dumps(sys.argv[1:]))
    if name == "grandchild":
        child = os.fork()
        if child == 0:
            hang()
        log("grandchild %d" % child)

    while True:
        raw = sys.stdin.buffer.readline()
        if not raw:
            return
        line = raw.rstrip(b"\n").decode()
        log("recv " + line)
        message = json.loads(line)
        method = message.get("method")
        request_id = message.get("id")
        if request_id is None:
            continue  # a notification
        if name == "exit_early":
            return
        if name == "bad_utf8":
            send_raw(b"\xff\xfe bad\n")
        if name == "noise":
            noise(request_id)
        if method == "account/read":
            if name in ("hang_account", "grandchild"):
                hang()
            if name == "exit_at_account":
                return
            if name == "long_line":
                send_raw(b"x" * (2097152 + 1) + b"\n")
            # Over 2 MiB of two-byte letters, so sequences span every read; then a bad byte
            # early, late, or a sequence cut by the line's end.
            long_text = "я".encode() * 1100000
            if name == "long_utf8":
                send_raw(long_text + b"\n")
            if name == "long_bad_utf8_early":
                send_raw(b"\xff" + long_text + b"\n")
            if name == "long_bad_utf8_late":
                send_raw(long_text + b"\xff" + b"x" * 1000 + b"\n")
            if name == "long_cut_utf8":
                send_raw(long_text + b"\xd1\r\n")
            if name == "exact_line":
                send_raw(padded_reply(request_id, RESULTS[method], 2097152) + b"\r\n")
                continue
        if method == "account/rateLimits/read" and name == "deep_reply":
            # The right id, with a result nested far too deeply: no JSON to the reader.
            deep = b"[" * 131000 + b"]" * 131000
            send_raw(b'{"id":' + str(request_id).encode() + b',"result":' + deep + b"}\n")
        if method == "thread/list" and name == "hang_threads":
            hang()
        refused = {
            "account/read": ("refuse_account", "refuse_both"),
            "account/rateLimits/read": ("refuse", "refuse_both"),
        }
        if name in refused.get(method, ()):
            send({"id": request_id, "error": {"code": -32600, "message": "not logged in"}})
            continue
        if name == "noise" and method == "initialize":
            send({"id": request_id}, b"\r\n")  # neither result nor error
            continue
        if name == "noise":
            send({"error": None, "id": request_id, "result": RESULTS[method]}, b"\r\n")
            continue
        send({"id": request_id, "result": RESULTS[method]})


if __name__ == "__main__":
    try:
        main()
    except BrokenPipeError:
        pass
