#!/usr/bin/python3
"""The Codex app server as the popup benchmark's stand-in: reports the fifteen windows that
bench/history_week wrote into "windows.json" beside this program, each going on with the use
curve the history ends with (a little more use every call during the active hours)."""

import json
import math
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(sys.argv[0]))


def slot(spec, now):
    period = spec["minutes"] * 60
    resets = (math.floor(now / period) + 1) * period
    used = spec["usedAtNow"]
    if resets != spec["resetsAt"]:
        used = 0.0
    else:
        used = min(100.0, used + spec["burn"] * max(0.0, now - spec["generatedAt"]) / 3600.0)
    return {"usedPercent": round(used, 1), "windowDurationMins": spec["minutes"],
            "resetsAt": resets}


def rate_limits():
    with open(os.path.join(HERE, "windows.json")) as f:
        specs = json.load(f)
    now = time.time()
    limits = {}
    for spec in specs:
        entry = limits.setdefault(spec["limit"], {"limitId": spec["limit"],
                                                  "limitName": spec["limit"]})
        entry["primary" if spec["primary"] else "secondary"] = slot(spec, now)
    return {"rateLimitsByLimitId": limits}


def main():
    while True:
        raw = sys.stdin.buffer.readline()
        if not raw:
            return
        message = json.loads(raw)
        request_id = message.get("id")
        if request_id is None:
            continue
        method = message.get("method")
        if method == "account/read":
            result = {"account": {"type": "chatgpt", "email": "dev@example.com",
                                  "planType": "pro"}}
        elif method == "account/rateLimits/read":
            result = rate_limits()
        elif method == "thread/list":
            result = {"data": [{"id": "t1", "model": "gpt-5", "updatedAt": int(time.time())}]}
        else:
            result = {"userAgent": "bench"}
        sys.stdout.write(json.dumps({"id": request_id, "result": result}) + "\n")
        sys.stdout.flush()


main()
