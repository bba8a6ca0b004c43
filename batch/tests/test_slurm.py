"""Batch counting on a real single-node Slurm cluster (local-cluster, started
by the CTest fixture): six videos with known truth, then tasks that fail and
a resubmission that redoes only them.

Each video's truth is checked twice: against the totals written next to the
sample video, and against traffic_count run directly on the same video.
"""

import os
import shutil
import signal
import subprocess
import time
import unittest

from batch_test_support import SAMPLES, ScratchTest, read_csv, read_json, run, script, write

PROGRAM = script("traffic_count")
CASCADE = os.path.join(SAMPLES, "cars.xml")
direct_runs = {}  # video -> (csv rows, json summary) of traffic_count run directly


def sample_videos():
    """The synthetic traffic videos of the sample data that the sample
    cascade counts (traffic_*; the motion_* scenes are for the motion
    detector), with their lines and true totals: [(video, lines, truth)],
    truth as {line: (in, out)}."""
    videos = []
    for name in sorted(os.listdir(SAMPLES)):
        if name.startswith("traffic_") and name.endswith(".truth.json"):
            truth = read_json(os.path.join(SAMPLES, name))
            videos.append((os.path.join(SAMPLES, truth["video"]), truth["lines"],
                           {line: (t["in"], t["out"]) for line, t in truth["totals"].items()}))
    if not videos:
        raise AssertionError(f"no *.truth.json beside the sample videos in {SAMPLES}")
    return videos


def direct(video, lines):
    """traffic_count's own result on a video, run once per test run."""
    key = (video, tuple(lines))
    if key not in direct_runs:
        folder = os.path.join(os.environ.get("TMPDIR", "/tmp"),
                              f"quillmor-direct-{os.getpid()}-{len(direct_runs)}")
        os.makedirs(folder, exist_ok=True)
        try:
            csv_path, json_path = (os.path.join(folder, "out" + e) for e in (".csv", ".json"))
            args = [PROGRAM, CASCADE, video, "--no-window", "--csv", csv_path,
                    "--json", json_path]
            for line in lines:
                args += ["--line", line]
            result = run(args)
            if result.returncode != 0:
                raise AssertionError(f"traffic_count on {video}: {result.stderr}")
            direct_runs[key] = (read_csv(csv_path)[1:], read_json(json_path))
        finally:
            shutil.rmtree(folder, True)
    return direct_runs[key]


def squeue(job, *fields):
    result = run(["squeue", "-h", "-t", "all", "-j", job, "-o", " ".join(fields)])
    return result.stdout.split("\n") if result.returncode == 0 else []


