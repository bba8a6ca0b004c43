"""Writing files for good: write_replace of the shared module and its copy in
count-task (which Slurm runs alone on a node), each held to the same rules."""

import errno
import os
import types
import unittest
from unittest import mock

from batch_test_support import ScratchTest, script


def load(name, path):
    module = types.ModuleType(name)
    module.__file__ = path
    with open(path) as source:
        exec(compile(source.read(), path, "exec"), module.__dict__)
    return module


IMPLEMENTATIONS = [("quillmor_batch", load("quillmor_batch", script("quillmor_batch.py"))),
                   ("count-task", load("count_task", script("count-task")))]


class WriteReplace(ScratchTest):
    def setUp(self):
        super().setUp()
        self.target = write_old(self.path("summary.csv"))
        old_mask = os.umask(0o022)
        self.addCleanup(os.umask, old_mask)

    def test_data_reaches_the_disk_before_the_rename_and_the_rename_after(self):
        real_fsync, real_replace = os.fsync, os.replace
        for name, module in IMPLEMENTATIONS:
            with self.subTest(implementation=name):
                events = []

                def fsync(fd):
                    events.append(("fsync", os.readlink(f"/proc/self/fd/{fd}")))
                    real_fsync(fd)

                def replace(src, dst):
                    events.append(("replace", os.path.abspath(src), os.path.abspath(dst)))
                    real_replace(src, dst)

                with mock.patch("os.fsync", fsync), mock.patch("os.replace", replace):
                    module.write_replace(self.target, "camera,line\nnorth,main\n")
                with open(self.target) as f:
                    self.assertEqual(f.read(), "camera,line\nnorth,main\n")
                self.assertEqual(os.stat(self.target).st_mode & 0o777, 0o644)
                self.assertEqual(os.listdir(self.dir), ["summary.csv"])
                # The file synced, renamed over the target, then its folder synced.
                self.assertEqual([e[0] for e in events], ["fsync", "replace", "fsync"])
                tmp = events[1][1]
                self.assertEqual(events[0][1], tmp)
                self.assertEqual(os.path.dirname(tmp), self.dir)
                self.assertEqual(events[1][2], self.target)
                self.assertEqual(events[2][1], self.dir)

    def test_failure_leaves_the_old_file_and_no_temporary_one(self):
        os.mkdir(self.path("a-folder"))

        def failing_fsync(fd):
            raise OSError(errno.EIO, "Input/output error")

        for name, module in IMPLEMENTATIONS:
            for case, target, patch in [
                    ("target is a folder", self.path("a-folder"), None),
                    ("disk fails", self.target, mock.patch("os.fsync", failing_fsync))]:
                with self.subTest(implementation=name, case=case):
                    with self.assertRaises(OSError):
                        if patch:
                            with patch:
                                module.write_replace(target, b"new")
                        else:
                            module.write_replace(target, b"new")
                    self.assertEqual(sorted(os.listdir(self.dir)), ["a-folder", "summary.csv"])
                    self.assertEqual(os.listdir(self.path("a-folder")), [])
                    with open(self.target) as f:
                        self.assertEqual(f.read(), "old\n")


def write_old(path):
    with open(path, "w") as f:
        f.write("old\n")
    return path


if __name__ == "__main__":
    unittest.main()
