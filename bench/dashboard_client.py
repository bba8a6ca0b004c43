#!/usr/bin/env python3
"""Loads a station as one open dashboard page does, for a bounded time.

    dashboard_client.py PORT SECONDS OUT.json CAMERA...

Asks for every camera's latest picture (/api/cameras/NAME/picture.jpg) in
turn on one connection, a round at most every 0.2 s, and every three seconds, as the page's refresh does, asks for
/api/cameras and, per camera, the day's totals, the last 24 hours in
15-minute bins and the latest crossings. Only 127.0.0.1 is ever asked.
Writes what it saw to OUT.json: pictures received per camera, polls done,
failed and how long they took.
"""
import http.client
import json
import sys
import threading
import time
import urllib.parse

HOST = "127.0.0.1"
POLL_EVERY = 3.0
PICTURE_GAP = 0.2  # the page's shortest round of pictures


def read_pictures(port, cameras, until, counts, errors):
    """Asks for each camera's latest picture in turn on one connection, a
    round at most every PICTURE_GAP seconds, until the time is up."""
    conn = None
    while time.monotonic() < until:
        started = time.monotonic()
        for camera in cameras:
            try:
                if conn is None:
                    conn = http.client.HTTPConnection(HOST, port, timeout=10)
                conn.request("GET", "/api/cameras/%s/picture.jpg" % urllib.parse.quote(camera))
                answer = conn.getresponse()
                answer.read()
                if answer.status == 200:
                    counts[camera] += 1
                else:
                    errors[camera] = errors.get(camera, 0) + 1
            except (OSError, http.client.HTTPException):
                errors[camera] = errors.get(camera, 0) + 1
                if conn is not None:
                    conn.close()
                conn = None
                time.sleep(1)
        time.sleep(max(PICTURE_GAP - (time.monotonic() - started), 0.02))
    if conn is not None:
        conn.close()


def main():
    port, seconds, out = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
    cameras = sys.argv[4:]
    until = time.monotonic() + seconds
    pictures = {c: 0 for c in cameras}
    stream_errors = {}
    threads = [threading.Thread(target=read_pictures, daemon=True,
                                args=(port, cameras, until, pictures, stream_errors))]
    for t in threads:
        t.start()

    polls = failed = 0
    took = []
    started = time.monotonic()
    while time.monotonic() < until:
        now = int(time.time())
        midnight = now - now % 86400
        paths = ["/api/cameras"]
        for c in cameras:
            q = "camera=" + urllib.parse.quote(c)
            paths += ["/api/counts?%s&from=%d&to=%d&interval=86400" % (q, midnight, now + 1),
                      "/api/counts?%s&from=%d&to=%d&interval=900" % (q, now - 86400, now + 1),
                      "/api/latest?%s&limit=10" % q]
        begin = time.monotonic()
        for path in paths:
            try:
                conn = http.client.HTTPConnection(HOST, port, timeout=10)
                conn.request("GET", path)
                answer = conn.getresponse()
                answer.read()
                conn.close()
                polls += 1
                if answer.status != 200:
                    failed += 1
            except (OSError, http.client.HTTPException):
                failed += 1
        took.append(time.monotonic() - begin)
        time.sleep(max(0.0, min(POLL_EVERY, until - time.monotonic())))
    for t in threads:
        t.join(timeout=15)
    elapsed = time.monotonic() - started
    with open(out, "w") as f:
        json.dump({"seconds": round(elapsed, 1), "pictures": pictures,
                   "pictures_per_second": {c: round(n / elapsed, 2) for c, n in pictures.items()},
                   "stream_errors": stream_errors, "requests": polls, "failed": failed,
                   "refresh_seconds_mean": round(sum(took) / len(took), 3) if took else None,
                   "refresh_seconds_max": round(max(took), 3) if took else None}, f, indent=1)


if __name__ == "__main__":
    main()
