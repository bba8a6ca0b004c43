"""Shared helpers of the batch counting tests.

CTest hands the tests their places through the environment:
QUILLMOR_BATCH_BIN (the build tree's batch folder, with the scripts and a
link to the built traffic_count), QUILLMOR_SAMPLE_DIR (sample videos, truth
files and the sample cascade) and, for the tests on the local Slurm cluster,
SLURM_CONF.
"""

import csv
import json
import os
import shutil
import subprocess
import tempfile
import unittest

BIN = os.environ.get("QUILLMOR_BATCH_BIN",
                     os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SAMPLES = os.environ.get("QUILLMOR_SAMPLE_DIR", "")
STAND_IN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stand_in_count")


def script(name):
    return os.path.join(BIN, name)


def run(args, env=None, cwd=None, timeout=300):
    """Runs a command; returns the completed process (text output)."""
    return subprocess.run(args, capture_output=True, text=True, env=env, cwd=cwd,
                          timeout=timeout)


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.reader(f))


def read_json(path):
    with open(path) as f:
        return json.load(f)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    return path


def stand_in_video(path, crossings, frames=250, fps=25, **extra):
    """A 'video' for the stand-in program: the crossings it is to report as
    (frame, line, direction)."""
    return write(path, json.dumps(dict(frames=frames, fps=fps,
                                       crossings=[list(c) for c in crossings], **extra)))


class ScratchTest(unittest.TestCase):
    """A test case with a scratch folder of its own, removed afterwards."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quillmor-cluster-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)
