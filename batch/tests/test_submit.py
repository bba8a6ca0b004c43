"""submit-counts: what it refuses before submitting, and what it hands sbatch.

A stand-in sbatch on PATH records its arguments, so these run without Slurm.
"""

import json
import os
import re
import stat
import sys
import unittest

from batch_test_support import BIN, SAMPLES, ScratchTest, STAND_IN, read_json, run, script, write

STUB_SBATCH = """#!/bin/sh
calls=$(cat "$STUB_ARGS" 2>/dev/null | grep -c '^--end--$')
if [ -n "$STUB_FAIL" ] && [ "$calls" -ge "${STUB_FAIL_AFTER:-0}" ]; then
  echo "sbatch: error: $STUB_FAIL" >&2; exit 1
fi
printf '%s\\n' "$@" --end-- >> "$STUB_ARGS"
echo $((42 + calls))
"""
STUB_SCONTROL = """#!/bin/sh
echo "MaxArraySize            = ${STUB_MAX_ARRAY:-1001}"
"""


class SubmitCounts(ScratchTest):
    def setUp(self):
        super().setUp()
        bin_dir = self.path("stub-bin")
        for name, text in (("sbatch", STUB_SBATCH), ("scontrol", STUB_SCONTROL)):
            stub = write(os.path.join(bin_dir, name), text)
            os.chmod(stub, os.stat(stub).st_mode | stat.S_IEXEC)
        self.args_file = self.path("sbatch-args")
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"],
                        STUB_ARGS=self.args_file)
        self.cascade = write(self.path("cars.xml"), "<opencv_storage/>\n")
        for name in ("a", "b", "c"):
            write(self.path("videos", name + ".avi"), "not empty")
        self.outdir = self.path("out")

    def submit(self, manifest_text, *extra, env=None):
        manifest = write(self.path("videos", "list.txt"), manifest_text)
        result = run([script("submit-counts"), manifest, self.outdir, "--cascade", self.cascade,
                      "--program", STAND_IN, *extra], env=env or self.env)
        return manifest, result

    def sbatch_calls(self):
        """The arguments of each sbatch call."""
        with open(self.args_file) as f:
            return [call.strip("\n").split("\n")
                    for call in f.read().split("--end--\n") if call.strip()]

    def sbatch_args(self):
        calls = self.sbatch_calls()
        self.assertEqual(len(calls), 1)
        return calls[0]

    def test_refuses_every_faulty_entry_and_submits_nothing(self):
        # One entry per fault; each is named with its manifest line.
        cases = [
            ("a.avi line=1,2,3", "line '1,2,3' needs X1,Y1,X2,Y2"),
            ("a.avi line=1,2,x,4", "not a number"),
            ("a.avi line=5,5,5,5,stop", "zero length"),
            ("a.avi line=0,1,2,3,two words", "unknown field 'words'"),
            ("a.avi colour=red", "unknown field 'colour=red'"),
            ("a.avi line=0,0,9,9,n line=0,1,9,9,n", "two lines named 'n'"),
            ("missing.avi", "missing.avi: no such file"),
            (". camera=here", "not a regular file"),
            ("a.avi camera=summary", "unusable camera name 'summary'"),
            ("a.avi camera=../up", "unusable camera name '../up'"),
            ("camera=x a.avi", "must start with the video's path"),
            ("detector=motion a.avi", "must start with the video's path"),
            ("a.avi detector=haar:cars.xml", "detector 'haar:cars.xml': expected cascade:FILE"),
            ("a.avi detector=cascade:", "detector 'cascade:': no cascade file"),
            ("a.avi detector=cascade:cars.xml=", "detector 'cascade:cars.xml=': no class"),
            ("a.avi detector=motion:fast", "motion takes nothing after it"),
            ("a.avi detector=dnn:=x.cfg", "detector 'dnn:=x.cfg': no model file"),
            ("a.avi detector=cascade:none.xml",
             f"detector 'cascade:none.xml': {self.path('videos', 'none.xml')}: no such file"),
            ("a.avi detector=dnn:m.weights=none.cfg", "none.cfg: no such file"),
            ("a.avi calibration=none.txt",
             f"calibration 'none.txt': {self.path('videos', 'none.txt')}: no such file"),
            ("a.avi interval=", "'interval=': interval needs a value (interval=VALUE)"),
            ("a.avi no-shadows=yes", "'no-shadows=yes': no-shadows takes no value"),
            ("a.avi interval=60 interval=90", "'interval=90': interval is given twice"),
            ("a.avi csv=a.csv", "'csv=a.csv': the batch writes OUTDIR/<camera>.csv"),
            ("a.avi intervals=i.csv", "'intervals=i.csv': the batch writes only"),
            ("a.avi threads=4", "'threads=4': each task uses the cores Slurm gives it"),
        ]
        for entry, message in cases:
            with self.subTest(entry=entry):
                manifest, result = self.submit(f"# cameras\nb.avi\n\n{entry}\n")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(f"submit-counts: {manifest}:4: ", result.stderr)
                self.assertIn(message, result.stderr)
                self.assertTrue(result.stderr.rstrip().endswith("nothing submitted"))
                self.assertFalse(os.path.exists(self.args_file))
                self.assertFalse(os.path.exists(self.outdir))

    def test_reports_each_problem_on_its_own_line(self):
        os.makedirs(self.path("videos", "other"))
        write(self.path("videos", "other", "a.avi"), "x")
        manifest, result = self.submit("a.avi\nother/a.avi\nc.avi line=1\n"
                                       "gone.avi camera=c\n")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.splitlines(), [
            f"submit-counts: {manifest}:2: camera 'a' is already used on line 1",
            f"submit-counts: {manifest}:3: line '1' needs X1,Y1,X2,Y2 and an optional name",
            f"submit-counts: {manifest}:4: camera 'c' is already used on line 3",
            f"submit-counts: {manifest}:4: {self.path('videos', 'gone.avi')}: no such file",
            "submit-counts: nothing submitted"])

    def test_refuses_empty_manifest_bad_program_and_cascade(self):
        for manifest_text, extra, message in [
                ("# nothing yet\n\n", [], "the manifest lists no video"),
                ("a.avi\n", ["--program", self.cascade], "not an executable program"),
                ("a.avi\n", ["--cascade", self.path("none.xml")], "none.xml: no such file"),
                ("a.avi\n", ["--array=0-3"], "makes the job array itself")]:
            with self.subTest(message=message):
                _, result = self.submit(manifest_text, *extra)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(self.args_file))

    def test_submits_one_array_with_the_users_sbatch_options(self):
        manifest, result = self.submit(
            "# two cameras of the north junction\n"
            f"a.avi camera=north line=0,180,640,180,main line=320,0,320,360\n"
            f"{self.path('videos', 'b.avi')}   # absolute path\n"
            "c.avi camera=east\n",
            "--partition=batch", "--time", "30", "--mem=1G")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("submitted job 42: 3 task(s)", result.stdout)
        args = self.sbatch_args()
        self.assertIn("--array=0-2", args)
        # The user's options follow the suite's, so they win where both speak.
        self.assertEqual(args[-6:-2], ["--partition=batch", "--time", "30", "--mem=1G"])
        self.assertEqual(os.path.basename(args[-2]), "count-task")
        table = read_json(args[-1])
        self.assertEqual(table["program"], STAND_IN)
        self.assertEqual(table["cascade"], self.cascade)
        self.assertEqual(table["outdir"], self.outdir)
        self.assertEqual(table["tasks"], {
            "0": {"camera": "north", "video": self.path("videos", "a.avi"),
                  "lines": ["0,180,640,180,main", "320,0,320,360"]},
            "1": {"camera": "b", "video": self.path("videos", "b.avi"), "lines": []},
            "2": {"camera": "east", "video": self.path("videos", "c.avi"), "lines": []}})

    def test_detectors_of_a_video_go_into_its_task_with_their_files_made_absolute(self):
        write(self.path("videos", "models", "bus.xml"), "<opencv_storage/>\n")
        write(self.path("videos", "m.weights"), "w")
        write(self.path("videos", "m.cfg"), "c")
        # No cascade of the job's own is needed when every video has detectors.
        manifest = write(self.path("videos", "list.txt"),
                         "a.avi detector=cascade:models/bus.xml=buses detector=motion "
                         f"detector=cascade:{self.cascade}\n"
                         "b.avi detector=dnn:m.weights=m.cfg line=0,1,9,1,main\n")
        result = run([script("submit-counts"), manifest, self.outdir, "--program", STAND_IN,
                      "--cascade", self.path("none.xml")], env=self.env)
        self.assertEqual(result.returncode, 1)
        self.assertIn("none.xml: no such file", result.stderr)
        result = run([script("submit-counts"), manifest, self.outdir, "--program", STAND_IN],
                     env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        table = read_json(self.sbatch_args()[-1])
        self.assertEqual(table["tasks"], {
            "0": {"camera": "a", "video": self.path("videos", "a.avi"), "lines": [],
                  "detectors": [f"cascade:{self.path('videos', 'models', 'bus.xml')}=buses",
                                "motion", f"cascade:{self.cascade}"]},
            "1": {"camera": "b", "video": self.path("videos", "b.avi"),
                  "lines": ["0,1,9,1,main"],
                  "detectors": [f"dnn:{self.path('videos', 'm.weights')}="
                                f"{self.path('videos', 'm.cfg')}"]}})

    def test_options_of_a_video_are_checked_by_traffic_count_and_go_into_its_task(self):
        write(self.path("videos", "cal.txt"), "0 0 0 0\n")
        log = self.path("stand-in.log")
        env = dict(self.env, STAND_IN_LOG=log)
        manifest, result = self.submit(
            "a.avi zone=0,0,9,0,9,9,ramp zone=1,1,5,1,5,5 interval=300 calibration=cal.txt "
            "no-shadows line=0,1,9,1\nb.avi\n", env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        options = ["--zone", "0,0,9,0,9,9,ramp", "--zone", "1,1,5,1,5,5", "--interval", "300",
                   "--calibration", self.path("videos", "cal.txt"), "--no-shadows"]
        tasks = read_json(self.sbatch_args()[-1])["tasks"]
        self.assertEqual(tasks["0"]["options"], options)
        self.assertNotIn("options", tasks["1"])
        # Each video was checked first with the arguments its task gives.
        with open(log) as f:
            checks = sorted(json.loads(line) for line in f)
        self.assertEqual(checks, [
            ["--check", "--no-window", self.cascade, self.path("videos", "a.avi"),
             "--line", "0,1,9,1", *options],
            ["--check", "--no-window", self.cascade, self.path("videos", "b.avi")]])

    def test_what_traffic_count_check_refuses_is_named_by_manifest_line(self):
        write(self.path("videos", "c.avi"), json.dumps({"check": [
            '--interval "nan": must be a number from 1 to 31557600',
            '--zone "1,2": needs three points or more']}))
        manifest, result = self.submit("a.avi\nc.avi interval=nan zone=1,2\n")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.splitlines(), [
            f'submit-counts: {manifest}:2: traffic_count: --interval "nan": must be a number '
            "from 1 to 31557600",
            f'submit-counts: {manifest}:2: traffic_count: --zone "1,2": needs three points or '
            "more",
            "submit-counts: nothing submitted"])
        self.assertFalse(os.path.exists(self.args_file))
        self.assertFalse(os.path.exists(self.outdir))

    @unittest.skipUnless(os.path.exists(script("traffic_count")) and SAMPLES,
                         "needs the built traffic_count and the sample data")
    def test_the_real_traffic_count_checks_each_line(self):
        video = os.path.join(SAMPLES, "traffic_stop.avi")
        cascade = os.path.join(SAMPLES, "cars.xml")
        manifest = write(self.path("videos", "list.txt"),
                         f"{video} camera=good interval=300 zone=0,0,200,0,200,200,ramp\n"
                         f"{video} camera=bad interval=nan\n")
        command = [script("submit-counts"), manifest, self.outdir, "--cascade", cascade]
        result = run(command, env=self.env)
        self.assertEqual(result.returncode, 1)
        problems = result.stderr.splitlines()
        self.assertEqual(problems[-1], "submit-counts: nothing submitted")
        self.assertTrue(problems[:-1], result.stderr)
        for line in problems[:-1]:
            self.assertTrue(line.startswith(f"submit-counts: {manifest}:2: traffic_count: "),
                            line)
        self.assertIn("interval", result.stderr)
        self.assertFalse(os.path.exists(self.args_file))

        write(manifest, f"{video} camera=good interval=300 zone=0,0,200,0,200,200,ramp\n")
        result = run(command, env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read_json(self.sbatch_args()[-1])["tasks"]["0"]["options"],
                         ["--interval", "300", "--zone", "0,0,200,0,200,200,ramp"])

    @unittest.skipUnless(os.path.exists(script("traffic_count")),
                         "needs the built traffic_count")
    def test_every_option_of_traffic_count_is_known_to_the_manifest(self):
        # A new option of traffic_count must be given its place here too:
        # taken from the manifest (with or without a value) or set by the batch.
        sys.path.insert(0, BIN)
        import quillmor_batch as qb
        result = run([script("traffic_count"), "--help"])
        found = {m.group(1): bool(m.group(2)) for m in re.finditer(
            r"^\s+(?:-\w,)?--([a-z][a-z-]*)( [A-Z]+)?", result.stdout, re.MULTILINE)}
        self.assertIn("zone", found)
        for name, takes_value in found.items():
            with self.subTest(option=name):
                if name in ("help", "line", "detector") or name in qb.BATCH_OPTIONS:
                    continue
                self.assertIn(name, qb.CAMERA_OPTIONS)
                self.assertEqual(qb.CAMERA_OPTIONS[name][0] != "flag", takes_value)

    def test_resubmission_leaves_out_complete_videos(self):
        manifest_text = "a.avi\nb.avi\nc.avi\n"
        os.makedirs(self.outdir)
        for name in ("a", "c"):
            write(os.path.join(self.outdir, name + ".csv"), "frame\n")
            write(os.path.join(self.outdir, name + ".json"), "{}")
        # A CSV without its JSON is not complete.
        write(os.path.join(self.outdir, "b.csv"), "frame\n")
        _, result = self.submit(manifest_text)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("1 task(s) for 1 of 3 videos (2 already counted)", result.stdout)
        args = self.sbatch_args()
        self.assertIn("--array=1", args)
        self.assertEqual(list(read_json(args[-1])["tasks"]), ["1"])

        write(os.path.join(self.outdir, "b.json"), "{}")
        os.remove(self.args_file)
        _, result = self.submit(manifest_text)
        self.assertEqual(result.returncode, 0)
        self.assertIn("already counted", result.stdout)
        self.assertIn("nothing submitted", result.stdout)
        self.assertFalse(os.path.exists(self.args_file))

    def test_long_manifest_goes_in_as_arrays_within_max_array_size(self):
        env = dict(self.env, STUB_MAX_ARRAY="2")
        _, result = self.submit("a.avi\nb.avi\nc.avi camera=east\n", env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("submitted jobs 42, 43: 3 task(s)", result.stdout)
        first, second = self.sbatch_calls()
        self.assertIn("--array=0-1", first)
        self.assertIn("--array=0", second)
        self.assertEqual(read_json(second[-1])["tasks"],
                         {"0": {"camera": "east", "video": self.path("videos", "c.avi"),
                                "lines": []}})

        # A refusal part-way says what went in and what did not.
        os.remove(self.args_file)
        env = dict(env, STUB_FAIL="QOSMaxSubmitJobPerUserLimit", STUB_FAIL_AFTER="1")
        _, result = self.submit("a.avi\nb.avi\nc.avi\n", env=env)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.splitlines(), [
            "submit-counts: sbatch refused the job: sbatch: error: QOSMaxSubmitJobPerUserLimit",
            "submit-counts: submitted before that: job(s) 42 for videos 1 to 2 of the "
            "manifest; the rest was not submitted"])

    def test_reports_sbatch_refusal(self):
        env = dict(self.env, STUB_FAIL="invalid partition specified: nope")
        _, result = self.submit("a.avi\n", "--partition=nope", env=env)
        self.assertEqual(result.returncode, 1)
        self.assertIn("sbatch refused the job: sbatch: error: invalid partition specified: nope",
                      result.stderr)
        # No task table is left for a job that does not exist.
        self.assertEqual(os.listdir(os.path.join(self.outdir, ".quillmor")), [])

    def test_unwritable_task_table_is_one_line_and_nothing_submitted(self):
        # A state folder where no file can be made, even by root.
        os.makedirs(self.outdir)
        os.symlink("/proc/self", os.path.join(self.outdir, ".quillmor"))
        _, result = self.submit("a.avi\n")
        self.assertEqual(result.returncode, 1)
        self.assertNotIn("Traceback", result.stderr)
        problem, last = result.stderr.splitlines()
        self.assertRegex(problem, r"^submit-counts: .*/out/\.quillmor/tasks-[0-9T-]+-0\.json: "
                         "cannot write the task table: ")
        self.assertEqual(last, "submit-counts: nothing submitted")
        self.assertFalse(os.path.exists(self.args_file))

    def test_help(self):
        result = run([script("submit-counts"), "--help"])
        self.assertEqual(result.returncode, 0)
        self.assertIn("usage: submit-counts MANIFEST OUTDIR", result.stdout)


if __name__ == "__main__":
    unittest.main()
