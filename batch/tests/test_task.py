"""count-task, the job array's task, run as Slurm would run it but without
Slurm, with a stand-in for traffic_count that can be told to fail or wait."""

import json
import os
import signal
import subprocess
import time
import unittest

from batch_test_support import (SAMPLES, STAND_IN, ScratchTest, read_csv, read_json, run, script,
                                  stand_in_video, write)


class CountTask(ScratchTest):
    def setUp(self):
        super().setUp()
        self.outdir = self.path("out")
        os.makedirs(os.path.join(self.outdir, ".quillmor"))
        self.env = dict(os.environ, SLURM_ARRAY_TASK_ID="3", SLURM_ARRAY_JOB_ID="77",
                        SLURM_CPUS_PER_TASK="2")

    def table(self, video_shape):
        video = stand_in_video(self.path("cam.vid"), **video_shape)
        return write(self.path("tasks.json"), json.dumps({
            "program": STAND_IN, "cascade": self.path("cars.xml"), "outdir": self.outdir,
            "tasks": {"3": {"camera": "north", "video": video,
                            "lines": ["0,1,9,1,main", "5,0,5,9"]}}}))

    def outputs(self):
        return [os.path.join(self.outdir, "north" + ext) for ext in (".csv", ".json")]

    def leftovers(self):
        return sorted(f for f in os.listdir(self.outdir) if f != ".quillmor")

    def note(self):
        return os.path.join(self.outdir, ".quillmor", "north.failed")

    def test_writes_complete_outputs_then_does_nothing_again(self):
        table = self.table(dict(crossings=[(5, "main", "in"), (9, "line2", "out")]))
        result = run([script("count-task"), table], env=self.env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.leftovers(), ["north.csv", "north.json"])
        self.assertEqual([row[3:5] for row in read_csv(self.outputs()[0])[1:]],
                         [["main", "in"], ["line2", "out"]])
        self.assertRegex(result.stdout, r"done in [0-9.]+ s, peak resident memory \d+ MiB")

        # A second run of the same task, even one that would fail, keeps them.
        table = self.table(dict(crossings=[], fail=True))
        before = [os.stat(p).st_mtime_ns for p in self.outputs()]
        result = run([script("count-task"), table], env=self.env)
        self.assertEqual(result.returncode, 0)
        self.assertIn("already complete", result.stdout)
        self.assertEqual([os.stat(p).st_mtime_ns for p in self.outputs()], before)

    def test_detectors_replace_the_cascade(self):
        video = stand_in_video(self.path("cam.vid"), crossings=[(5, "main", "in", "buses")])
        table = write(self.path("tasks.json"), json.dumps({
            "program": STAND_IN, "cascade": "", "outdir": self.outdir,
            "tasks": {"3": {"camera": "north", "video": video, "lines": ["0,1,9,1,main"],
                            "detectors": ["cascade:/m/bus.xml=buses", "motion"]}}}))
        result = run([script("count-task"), table], env=self.env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # The stand-in refuses a CASCADE beside --detector, as traffic_count does.
        summary = read_json(self.outputs()[1])
        self.assertEqual(summary["parameters"]["detectors"], ["cascade:/m/bus.xml=buses", "motion"])
        self.assertEqual(read_csv(self.outputs()[0])[1][9], "buses")

    def test_options_of_the_camera_follow_its_lines_and_detectors(self):
        video = stand_in_video(self.path("cam.vid"), crossings=[])
        options = ["--zone", "0,0,9,0,9,9,ramp", "--interval", "300", "--no-shadows"]
        table = write(self.path("tasks.json"), json.dumps({
            "program": STAND_IN, "cascade": "", "outdir": self.outdir,
            "tasks": {"3": {"camera": "north", "video": video, "lines": ["0,1,9,1,main"],
                            "detectors": ["motion"], "options": options}}}))
        result = run([script("count-task"), table], env=self.env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(read_json(self.outputs()[1])["parameters"]["options"], options)

    @unittest.skipUnless(os.path.exists(script("traffic_count")) and SAMPLES,
                         "needs the built traffic_count and the sample data")
    def test_traffic_count_takes_the_detectors_as_the_task_gives_them(self):
        table = write(self.path("tasks.json"), json.dumps({
            "program": script("traffic_count"), "cascade": "", "outdir": self.outdir,
            "tasks": {"3": {"camera": "north",
                            "video": os.path.join(SAMPLES, "traffic_stop.avi"),
                            "lines": ["320,0,320,360,middle"],
                            "detectors": [f"cascade:{os.path.join(SAMPLES, 'cars.xml')}=vans"]}}}))
        result = run([script("count-task"), table], env=self.env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        rows = read_csv(self.outputs()[0])
        self.assertEqual(rows[0][9:], ["class", "speed_kmh", "length_m"])
        self.assertEqual({row[9] for row in rows[1:]}, {"vans"})
        summary = read_json(self.outputs()[1])
        line = summary["lines"][0]
        self.assertEqual(line["classes"], {"vans": {"in": line["in"], "out": line["out"]}})
        self.assertEqual(len(rows) - 1, line["in"] + line["out"])
        self.assertGreater(len(rows), 1)

    def test_failure_leaves_no_outputs_and_a_note_until_success(self):
        table = self.table(dict(crossings=[(5, "main", "in")], fail=True))
        result = run([script("count-task"), table], env=self.env)
        self.assertEqual(result.returncode, 1)
        self.assertIn("traffic_count: made to fail", result.stderr)
        self.assertIn("FAILED after", result.stdout)
        self.assertEqual(self.leftovers(), [])
        with open(self.note()) as f:
            self.assertEqual(f.read(), f"task 77_3 on {os.uname().nodename}: "
                             "traffic_count ended with status 1\n")

        table = self.table(dict(crossings=[(5, "main", "in")]))
        self.assertEqual(run([script("count-task"), table], env=self.env).returncode, 0)
        self.assertFalse(os.path.exists(self.note()))

    def test_killed_or_cancelled_task_leaves_no_outputs(self):
        # SIGKILL to traffic_count (out of memory, a node failure) and SIGTERM
        # to the whole task (scancel, time limit), each in the middle of a run.
        for victim, sig, reason in [("program", signal.SIGKILL, "killed by signal SIGKILL"),
                                    ("task", signal.SIGTERM, "stopped by signal SIGTERM")]:
            with self.subTest(victim=victim):
                table = self.table(dict(crossings=[(5, "main", "in")], seconds=30))
                task = subprocess.Popen([script("count-task"), table], env=self.env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
                child = wait_for_child(task.pid)
                wait_for_file(self.outdir, ".north.csv.")
                os.kill(child, sig)
                if victim == "task":
                    os.kill(task.pid, sig)
                out, _ = task.communicate(timeout=30)
                self.assertEqual(task.returncode, 1, out)
                self.assertEqual(self.leftovers(), [])
                with open(self.note()) as f:
                    self.assertIn(reason, f.read())

    def test_faulty_task_table_is_one_line(self):
        good = {"program": STAND_IN, "cascade": self.path("cars.xml"), "outdir": self.outdir,
                "tasks": {"3": {"camera": "north", "video": self.path("cam.vid"),
                                "lines": []}}}

        def changed(where, key, value):
            table = json.loads(json.dumps(good))
            (table if where == "table" else table["tasks"]["3"])[key] = value
            return json.dumps(table)

        for text, message in [
                (None, "cannot read the task table: No such file or directory"),
                ("{not json", "not a task table ("),
                ("[]", "no task 3 in the task table"),
                (json.dumps(dict(good, tasks={"4": {}})), "no task 3 in the task table"),
                (changed("table", "program", None), "task 3: program is missing"),
                (changed("task", "video", ["a.vid"]), "task 3: video is missing"),
                (changed("task", "video", "a\0.vid"), "task 3: video is missing"),
                (changed("task", "lines", "0,1,9,1"), "task 3: lines is not a list"),
                (changed("task", "camera", "../north"), "task 3: camera '../north' is not a plain"),
                (changed("table", "cascade", ""), "task 3: cascade is missing"),
                (changed("task", "detectors", "motion"), "task 3: detectors is not a list"),
                (changed("task", "detectors", [""]), "task 3: detectors is not a list"),
                (changed("task", "options", "--interval 300"), "task 3: options is not a list"),
        ]:
            with self.subTest(message=message, text=text):
                table = self.path("tasks.json")
                if text is None:
                    table = self.path("none.json")
                else:
                    write(table, text)
                result = run([script("count-task"), table], env=self.env)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, "")
                line, = result.stdout.splitlines()
                self.assertTrue(line.startswith(f"count-task: {table}: {message}"), line)
                self.assertEqual(self.leftovers(), [])

    def test_outputs_that_cannot_be_put_in_place_fail_cleanly(self):
        os.mkdir(self.outputs()[0])  # a folder where the CSV goes
        table = self.table(dict(crossings=[(5, "main", "in")]))
        result = run([script("count-task"), table], env=self.env)
        self.assertEqual(result.returncode, 1)
        self.assertNotIn("Traceback", result.stderr)
        self.assertIn("FAILED after", result.stdout)
        self.assertEqual(self.leftovers(), ["north.csv"])
        self.assertEqual(os.listdir(self.outputs()[0]), [])
        with open(self.note()) as f:
            self.assertIn("cannot put the outputs in place: Is a directory", f.read())

    def test_needs_a_task_index(self):
        env = dict(self.env)
        del env["SLURM_ARRAY_TASK_ID"]
        result = run([script("count-task"), self.table(dict(crossings=[]))], env=env)
        self.assertEqual(result.returncode, 1)
        self.assertIn("SLURM_ARRAY_TASK_ID is not set", result.stdout)


def wait_for_child(pid):
    for _ in range(500):
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = f.read().split()
        except OSError:
            children = []
        if children:
            return int(children[0])
        time.sleep(0.01)
    raise AssertionError(f"process {pid} started no program")


def wait_for_file(folder, prefix):
    for _ in range(500):
        if any(f.startswith(prefix) for f in os.listdir(folder)):
            return
        time.sleep(0.01)
    raise AssertionError(f"no {prefix}* in {folder}")


if __name__ == "__main__":
    unittest.main()
