#!/usr/bin/python3
"""Tiny neural network models for the tests of the dnn detector.

The detector's work around the network (letterboxing, decoding the output
layouts, thresholds, suppression, mapping back to the video) can be checked
exactly only with a network whose output is known. These models ignore what
they see: the picture is averaged to one value per channel and a 1x1
convolution with zero weights turns that into its bias, so the output is the
same fixed tensor for every picture and every input size, while the graph
still runs on its input as a real model does.

  make_test_models.py onnx OUT.onnx --layout v5 --classes C --box cx,cy,w,h,obj,p1..pC ...
  make_test_models.py onnx OUT.onnx --layout v8 --classes C --box cx,cy,w,h,p1..pC ...
  make_test_models.py onnx OUT.onnx --layout raw --shape 1,2,3
  make_test_models.py darknet OUT.cfg OUT.weights --size S --classes C
                      --box cx,cy,w,h,obj,p1..pC ...
  make_test_models.py colour OUT.onnx
  make_test_models.py speed OUT.onnx --size S --classes C
  make_test_models.py list FILE    (one of the commands above a line, without the
                                    program's name: many models for one start)

ONNX boxes are in the pixels of the network's input (as YOLOv5 and YOLOv8
exports give them); the v5 layout is 1 x N x (5+C), the v8 layout 1 x (4+C) x N.
Darknet boxes are fractions of the input (0..1): each becomes one anchor of a
[yolo] layer on a 1x1 grid, its logits chosen so that the layer gives back
exactly these values. The "colour" model's one box moves with the mean
colour of its input, which shows the channel order, scale and margin the
detector feeds it. The "speed" model is a small stack of real
convolutions (stride 8 in all) with a YOLOv8-layout head, for timing.

Needs Debian's python3-onnx (and numpy, which it brings).
"""

import argparse
import math
import shlex
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 12


def parse_boxes(texts, width):
    boxes = []
    for text in texts:
        values = [float(v) for v in text.split(",")]
        if len(values) != width:
            sys.exit(f"make_test_models.py: box \"{text}\" needs {width} values")
        boxes.append(values)
    return boxes


def fixed_output_graph(size, values, shape, weights=None):
    """A graph from a 1x3xSxS picture to `values` reshaped to `shape`; with
    `weights` (one row of three per value), each value also gains the mean
    of the input's channels weighted so."""
    count = len(values)
    if weights is None:
        weights = np.zeros((count, 3), np.float32)
    nodes = [
        helper.make_node("GlobalAveragePool", ["images"], ["pooled"]),
        helper.make_node("Conv", ["pooled", "zero_weights", "bias"], ["constant"],
                         kernel_shape=[1, 1]),
        helper.make_node("Reshape", ["constant", "shape"], ["output0"]),
    ]
    initializers = [
        numpy_helper.from_array(np.asarray(weights, np.float32).reshape(count, 3, 1, 1),
                                "zero_weights"),
        numpy_helper.from_array(np.asarray(values, np.float32), "bias"),
        numpy_helper.from_array(np.asarray(shape, np.int64), "shape"),
    ]
    graph = helper.make_graph(
        nodes, "fixed_output",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size, size])],
        [helper.make_tensor_value_info("output0", TensorProto.FLOAT, list(shape))],
        initializers)
    return graph


def speed_graph(size, classes):
    """A few real convolutions down to stride 8, then a YOLOv8-layout head:
    1 x (4+C) x (S/8)^2."""
    rng = np.random.default_rng(1)
    nodes, initializers = [], []
    channels, name = 3, "images"
    for i, out in enumerate([16, 32, 64]):
        w = f"w{i}"
        initializers.append(numpy_helper.from_array(
            (rng.standard_normal((out, channels, 3, 3)) * 0.1).astype(np.float32), w))
        initializers.append(numpy_helper.from_array(np.zeros(out, np.float32), f"b{i}"))
        nodes.append(helper.make_node("Conv", [name, w, f"b{i}"], [f"c{i}"],
                                      kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1]))
        nodes.append(helper.make_node("Relu", [f"c{i}"], [f"r{i}"]))
        channels, name = out, f"r{i}"
    head = 4 + classes
    initializers.append(numpy_helper.from_array(
        (rng.standard_normal((head, channels, 1, 1)) * 0.01).astype(np.float32), "wh"))
    initializers.append(numpy_helper.from_array(np.zeros(head, np.float32), "bh"))
    nodes.append(helper.make_node("Conv", [name, "wh", "bh"], ["head"], kernel_shape=[1, 1]))
    cells = (size // 8) ** 2
    initializers.append(numpy_helper.from_array(np.asarray([1, head, cells], np.int64), "shape"))
    nodes.append(helper.make_node("Reshape", ["head", "shape"], ["output0"]))
    return helper.make_graph(
        nodes, "speed",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size, size])],
        [helper.make_tensor_value_info("output0", TensorProto.FLOAT, [1, head, cells])],
        initializers)