def wait_for_job(job, timeout=900):
    """Waits until no task of the job is pending or running."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        states = [line.split()[1] for line in squeue(job, "%K", "%T") if line.strip()]
        if not any(s in ("PENDING", "RUNNING", "CONFIGURING", "COMPLETING", "SUSPENDED")
                   for s in states):
            return
        time.sleep(0.5)
    raise AssertionError(f"job {job} did not finish within {timeout} s")


def task_states(job):
    """{array index: state} of a finished job."""
    return {int(line.split()[0]): line.split()[1]
            for line in squeue(job, "%K", "%T") if line.strip()}


def find_program(video):
    """The pid of the traffic_count counting `video`, once it runs."""
    for _ in range(3000):
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if video.encode() in args and os.path.basename(args[0]) != b"python3" \
                    and b"--csv" in args:
                return int(pid)
        time.sleep(0.01)
    raise AssertionError(f"traffic_count on {video} never ran")


class LocalCluster(unittest.TestCase):
    def test_second_start_keeps_the_running_cluster(self):
        folder = os.path.dirname(os.environ["SLURM_CONF"])
        pids = {}
        for daemon in ("munged", "slurmctld", "slurmd"):
            with open(os.path.join(folder, "run", daemon + ".pid")) as f:
                pids[daemon] = f.read().strip()
        result = run([script("local-cluster"), "start", folder])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, f"export SLURM_CONF={os.environ['SLURM_CONF']}\n")
        for daemon, pid in pids.items():
            with open(os.path.join(folder, "run", daemon + ".pid")) as f:
                self.assertEqual(f.read().strip(), pid, daemon)
        self.assertIn(run(["sinfo", "-h", "-o", "%T"]).stdout.strip(),
                      ("idle", "mixed", "allocated"))


class BatchOnSlurm(ScratchTest):
    def submit(self, manifest, outdir):
        result = run([script("submit-counts"), manifest, outdir, "--cascade", CASCADE,
                      "--program", PROGRAM])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"^submitted job \d+")
        return result.stdout.split()[2].rstrip(":"), result.stdout

    def manifest(self, entries, options=None):
        """entries: [(video, camera, lines)], options: {camera: more fields}
        -> manifest path."""
        return write(self.path("cameras.txt"), "# cameras of the test\n" + "".join(
            f"{video} camera={camera} " + " ".join(f"line={s}" for s in lines)
            + " " + (options or {}).get(camera, "") + "\n"
            for video, camera, lines in entries))

    def assert_merged_equals_truth(self, outdir, entries, truths):
        summary = read_csv(os.path.join(outdir, "summary.csv"))
        expected = [["camera", "line", "in", "out"]]
        crossings = []
        for (video, camera, lines), truth in zip(entries, truths):
            rows, totals = direct(video, lines)
            self.assertEqual({l["name"]: (l["in"], l["out"]) for l in totals["lines"]}, truth,
                             f"traffic_count run directly on {video}")
            expected += [[camera, name, str(i), str(o)] for name, (i, o) in truth.items()]
            crossings += [[camera] + r for r in sorted(rows, key=lambda r: (float(r[1]),
                                                                            int(r[0])))]
        self.assertEqual(summary, expected)
        # Every crossing once: none lost, none counted twice.
        self.assertEqual(read_csv(os.path.join(outdir, "all-crossings.csv"))[1:], crossings)

    def six_cameras(self):
        videos = sample_videos()
        entries, truths = [], []
        for i in range(6):
            video, lines, truth = videos[i % len(videos)]
            entries.append((video, f"cam{i + 1}", lines))
            truths.append(truth)
        return entries, truths

    def test_six_videos_merge_to_the_truth(self):
        entries, truths = self.six_cameras()
        # Study options of one camera reach its traffic_count; they change
        # what the summary holds, not the totals.
        manifest = self.manifest(entries, {"cam2": "interval=5 zone=0,0,200,0,200,200,corner"})
        outdir = self.path("out")
        job, _ = self.submit(manifest, outdir)
        wait_for_job(job)
        self.assertEqual(task_states(job), {i: "COMPLETED" for i in range(6)})

        result = run([script("merge-counts"), manifest, outdir, "--interval", "0.1"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("merged 6 of 6 videos", result.stdout)
        self.assert_merged_equals_truth(outdir, entries, truths)
        intervals = read_csv(os.path.join(outdir, "intervals.csv"))[1:]
        for (_, camera, _), truth in zip(entries, truths):
            for name, (n_in, n_out) in truth.items():
                rows = [r for r in intervals if r[:2] == [camera, name]]
                self.assertEqual((sum(int(r[3]) for r in rows), sum(int(r[4]) for r in rows)),
                                 (n_in, n_out))
            self.assertTrue(os.path.getsize(os.path.join(outdir, camera + ".png")) > 0)
        studied = read_json(os.path.join(outdir, "cam2.json"))
        self.assertEqual(studied["intervals"]["seconds"], 5)
        self.assertEqual([z["name"] for z in studied["zones"]], ["corner"])

    def test_failed_tasks_are_reported_and_redone_alone(self):
        entries, truths = self.six_cameras()
        entries, truths = entries[:4], truths[:4]
        # Camera 2's task is cancelled in the middle; camera 4's traffic_count
        # is killed (as by the kernel when out of memory). Their videos pass
        # the check at submission: the faults come only once they run.
        victim = self.path("victim" + os.path.splitext(entries[1][0])[1])
        shutil.copyfile(entries[1][0], victim)
        killed = self.path("killed" + os.path.splitext(entries[3][0])[1])
        shutil.copyfile(entries[3][0], killed)
        good = entries[3][0]
        entries[1] = (victim, entries[1][1], entries[1][2])
        entries[3] = (killed, entries[3][1], entries[3][2])
        manifest = self.manifest(entries)
        outdir = self.path("out")
        job, _ = self.submit(manifest, outdir)

        pid = find_program(victim)
        os.kill(pid, signal.SIGSTOP)  # held in the middle of its video
        subprocess.run(["scancel", f"{job}_1"], check=True)
        os.kill(find_program(killed), signal.SIGKILL)
        wait_for_job(job)
        self.assertEqual(task_states(job), {0: "COMPLETED", 1: "CANCELLED", 2: "COMPLETED",
                                            3: "FAILED"})

        result = run([script("merge-counts"), manifest, outdir])
        self.assertEqual(result.returncode, 1)
        problems = result.stderr.splitlines()
        self.assertEqual(len(problems), 2, result.stderr)
        self.assertRegex(problems[0], r"^merge-counts: cam2: failed \(task \d+_1 on .*: "
                         r"stopped by signal SIGTERM")
        self.assertRegex(problems[1], r"^merge-counts: cam4: failed \(task \d+_3 on .*: "
                         r"traffic_count was killed by signal SIGKILL\)")
        self.assertEqual([r[0] for r in read_csv(os.path.join(outdir, "summary.csv"))[1:]],
                         [camera for (_, camera, _), truth in ((entries[0], truths[0]),
                                                               (entries[2], truths[2]))
                          for _ in truth])
        self.assertEqual(sorted(f for f in os.listdir(outdir) if f.startswith(("cam2.", "cam4."))),
                         [])
        kept = {c: os.stat(os.path.join(outdir, c + ".csv")).st_ino for c in ("cam1", "cam3")}

        # The same manifest again: only tasks 1 and 3 run.
        job2, text = self.submit(manifest, outdir)
        self.assertIn("2 task(s) for 2 of 4 videos (2 already counted)", text)
        wait_for_job(job2)
        self.assertEqual(task_states(job2), {1: "COMPLETED", 3: "COMPLETED"})
        self.assertEqual({c: os.stat(os.path.join(outdir, c + ".csv")).st_ino for c in kept},
                         kept)
        result = run([script("merge-counts"), manifest, outdir])
        self.assertEqual(result.returncode, 0, result.stderr)
        entries[3] = (good, entries[3][1], entries[3][2])
        self.assert_merged_equals_truth(outdir, entries, truths)


if __name__ == "__main__":
    unittest.main()
