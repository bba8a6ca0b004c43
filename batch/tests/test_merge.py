"""merge-counts on outputs laid out as the tasks leave them: the merged
files, the intervals and charts, and every video it cannot merge named."""

import csv
import json
import os
import unittest

from batch_test_support import ScratchTest, read_csv, run, script, write

HEADER = "frame,time_s,track,line,direction,x,y,width,height,class,speed_kmh,length_m"
# The CSV of a run from before speeds and lengths.
CLASS_HEADER = "frame,time_s,track,line,direction,x,y,width,height,class"
# The CSV of a run from before vehicles had classes.
OLD_HEADER = "frame,time_s,track,line,direction,x,y,width,height"


class MergeCounts(ScratchTest):
    def setUp(self):
        super().setUp()
        self.outdir = self.path("out")
        os.makedirs(os.path.join(self.outdir, ".quillmor"))

    def counted(self, camera, rows, lines, frames=3750, fps=25.0, processed=None, ended="end",
                old=False, before_speeds=False, study=None):
        """Outputs of one video: rows as (frame, line, direction[, class[, speed, length]]),
        lines as (name, in, out); old: a CSV without the class column; before_speeds:
        one without the speed and length columns; study: the summary's study sections."""
        def row(track, frame, line, direction, label="cars", speed="", length=""):
            text = f"{frame},{frame / fps:.3f},{track},{line},{direction},1,2,3,4"
            if not old:
                text += f",{label}" + ("" if before_speeds else f",{speed},{length}")
            return text + "\n"
        header = OLD_HEADER if old else CLASS_HEADER if before_speeds else HEADER
        text = header + "\n" + "".join(row(track, *r) for track, r in enumerate(rows, 1))
        write(os.path.join(self.outdir, camera + ".csv"), text)
        write(os.path.join(self.outdir, camera + ".json"), json.dumps({
            "video": camera + ".avi", "frames": frames, "fps": fps,
            "frames_processed": frames if processed is None else processed, "ended": ended,
            "lines": [{"name": n, "in": i, "out": o} for n, i, o in lines], **(study or {})}))

    def merge(self, cameras, *extra):
        manifest = write(self.path("list.txt"),
                         "".join(f"{c}.avi\n" for c in cameras))
        return run([script("merge-counts"), manifest, self.outdir, *extra])

    def out(self, name):
        return read_csv(os.path.join(self.outdir, name))

    def test_merges_crossings_totals_intervals_and_charts(self):
        # 150 s of video; crossings exactly on intervals' starts.
        self.counted("north", [(1500, "main", "in"), (100, "main", "out"),
                               (3000, "side", "in"), (3700, "main", "in")],
                     [("main", 2, 1), ("side", 1, 0)])
        self.counted("east", [(50, "line1", "out")], [("line1", 0, 1)], frames=500, fps=10)
        result = self.merge(["north", "east"], "--interval", "1")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("merged 2 of 2 videos, 5 crossings", result.stdout)

        crossings = self.out("all-crossings.csv")
        self.assertEqual(crossings[0], ["camera"] + HEADER.split(","))
        # Time order within each camera; cameras in the manifest's order.
        self.assertEqual([(r[0], r[1], r[4], r[5]) for r in crossings[1:]], [
            ("north", "100", "main", "out"), ("north", "1500", "main", "in"),
            ("north", "3000", "side", "in"), ("north", "3700", "main", "in"),
            ("east", "50", "line1", "out")])
        self.assertEqual(self.out("summary.csv"), [
            ["camera", "line", "in", "out"], ["north", "main", "2", "1"],
            ["north", "side", "1", "0"], ["east", "line1", "0", "1"]])
        self.assertEqual(self.out("intervals.csv"), [
            ["camera", "line", "start_s", "in", "out"],
            ["north", "main", "0", "0", "1"], ["north", "main", "60", "1", "0"],
            ["north", "main", "120", "1", "0"],
            ["north", "side", "0", "0", "0"], ["north", "side", "60", "0", "0"],
            ["north", "side", "120", "1", "0"],
            ["east", "line1", "0", "0", "1"]])
        for camera in ("north", "east"):
            with open(os.path.join(self.outdir, camera + ".png"), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertEqual(sorted(f for f in os.listdir(self.outdir) if "part" in f), [])

    def test_study_tables_per_camera_and_movements_summed(self):
        def row(start, line, direction, count, mean=None, p85=None, label="all"):
            return {"start_s": start, "end_s": start + 900, "line": line, "direction": direction,
                    "class": label, "count": count, "mean_kmh": mean, "p85_kmh": p85}
        self.counted("north", [(100, "n", "in")], [("n", 1, 0), ("s", 0, 0)], study={
            "intervals": {"seconds": 900, "rows": [
                row(0, "n", "in", 1, 48.25, None), row(0, "n", "out", 0),
                row(0, "n>s", "", 1), row(0, "stop, west", "", 2)]},
            "movements": [{"origin": "n", "destination": "s", "count": 3},
                          {"origin": "s", "destination": "s", "count": 1}]})
        self.counted("east", [], [("n", 0, 0)], study={
            "intervals": {"seconds": 900, "rows": [row(900, "n", "in", 0)]},
            "movements": [{"origin": "n", "destination": "s", "count": 2}]})
        # A summary from before the study has neither table.
        self.counted("old", [], [("n", 0, 0)])
        result = self.merge(["north", "east", "old"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.out("study-intervals.csv"), [
            ["camera", "start_s", "end_s", "line", "direction", "class", "count", "mean_kmh",
             "p85_kmh"],
            ["north", "0", "900", "n", "in", "all", "1", "48.2", ""],
            ["north", "0", "900", "n", "out", "all", "0", "", ""],
            ["north", "0", "900", "n>s", "", "all", "1", "", ""],
            ["north", "0", "900", "stop, west", "", "all", "2", "", ""],
            ["east", "900", "1800", "n", "in", "all", "0", "", ""]])
        self.assertEqual(self.out("movements.csv"), [
            ["camera", "origin", "destination", "count"],
            ["north", "n", "s", "3"], ["north", "s", "s", "1"], ["east", "n", "s", "2"],
            ["all", "n", "s", "5"], ["all", "s", "s", "1"]])

        # A damaged study fails its camera, named, and the others still merge.
        self.counted("east", [], [("n", 0, 0)], study={
            "movements": [{"origin": "n", "destination": "s", "count": -1}]})
        result = self.merge(["north", "east"])
        self.assertEqual(result.returncode, 1)
        self.assertIn("east: failed (", result.stderr)
        self.assertIn("unreadable study (movement count -1 is not a whole number", result.stderr)
        self.assertEqual(self.out("movements.csv")[1:], [
            ["north", "n", "s", "3"], ["north", "s", "s", "1"],
            ["all", "n", "s", "3"], ["all", "s", "s", "1"]])

    def test_keeps_each_crossings_class_speed_and_length_and_totals_per_class(self):
        self.counted("north", [(100, "main", "in", "cars", "48.2", "4.6"),
                               (200, "main", "in", "buses", "", "12.1"),
                               (300, "main", "out", "cars", "51.0", ""),
                               (400, "side", "in", "cars"), (500, "main", "in", "cars")],
                     [("main", 3, 1), ("side", 1, 0), ("back", 0, 0)])
        # Runs from before speeds and lengths, and from before classes.
        self.counted("south", [(70, "line1", "in", "vans")], [("line1", 1, 0)],
                     before_speeds=True)
        self.counted("east", [(50, "line1", "out"), (60, "line1", "out")], [("line1", 0, 2)],
                     old=True)
        result = self.merge(["north", "south", "east"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("all-crossings.csv, summary.csv, classes.csv, intervals.csv", result.stdout)
        crossings = self.out("all-crossings.csv")
        self.assertEqual(crossings[0][-3:], ["class", "speed_kmh", "length_m"])
        self.assertEqual([(r[0], r[1], *r[-3:]) for r in crossings[1:]], [
            ("north", "100", "cars", "48.2", "4.6"), ("north", "200", "buses", "", "12.1"),
            ("north", "300", "cars", "51.0", ""), ("north", "400", "cars", "", ""),
            ("north", "500", "cars", "", ""), ("south", "70", "vans", "", ""),
            ("east", "50", "", "", ""), ("east", "60", "", "", "")])
        self.assertEqual(self.out("classes.csv"), [
            ["camera", "line", "class", "in", "out"],
            ["north", "main", "buses", "1", "0"], ["north", "main", "cars", "2", "1"],
            ["north", "side", "cars", "1", "0"],
            ["south", "line1", "vans", "1", "0"],
            ["east", "line1", "", "0", "2"]])
        self.assertEqual(self.out("summary.csv"), [
            ["camera", "line", "in", "out"], ["north", "main", "3", "1"],
            ["north", "side", "1", "0"], ["north", "back", "0", "0"],
            ["south", "line1", "1", "0"], ["east", "line1", "0", "2"]])

    def test_default_interval_is_a_quarter_hour(self):
        # Two hours of video at 25 frames per second.
        self.counted("north", [(22499, "main", "in"), (22500, "main", "out"),
                               (179000, "main", "in")], [("main", 2, 1)], frames=180000)
        self.assertEqual(self.merge(["north"]).returncode, 0)
        rows = self.out("intervals.csv")[1:]
        self.assertEqual([r[2] for r in rows], [str(900 * i) for i in range(8)])
        self.assertEqual(rows[0][3:], ["1", "0"])
        self.assertEqual(rows[1][3:], ["0", "1"])
        self.assertEqual(rows[7][3:], ["1", "0"])

    def test_names_every_video_it_cannot_merge(self):
        self.counted("good", [(10, "line1", "in")], [("line1", 1, 0)])
        write(os.path.join(self.outdir, ".quillmor", "failed.failed"),
              "task 9_1 on node3: traffic_count ended with status 1\n")
        # Totals that disagree with the rows: outputs not to be trusted.
        self.counted("bent", [(10, "line1", "in")], [("line1", 2, 0)])
        # The CSV of a task that was stopped, without its JSON.
        write(os.path.join(self.outdir, "halfway.csv"), HEADER + "\n")
        self.counted("short", [(10, "line1", "in")], [("line1", 1, 0)], processed=900,
                     ended="broken")
        self.counted("stopped", [], [("line1", 0, 0)], processed=20, ended="stopped")
        result = self.merge(["good", "failed", "bent", "halfway", "short", "stopped"])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.splitlines(), [
            f"merge-counts: warning: short: only 900 of 3750 frames of "
            f"{self.path('short.avi')} were counted",
            "merge-counts: failed: failed (task 9_1 on node3: traffic_count ended with "
            f"status 1); {self.path('failed.avi')}",
            f"merge-counts: bent: failed ({self.outdir}/bent.csv: line line1 has 1 in and 0 "
            f"out crossings but {self.outdir}/bent.json says 2 in and 0 out)",
            f"merge-counts: halfway: missing (no complete outputs yet); "
            f"{self.path('halfway.avi')}",
            f"merge-counts: stopped: failed ({self.outdir}/stopped.json: the run was stopped "
            "before the end of the video)"])
        self.assertIn("merged 2 of 6 videos", result.stdout)
        self.assertEqual([r[0] for r in self.out("summary.csv")[1:]], ["good", "short"])

    def test_refuses_bad_interval_and_folder(self):
        for args, message in [(["--interval", "0"], "--interval 0: not a positive number"),
                              (["--interval", "nan"], "--interval nan: not a positive"),
                              (["--interval", "x"], "--interval x: not a positive"),
                              (["--interval", "1e-9"], "--interval 1e-9: not from 1/60"),
                              (["--interval", "1e308"], "--interval 1e308: not from 1/60")]:
            with self.subTest(args=args):
                result = self.merge(["good"], *args)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
        manifest = write(self.path("list.txt"), "a.avi\n")
        result = run([script("merge-counts"), manifest, self.path("nowhere")])
        self.assertEqual(result.returncode, 1)
        self.assertIn("nowhere: no such folder", result.stderr)

    def assert_refused(self, result, message):
        """One line naming the fault, status 1, and nothing merged."""
        self.assertEqual(result.returncode, 1)
        self.assertNotIn("Traceback", result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertIn(message, result.stderr)

    def test_refuses_values_out_of_range(self):
        # (CSV row or None, JSON fields to change, message)
        good_row = "10,0.400,1,main,in,1,2,3,4,cars,50.1,4.4"
        cases = [
            ("10,nan,1,main,in,1,2,3,4,cars,,", {}, "has a time that is not from 0"),
            ("10,inf,1,main,in,1,2,3,4,cars,,", {}, "has a time that is not from 0"),
            ("10,1e12,1,main,in,1,2,3,4,cars,,", {}, "has a time that is not from 0"),
            # Once counted in the last interval of the video.
            ("10,-5,1,main,in,1,2,3,4,cars,,", {}, "has a time that is not from 0"),
            ("-1,0.4,1,main,in,1,2,3,4,cars,,", {}, "has a frame number out of range"),
            # A row without its speed and length under a header with them.
            ("10,0.400,1,main,in,1,2,3,4,cars", {}, "has 10 fields"),
            ("10,0.400,1,main,in,1,2,3,4,cars,fast,4.4", {}, "has a speed or length that is not"),
            ("10,0.400,1,main,in,1,2,3,4,cars,50,-4", {}, "has a speed or length that is not"),
            ("10,0.400,1,main,in,1,2,3,4,cars,nan,", {}, "has a speed or length that is not"),
            (good_row, {"fps": "1e-300"}, "frame rate 1e-300 is not 0 (unknown) or from"),
            (good_row, {"fps": "NaN"}, "frame rate NaN is not 0"),
            (good_row, {"frames": "1e999"}, "frame count Infinity is not a whole number"),
            (good_row, {"frames_processed": "-3"}, "frames processed -3 is not a whole"),
            (good_row, {"frames_processed": "2000000000", "fps": "0.01"},
             "last longer than ten years"),
        ]
        for row, fields, message in cases:
            with self.subTest(row=row, fields=fields):
                write(os.path.join(self.outdir, "north.csv"), f"{HEADER}\n{row}\n")
                summary = {"frames": "3750", "fps": "25", "frames_processed": "3750",
                           "ended": '"end"', "lines": '[{"name": "main", "in": 1, "out": 0}]'}
                summary.update(fields)
                write(os.path.join(self.outdir, "north.json"),
                      "{" + ", ".join(f'"{k}": {v}' for k, v in summary.items()) + "}")
                result = self.merge(["north"])
                self.assert_refused(result, "merge-counts: north: failed (")
                self.assertIn(message, result.stderr)
                self.assertEqual(self.out("summary.csv"), [["camera", "line", "in", "out"]])

    def test_refuses_too_many_intervals(self):
        # Twenty days of video in intervals of a second.
        self.counted("north", [(10, "main", "in")], [("main", 1, 0)], frames=1728000, fps=1)
        self.assert_refused(self.merge(["north"], "--interval", "0.0167"),
                            "north: more than 1000000 intervals of 0.0167 min")
        self.assertFalse(os.path.exists(os.path.join(self.outdir, "summary.csv")))

    def test_a_write_that_fails_leaves_nothing_half_written(self):
        self.counted("north", [(10, "main", "in")], [("main", 1, 0)])
        for blocked, message in [("summary.csv", "summary.csv: cannot write: Is a directory"),
                                 ("north.png", "north.png: not drawn: Is a directory")]:
            with self.subTest(blocked=blocked):
                os.mkdir(os.path.join(self.outdir, blocked))
                result = self.merge(["north"])
                self.assertEqual(result.returncode, 1)
                self.assertNotIn("Traceback", result.stderr)
                self.assertEqual(result.stderr.splitlines(),
                                 [f"merge-counts: {self.outdir}/{message}"])
                self.assertEqual(os.listdir(os.path.join(self.outdir, blocked)), [])
                self.assertEqual(sorted(f for f in os.listdir(self.outdir)
                                        if f.startswith(".") or "part" in f), [".quillmor"])
                os.rmdir(os.path.join(self.outdir, blocked))

    def test_names_from_the_outputs_never_reach_gnuplot(self):
        # A line name that ends gnuplot's command and starts its own.
        marker = self.path("gnuplot-ran-it")
        for name in [f'main\nsystem "touch {marker}"\n#',
                     f"main\nsystem 'touch {marker}'\n#",
                     f"main' ; system 'touch {marker}' ; '",
                     f"`touch {marker}`", "two words", "main\n", "", 5]:
            with self.subTest(name=name):
                with open(os.path.join(self.outdir, "north.csv"), "w", newline="") as f:
                    rows = csv.writer(f, lineterminator="\n")
                    rows.writerow(HEADER.split(","))
                    rows.writerow([10, "0.400", 1, name, "in", 1, 2, 3, 4, "cars", "", ""])
                write(os.path.join(self.outdir, "north.json"), json.dumps({
                    "frames": 3750, "fps": 25, "frames_processed": 3750, "ended": "end",
                    "lines": [{"name": name, "in": 1, "out": 0}]}))
                result = self.merge(["north"])
                self.assertFalse(os.path.exists(marker))
                self.assert_refused(result, "north.json: unreadable summary (unusable line "
                                    "name")
                self.assertFalse(os.path.exists(os.path.join(self.outdir, "north.png")))


if __name__ == "__main__":
    unittest.main()
