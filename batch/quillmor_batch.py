"""Shared fields of the batch counting scripts: the manifest, the output names
and the places where the scripts find traffic_count and the sample cascade.

A manifest lists one video per line: its path (relative to the manifest's
folder unless absolute), then optionally `camera=NAME`, any number of
`line=X1,Y1,X2,Y2[,NAME]` and any number of `detector=DETECTOR` (traffic_count's
--detector: cascade:FILE[=CLASS], motion or dnn:MODEL[=CONFIG], files
relative to the manifest's folder unless absolute; without any, the job's
cascade counts), and any other option traffic_count takes for one camera
as NAME=VALUE (`zone=...`, `interval=300`, `calibration=FILE`, ...; the
repeatable ones any number of times) or, for a flag, NAME alone
(`no-shadows`). `#` starts a comment; blank lines are skipped.
"""

import argparse
import errno
import math
import os
import re
import sys
import tempfile

# Camera and line names become file names and CSV fields. (\Z, not $: a
# name must not end in a newline either.)
NAME_RE = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9_.+-]*\Z")
# Files that merge-counts writes into OUTDIR beside the cameras' own.
RESERVED = {"all-crossings", "summary", "intervals", "classes", "logs"}
STATE_DIR = ".quillmor"  # task tables and failure notes, inside OUTDIR


# traffic_count's options that a manifest line may give for its camera,
# besides line= and detector=: name -> (kind, repeatable). A "file" value
# is read from the manifest's folder unless absolute; a "flag" takes no
# value. traffic_count --check judges the values themselves.
CAMERA_OPTIONS = {
    "mask": ("file", False), "history": ("value", False), "var-threshold": ("value", False),
    "warmup": ("value", False), "min-area": ("value", False), "max-area": ("value", False),
    "no-shadows": ("flag", False), "night": ("flag", False), "dnn-size": ("value", False),
    "confidence": ("value", False), "nms": ("value", False), "classes": ("file", False),
    "keep": ("value", False), "scale": ("value", False), "scale-factor": ("value", False),
    "min-neighbors": ("value", False), "min-size": ("value", False),
    "confirm": ("value", False), "max-missed": ("value", False),
    "calibration": ("file", False), "max-speed": ("value", False),
    "length-bins": ("value", False), "zone": ("value", True), "interval": ("value", False),
    "timeout": ("value", False), "reconnect-max": ("value", False),
    "no-retry": ("flag", False), "rotate": ("value", False), "summary-every": ("value", False),
    "classifier": ("file", False), "health-every": ("value", False),
    "dark-below": ("value", False), "moved-px": ("value", False), "frozen-s": ("value", False),
    "reference": ("file", False), "follow-view": ("flag", False), "follow-max-px": ("value", False),
}
# traffic_count's options that the batch sets itself, with the reason a
# manifest cannot give them.
BATCH_OPTIONS = {
    "csv": "the batch writes OUTDIR/<camera>.csv",
    "json": "the batch writes OUTDIR/<camera>.json",
    "movements": "the batch writes only OUTDIR/<camera>.csv and .json "
                 "(the .json summary holds the movements, zones and intervals)",
    "intervals": "the batch writes only OUTDIR/<camera>.csv and .json "
                 "(the .json summary holds the movements, zones and intervals)",
    "snapshot": "the batch writes only OUTDIR/<camera>.csv and .json",
    "no-window": "tasks never show a window",
    "threads": "each task uses the cores Slurm gives it (sbatch --cpus-per-task)",
    "check": "submit-counts checks every line itself",
}


class Parser(argparse.ArgumentParser):
    """Command-line errors end with status 1, as every failure does."""

    def error(self, message):
        self.print_usage(sys.stderr)
        print(f"{self.prog}: {message}", file=sys.stderr)
        sys.exit(1)


class Video:
    """One manifest entry: where the video is, its camera and its lines."""

    def __init__(self, number, path, camera, lines, detectors=(), options=()):
        self.number = number  # line number in the manifest, for messages
        self.path = path      # absolute
        self.camera = camera
        self.lines = lines    # traffic_count --line values, as written
        self.detectors = list(detectors)  # --detector values, files made absolute
        self.options = list(options)  # other traffic_count arguments, files made absolute

    def arguments(self, cascade):
        """traffic_count's arguments for this video but its outputs: the
        cascade (when the video has no detectors of its own), the video, its
        lines, detectors and other options."""
        args = ([] if self.detectors else [cascade]) + [self.path]
        for line in self.lines:
            args += ["--line", line]
        for choice in self.detectors:
            args += ["--detector", choice]
        return args + self.options

    def outputs(self, outdir):
        return (os.path.join(outdir, self.camera + ".csv"),
                os.path.join(outdir, self.camera + ".json"))


