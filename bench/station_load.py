#!/usr/bin/env python3
"""Load run of traffic_station: CONNECTIONS clients on keep-alive connections
make RATE requests a second in all for SECONDS, against a mix of the API
routes (/api/cameras, /api/counts, /api/latest, /metrics, /), while three
cameras count sample videos (each played LOOPS times over as one file).

    bench/station_load.py BUILD_DIR [--seconds 30] [--connections 50]
                          [--rate 200] [--loops 6] [--out DIR]

The station is run twice on the same videos: once with no clients, then
under the load. Reported: the latency of the requests (p50, p99, max), the
errors (no answer, and answers other than 200, the 503s among them), and how
long the cameras went on counting under the load. The exit status is 0 when
every camera counted the same frames and crossings under the load as without
it, 1 when not (or when the station could not be run).

Only 127.0.0.1 is ever sent to; every loop ends by itself.
"""
import argparse
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SCENES = [("junction", "junction_turns"), ("twoway", "traffic_twoway"),
          ("platoon", "motion_platoon")]
ROUTES = ["/api/cameras", "/api/counts?from=0&interval=900", "/api/latest", "/metrics", "/"]


def fail(message):
    print("station_load: " + message, file=sys.stderr)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def looped_video(samples, scene, loops, out):
    """The scene `loops` times over as one file: its frames are all key
    frames (MJPEG), so copying them end to end loses none."""
    listing = os.path.join(out, scene + ".list")
    with open(listing, "w") as f:
        for _ in range(loops):
            f.write("file '%s'\n" % os.path.join(samples, scene + ".avi"))
    video = os.path.join(out, "%s_x%d.avi" % (scene, loops))
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "concat", "-safe", "0",
                    "-i", listing, "-c", "copy", video], check=True)
    return video


def config_text(port, data, cameras):
    text = '[station]\nlisten = "127.0.0.1:%d"\ndata = "%s"\n\n' % (port, data)
    for name, video, truth in cameras:
        lines = ", ".join('"%s"' % line for line in truth["lines"])
        text += '[[camera]]\nname = "%s"\nsource = "%s"\nlines = [%s]\n\n' % (name, video, lines)
    return text


def get(port, path, timeout=10):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


