#!/usr/bin/python3
"""Times the batch counting of six sample videos on the local Slurm cluster
against counting them one after another, and reports the tasks' peak memory.

    bench/batch_slurm.py [--build build] [--videos 6]

Needs a build tree with traffic_count and the sample data, and root (it
starts local-cluster in BUILD/batch/bench-slurm and stops it afterwards).
The batch runs as submit-counts makes it: one task per video, one core per
task. The sequential runs are plain traffic_count --no-window with its
default threads (all cores). Sanity check: the batch's merged summary must
equal the sequential runs' totals, or the figures are not printed.

Peak memory comes from two places: Slurm's own accounting of the running
tasks (sstat's MaxRSS of each batch step, sampled by jobacct_gather/linux
every second; the local cluster has no accounting database, so sacct has
nothing once a task ends) and each task's own measure of traffic_count
(getrusage of the finished child, in the task logs).
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "batch", "tests"))


def sh(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, check=True, **kw).stdout


def kib(text):
    m = re.match(r"([0-9.]+)([KMG]?)", text)
    return float(m.group(1)) * {"": 1 / 1024, "K": 1, "M": 1024, "G": 1024 ** 2}[m.group(2)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--videos", type=int, default=6)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    bin_dir = os.path.join(build, "batch")
    os.environ["QUILLMOR_BATCH_BIN"] = bin_dir
    os.environ["QUILLMOR_SAMPLE_DIR"] = os.path.join(build, "sample-data")
    import test_slurm  # the sample videos and their truth, as the tests use them

    samples = test_slurm.sample_videos()
    entries = [(samples[i % len(samples)], f"cam{i + 1}") for i in range(args.videos)]
    work = tempfile.mkdtemp(prefix="quillmor-bench-")
    slurm_dir = os.path.join(bin_dir, "bench-slurm")
    try:
        conf = sh([os.path.join(bin_dir, "local-cluster"), "start", slurm_dir]).split("=", 1)[1]
        os.environ["SLURM_CONF"] = conf.strip()
        manifest = os.path.join(work, "cameras.txt")
        with open(manifest, "w") as f:
            for (video, lines, _), camera in entries:
                f.write(f"{video} camera={camera} "
                        + " ".join(f"line={s}" for s in lines) + "\n")

        outdir = os.path.join(work, "out")
        start = time.monotonic()
        out = sh([os.path.join(bin_dir, "submit-counts"), manifest, outdir,
                  "--cascade", test_slurm.CASCADE])
        job = out.split()[2].rstrip(":")
        peak_kib = {}
        while True:
            running = sh(["squeue", "-h", "-j", job, "-o", "%A %T"]).split("\n")
            raw = [line.split()[0] for line in running if line.strip()]
            if not raw:
                break
            stat = subprocess.run(["sstat", "-a", "-n", "-P", "-o", "JobID,MaxRSS", "-j",
                                   ",".join(raw)], capture_output=True, text=True).stdout
            for line in stat.splitlines():
                step, _, rss = line.partition("|")
                if step.endswith(".batch") and rss:
                    peak_kib[step] = max(peak_kib.get(step, 0), kib(rss))
            time.sleep(0.5)
        batch_s = time.monotonic() - start
        merged = subprocess.run([os.path.join(bin_dir, "merge-counts"), manifest, outdir],
                                capture_output=True, text=True)
        if merged.returncode != 0:
            sys.exit(f"merge failed: {merged.stderr}")
        task_peaks = []
        for log in os.listdir(os.path.join(outdir, "logs")):
            with open(os.path.join(outdir, "logs", log)) as f:
                m = re.search(r"peak resident memory (\d+) MiB", f.read())
            if m:
                task_peaks.append(int(m.group(1)))

        start = time.monotonic()
        sequential = {}
        for (video, lines, _), camera in entries:
            summary = os.path.join(work, camera + "-direct.json")
            command = [test_slurm.PROGRAM, test_slurm.CASCADE, video, "--no-window",
                       "--json", summary]
            for line in lines:
                command += ["--line", line]
            sh(command)
            with open(summary) as f:
                sequential[camera] = [[camera, l["name"], str(l["in"]), str(l["out"])]
                                      for l in json.load(f)["lines"]]
        sequential_s = time.monotonic() - start

        with open(os.path.join(outdir, "summary.csv")) as f:
            batch_rows = [line.split(",") for line in f.read().split()[1:]]
        if batch_rows != [row for _, camera in entries for row in sequential[camera]]:
            sys.exit("the batch's summary differs from the sequential runs: no figures")
        cores = os.cpu_count()
        print(f"{args.videos} videos on {cores} cores: batch on the local cluster "
              f"{batch_s:.1f} s (submission to the last task's end), sequential "
              f"traffic_count runs {sequential_s:.1f} s")
        print("peak resident memory per task: Slurm (sstat MaxRSS of the batch step) "
              + ", ".join(f"{v / 1024:.0f}" for v in sorted(peak_kib.values())) + " MiB; "
              "the tasks' own measure of traffic_count "
              + ", ".join(str(v) for v in sorted(task_peaks)) + " MiB")
    finally:
        subprocess.run([os.path.join(bin_dir, "local-cluster"), "stop", slurm_dir])
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