def parse_line_option(text):
    """Checks one `X1,Y1,X2,Y2[,NAME]`; returns a problem or None."""
    fields = text.split(",")
    if len(fields) not in (4, 5):
        return f"line '{text}' needs X1,Y1,X2,Y2 and an optional name"
    try:
        x1, y1, x2, y2 = (float(p) for p in fields[:4])
    except ValueError:
        return f"line '{text}' has a coordinate that is not a number"
    if not all(math.isfinite(v) for v in (x1, y1, x2, y2)):
        return f"line '{text}' has a coordinate that is not finite"
    if x1 == x2 and y1 == y2:
        return f"line '{text}' has zero length"
    if len(fields) == 5 and not NAME_RE.match(fields[4]):
        return f"line '{text}' has an unusable name (letters, digits, . _ + - only)"
    return None


DETECTOR_FORMS = "cascade:FILE[=CLASS], motion or dnn:MODEL[=CONFIG]"


def parse_detector_option(text, base):
    """Checks one detector DETECTOR as traffic_count reads it (a file name is
    split from its CLASS or CONFIG at the last '='); returns (problem, None)
    or (None, (choice with its files made absolute from base, [files]))"""
    kind, colon, rest = text.partition(":")
    if kind == "motion":
        if colon:
            return f"detector '{text}': motion takes nothing after it", None
        return None, ("motion", [])
    if kind not in ("cascade", "dnn"):
        return f"detector '{text}': expected {DETECTOR_FORMS}", None
    what = "a cascade file" if kind == "cascade" else "a model file"
    after = "class" if kind == "cascade" else "config file"
    path, eq, value = rest.rpartition("=") if "=" in rest else (rest, "", "")
    if not path:
        return f"detector '{text}': no {what[2:]}", None
    if eq and not value:
        return f"detector '{text}': no {after} after '='", None
    files = [os.path.normpath(os.path.join(base, path))]
    if kind == "dnn" and eq:
        files.append(os.path.normpath(os.path.join(base, value)))
        return None, (f"dnn:{files[0]}={files[1]}", files)
    return None, (f"{kind}:{files[0]}" + (f"={value}" if eq else ""), files)


def parse_camera_option(key, eq, value, base, options, check_files):
    """Checks one manifest field NAME=VALUE (or NAME) that is neither camera,
    line nor detector, and adds it to options as traffic_count arguments;
    returns a problem or None."""
    field = key + eq + value
    if key in BATCH_OPTIONS:
        return f"'{field}': {BATCH_OPTIONS[key]}"
    if key not in CAMERA_OPTIONS:
        return (f"unknown field '{field}' (expected camera=NAME, line=X1,Y1,X2,Y2[,NAME], "
                "detector=DETECTOR or another traffic_count option as NAME=VALUE)")
    kind, repeatable = CAMERA_OPTIONS[key]
    if kind == "flag":
        if eq:
            return f"'{field}': {key} takes no value"
    elif not value:
        return f"'{field}': {key} needs a value ({key}=VALUE)"
    if not repeatable and f"--{key}" in options:
        return f"'{field}': {key} is given twice"
    if kind == "file":
        value = os.path.normpath(os.path.join(base, value))
        problem = unreadable(value) if check_files else None
        if problem:
            return f"{key} '{field.partition('=')[2]}': {value}: {problem}"
    options += [f"--{key}"] + ([value] if kind != "flag" else [])
    return None


def line_names(texts):
    """The names traffic_count gives the lines: their own, else line1, line2, ..."""
    names = []
    for i, text in enumerate(texts, 1):
        fields = text.split(",")
        names.append(fields[4] if len(fields) == 5 else f"line{i}")
    return names