class Station:
    def __init__(self, program, out, name, cameras):
        self.port = free_port()
        folder = os.path.join(out, name)
        os.makedirs(folder, exist_ok=True)
        config = os.path.join(folder, "station.toml")
        with open(config, "w") as f:
            f.write(config_text(self.port, os.path.join(folder, "data"), cameras))
        self.log_path = os.path.join(folder, "stderr.log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen([program, config], stderr=self.log, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while "serving http://" not in open(self.log_path).read():
            if self.process.poll() is not None or time.monotonic() > deadline:
                fail("traffic_station did not start: " + open(self.log_path).read())
            time.sleep(0.05)

    def cameras(self):
        try:
            status, body = get(self.port, "/api/cameras")
        except OSError:
            return None
        return json.loads(body) if status == 200 else None

    def wait_ended(self, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            cameras = self.cameras()
            if cameras and all(c["state"] in ("ended", "failed") for c in cameras):
                return {c["name"]: (c["state"], c["frames"],
                                    {l["name"]: (l["in"], l["out"]) for l in c["lines"]})
                        for c in cameras}
            time.sleep(0.5)
        fail("the cameras did not end within %d s" % limit)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = "killed"
        self.log.close()
        return status


def client(port, period, offset, end, results, lock):
    """One keep-alive connection: a request every `period` seconds, on its
    own schedule; a late answer is followed at once by the next request."""
    latencies, failures, statuses = [], 0, {}
    connection = None
    due = time.monotonic() + offset
    turn = int(offset * 1000)
    while due < end:
        pause = due - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        path = ROUTES[turn % len(ROUTES)]
        turn += 1
        start = time.monotonic()
        try:
            if connection is None:
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            connection.request("GET", path)
            response = connection.getresponse()
            response.read()
            latencies.append(time.monotonic() - start)
            statuses[response.status] = statuses.get(response.status, 0) + 1
            if response.getheader("Connection", "").lower() == "close":
                connection.close()
                connection = None
        except (OSError, http.client.HTTPException):
            failures += 1
            if connection is not None:
                connection.close()
            connection = None
        due += period
    if connection is not None:
        connection.close()
    with lock:
        results["latencies"].extend(latencies)
        results["failures"] += failures
        for status, n in statuses.items():
            results["statuses"][status] = results["statuses"].get(status, 0) + n


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--connections", type=int, default=50)
    parser.add_argument("--rate", type=float, default=200, help="requests a second in all")
    parser.add_argument("--loops", type=int, default=6, help="times each video is played over")
    parser.add_argument("--samples", help="the sample videos (default BUILD/sample-data)")
    parser.add_argument("--out", help="folder for the runs' files (default a new one in /tmp)")
    args = parser.parse_args()

    program = os.path.join(args.build, "station", "traffic_station")
    samples = os.path.abspath(args.samples or os.path.join(args.build, "sample-data"))
    out = args.out or tempfile.mkdtemp(prefix="station-load.")
    os.makedirs(out, exist_ok=True)
    if not os.access(program, os.X_OK):
        fail("no %s (build the tree first)" % program)
    cameras = []
    for name, scene in SCENES:
        with open(os.path.join(samples, scene + ".truth.json")) as f:
            truth = json.load(f)
        cameras.append((name, looped_video(samples, scene, args.loops, out), truth))
    print("station_load: 3 cameras, each a sample video played %d times over; files in %s"
          % (args.loops, out))

    started = time.monotonic()
    quiet = Station(program, out, "quiet", cameras)
    alone = quiet.wait_ended(600)
    quiet.stop()
    print("station_load: without clients the cameras counted in %.1f s" % (time.monotonic() - started))

    loaded = Station(program, out, "loaded", cameras)
    results = {"latencies": [], "failures": 0, "statuses": {}}
    lock = threading.Lock()
    period = args.connections / args.rate
    start = time.monotonic()
    end = start + args.seconds
    threads = [threading.Thread(target=client, args=(loaded.port, period, period * i / args.connections,
                                                     end, results, lock))
               for i in range(args.connections)]
    for t in threads:
        t.start()
    counting_until = None
    while any(t.is_alive() for t in threads):
        time.sleep(0.5)
        cameras_now = loaded.cameras()
        if counting_until is None and cameras_now and all(c["state"] in ("ended", "failed")
                                                          for c in cameras_now):
            counting_until = time.monotonic() - start
    for t in threads:
        t.join()
    under_load = loaded.wait_ended(600)
    status = loaded.stop()

    latencies = results["latencies"]
    answered = len(latencies)
    not_ok = sum(n for s, n in results["statuses"].items() if s != 200)
    print("station_load: %d connections, %.0f requests/s asked for %.0f s: %d answered (%.1f/s)"
          % (args.connections, args.rate, args.seconds, answered, answered / args.seconds))
    print("station_load: latency p50 %.1f ms, p99 %.1f ms, max %.1f ms"
          % (1000 * percentile(latencies, 0.5), 1000 * percentile(latencies, 0.99),
             1000 * (max(latencies) if latencies else float("nan"))))
    print("station_load: errors: %d without an answer, %d answers not 200 %s"
          % (results["failures"], not_ok,
             json.dumps({str(s): n for s, n in sorted(results["statuses"].items())})))
    print("station_load: the cameras counted for %s of the load"
          % ("all %.0f s" % args.seconds if counting_until is None else "the first %.1f s" % counting_until))
    same = True
    for name, _, _ in cameras:
        if under_load.get(name) != alone.get(name):
            same = False
            print("station_load: camera %s: %s under load, %s without"
                  % (name, under_load.get(name), alone.get(name)), file=sys.stderr)
        else:
            state, frames, totals = alone[name]
            print("station_load: camera %s: %s, %d frames, %s, as without clients"
                  % (name, state, frames, totals))
    if status != 0:
        print("station_load: traffic_station ended with %s; see %s" % (status, loaded.log_path),
              file=sys.stderr)
    return 0 if same and status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