def save_onnx(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def logit(p):
    p = min(max(p, 1e-6), 1 - 1e-6)
    return math.log(p / (1 - p))


def save_darknet(cfg_path, weights_path, size, classes, boxes):
    anchors = len(boxes)
    per_anchor = 5 + classes
    # Each anchor is as large as its box, so the width and height logits are 0.
    anchor_text = ",".join(f"{b[2] * size:g},{b[3] * size:g}" for b in boxes)
    with open(cfg_path, "w") as cfg:
        cfg.write(f"""[net]
batch=1
width={size}
height={size}
channels=3

[avgpool]

[convolutional]
filters={anchors * per_anchor}
size=1
stride=1
pad=0
activation=linear

[yolo]
mask={",".join(str(i) for i in range(anchors))}
anchors={anchor_text}
classes={classes}
num={anchors}
""")
    bias = []
    for b in boxes:
        # On a 1x1 grid, x = sigmoid(tx) and w = exp(tw) * anchor / size.
        bias += [logit(b[0]), logit(b[1]), 0.0, 0.0, logit(b[4])]
        bias += [logit(p) for p in b[5:]]
    with open(weights_path, "wb") as weights:
        weights.write(struct.pack("<iiiq", 0, 2, 0, 0))  # version 0.2.0, images seen
        weights.write(np.asarray(bias, "<f4").tobytes())
        weights.write(np.zeros(len(bias) * 3, "<f4").tobytes())


def make(argv):
    parser = argparse.ArgumentParser(description="Tiny models for the dnn detector's tests")
    sub = parser.add_subparsers(dest="kind", required=True)
    o = sub.add_parser("onnx")
    o.add_argument("out")
    o.add_argument("--layout", choices=["v5", "v8", "raw"], required=True)
    o.add_argument("--classes", type=int, default=80)
    o.add_argument("--box", action="append", default=[])
    o.add_argument("--shape", default="")
    o.add_argument("--size", type=int, default=640)
    d = sub.add_parser("darknet")
    d.add_argument("cfg")
    d.add_argument("weights")
    d.add_argument("--size", type=int, default=640)
    d.add_argument("--classes", type=int, default=80)
    d.add_argument("--box", action="append", default=[])
    c = sub.add_parser("colour")
    c.add_argument("out")
    s = sub.add_parser("speed")
    s.add_argument("out")
    s.add_argument("--size", type=int, default=640)
    s.add_argument("--classes", type=int, default=80)
    args = parser.parse_args(argv)

    if args.kind == "onnx":
        if args.layout == "raw":
            shape = [int(v) for v in args.shape.split(",")]
            values = [0.0] * int(np.prod(shape))
        else:
            width = 5 + args.classes if args.layout == "v5" else 4 + args.classes
            rows = np.asarray(parse_boxes(args.box, width), np.float32).reshape(-1, width)
            if args.layout == "v5":
                shape, values = [1, rows.shape[0], width], rows.ravel()
            else:
                shape, values = [1, width, rows.shape[0]], rows.T.ravel()
        save_onnx(fixed_output_graph(args.size, list(values), shape), args.out)
    elif args.kind == "darknet":
        boxes = parse_boxes(args.box, 5 + args.classes)
        if not boxes:
            sys.exit("make_test_models.py: a darknet model needs at least one --box")
        save_darknet(args.cfg, args.weights, args.size, args.classes, boxes)
    elif args.kind == "colour":
        # One box of one class (YOLOv5 layout) that moves with the colour of
        # the input: cx = 100 + 200 R + 50 B, cy = 300 + 200 B, 50 x 50, where
        # R and B are the means of the input's first and third channel.
        values = [100, 300, 50, 50, 1, 1]
        weights = np.zeros((6, 3), np.float32)
        weights[0] = [200, 0, 50]
        weights[1] = [0, 0, 200]
        save_onnx(fixed_output_graph(640, values, [1, 1, 6], weights), args.out)
    else:
        save_onnx(speed_graph(args.size, args.classes), args.out)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "list":
        with open(sys.argv[2]) as commands:
            for line in commands:
                if line.strip():
                    make(shlex.split(line))
    else:
        make(sys.argv[1:])


if __name__ == "__main__":
    main()