def read_manifest(path, check_videos=True):
    """Reads a manifest; returns (videos, problems).

    problems holds one message per fault, each naming the manifest and line;
    with check_videos every video must be a readable regular file.
    """
    problems = []
    videos = []
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        return [], [f"{path}: cannot read the manifest: {getattr(e, 'strerror', None) or e}"]
    base = os.path.dirname(os.path.abspath(path))
    cameras = {}
    for number, raw in enumerate(text.splitlines(), 1):
        fields = raw.split("#", 1)[0].split()
        if not fields:
            continue
        where = f"{path}:{number}"
        video = fields[0]
        if "=" in video and video.split("=", 1)[0] in ("camera", "line", "detector"):
            problems.append(f"{where}: the line must start with the video's path")
            continue
        video = os.path.normpath(os.path.join(base, video))
        camera = os.path.splitext(os.path.basename(video))[0]
        lines = []
        detectors = []
        options = []
        bad = False
        for field in fields[1:]:
            key, eq, value = field.partition("=")
            if key == "camera" and eq:
                camera = value
            elif key == "line" and eq:
                problem = parse_line_option(value)
                if problem:
                    problems.append(f"{where}: {problem}")
                    bad = True
                lines.append(value)
            elif key == "detector" and eq:
                problem, parsed = parse_detector_option(value, base)
                if problem:
                    problems.append(f"{where}: {problem}")
                    bad = True
                    continue
                choice, files = parsed
                for file in files if check_videos else []:
                    problem = unreadable(file)
                    if problem:
                        problems.append(f"{where}: detector '{value}': {file}: {problem}")
                        bad = True
                detectors.append(choice)
            else:
                problem = parse_camera_option(key, eq, value, base, options, check_videos)
                if problem:
                    problems.append(f"{where}: {problem}")
                    bad = True
        if not NAME_RE.match(camera) or camera in RESERVED:
            problems.append(f"{where}: unusable camera name '{camera}' "
                            "(letters, digits, . _ + - only; not "
                            + ", ".join(sorted(RESERVED)) + ")")
            bad = True
        names = line_names(lines)
        for name in sorted({n for n in names if names.count(n) > 1}):
            problems.append(f"{where}: two lines named '{name}'")
            bad = True
        if camera in cameras:
            problems.append(f"{where}: camera '{camera}' is already used on line "
                            f"{cameras[camera]}")
            bad = True
        else:
            cameras[camera] = number
        if check_videos:
            problem = unreadable(video)
            if problem:
                problems.append(f"{where}: {video}: {problem}")
                bad = True
        if not bad:
            videos.append(Video(number, video, camera, lines, detectors, options))
    if not problems and not videos:
        problems.append(f"{path}: the manifest lists no video")
    return videos, problems


def unreadable(path):
    """Why a video file cannot be read, or None if it can."""
    if not os.path.exists(path):
        return "no such file"
    if not os.path.isfile(path):
        return "not a regular file"
    try:
        with open(path, "rb") as f:
            if not f.read(1):
                return "empty file"
    except OSError as e:
        return f"cannot read: {e.strerror}"
    return None


def script_dir(script):
    """The folder of a running script (not resolved through links: a linked
    script finds the files beside the link)."""
    return os.path.dirname(os.path.abspath(script))


def find_beside(script, name):
    """A file of the suite near a script: beside it (an installed bin folder or
    a build tree's batch folder), in the build tree's sample data, or in the
    installed data folder."""
    here = script_dir(script)
    for candidate in (os.path.join(here, name),
                      os.path.join(here, "..", "sample-data", name),
                      os.path.join(here, "..", "share", "quillmor", name),
                      os.path.join(here, "..", "share", "quillmor", "batch", name)):
        candidate = os.path.normpath(candidate)
        if os.path.exists(candidate):
            return candidate
    return None


def complete(video, outdir):
    """True when both outputs of a video are in OUTDIR (tasks rename them into
    place only when complete, the CSV before the JSON)."""
    return all(os.path.isfile(p) for p in video.outputs(outdir))


def failure_note(outdir, camera):
    return os.path.join(outdir, STATE_DIR, camera + ".failed")


# Writing files for good. count-task, which Slurm copies to the node alone,
# holds the only other copy of these functions; keep the two the same.


def write_replace(path, data):
    """Writes data (text as UTF-8, or bytes) to path so that a reader, or the
    file system after a crash, finds either the old file or the whole new one:
    the data goes to a temporary file of a unique name in the same folder and
    is put in place from there. On any failure the temporary file is removed
    and the error (OSError) raised."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(path)}.",
                               suffix=".part")
    try:
        with os.fdopen(fd, "wb") as f:
            os.fchmod(f.fileno(), 0o666 & ~umask())  # as open() would make it
            f.write(data)
    except BaseException:
        remove_quietly(tmp)
        raise
    put_in_place(tmp, path)


def put_in_place(tmp, path):
    """Renames a finished file tmp over path, in the same folder, for good: its
    data reaches the disk before the rename, and the rename before this
    returns. On any failure tmp is removed and the error raised."""
    try:
        fd = os.open(tmp, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(tmp, path)
    except BaseException:
        remove_quietly(tmp)
        raise
    fsync_folder(os.path.dirname(os.path.abspath(path)))


def umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def fsync_folder(folder):
    """Makes the renames in a folder last. File systems that cannot sync a
    folder (EINVAL) keep their renames by their own rules."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    except OSError as e:
        if e.errno != errno.EINVAL:
            raise
    finally:
        os.close(fd)


def remove_quietly(path):
    try:
        os.remove(path)
    except OSError:
        pass
