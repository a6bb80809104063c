#!/usr/bin/python3
"""Writes a tiny deterministic streaming transducer (sherpa-onnx `lstm` type).

Run with Debian's interpreter (python3-onnx, python3-numpy):
    /usr/bin/python3 tests/session/asr/make_test_model.py [--out DIR] [--chunk 16] [--mode offset]

The encoder max-pools every 4 feature frames (subsampling 4, 40 ms per encoder
frame), splits the 80 mel bins into 4 bands of 20 and calls a frame active when
its loudest band is above 0 (silence is about -15.9). An active frame's class is
1 + the index of its loudest band. A word is emitted on one encoder frame:
  offset  when a burst ends (the frame after the last active one)
  onset   when a burst starts
  every   on every active frame
Tones of amplitude 0.3 at 300, 1100, 2700 and 5500 Hz fall into bands 0..3 and
give the words of WORDS below; silence gives blanks.

Encoder state: h carries the previous chunk's last class across calls; c is
passed through. The joiner scores blank at 0.5 and the emitted word at 1 (both
times 20, so greedy and beam search agree).
"""
import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

WORDS = ["▁HELLO", "▁WORLD", "你好", "▁again"]
VOCAB = ["<blk>", "<unk>"] + WORDS
OPSET = 13
IR_VERSION = 7


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def save(graph, path, metadata):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="quillmere-test-model")
    model.ir_version = IR_VERSION
    for k, v in metadata.items():
        entry = model.metadata_props.add()
        entry.key = k
        entry.value = str(v)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def encoder(chunk, mode):
    frames = chunk // 4
    n = helper.make_node
    nodes = [
        # [N, T, 80] → [N, F, 4, 80] → max over the 4 frames → [N, F, 80]
        n("Reshape", ["x", "shape_pool"], ["x4"]),
        n("ReduceMax", ["x4"], ["pooled"], axes=[2], keepdims=0),
        # [N, F, 4 bands, 20] → band maxima [N, F, 4]
        n("Reshape", ["pooled", "shape_bands"], ["banded"]),
        n("ReduceMax", ["banded"], ["bands"], axes=[3], keepdims=0),
        n("ReduceMax", ["bands"], ["loudest"], axes=[2], keepdims=0),
        n("Greater", ["loudest", "zero_f"], ["active"]),
        n("ArgMax", ["bands"], ["band"], axis=2, keepdims=0),
        n("Add", ["band", "one_i"], ["band1"]),
        n("Where", ["active", "band1", "zero_i"], ["cls"]),  # [N, F] int64
        # previous class per frame: h's class, then cls shifted by one
        n("Reshape", ["h", "shape_n1"], ["h_n1"]),
        n("Cast", ["h_n1"], ["h_cls"], to=TensorProto.INT64),
        n("Slice", ["cls", "s_start", "s_end", "s_axis"], ["cls_head"]),
        n("Concat", ["h_cls", "cls_head"], ["prev"], axis=1),
        n("Equal", ["cls", "prev"], ["same"]),
        n("Not", ["same"], ["changed"]),
    ]
    if mode == "offset":
        nodes += [n("Greater", ["prev", "zero_i"], ["prev_active"]),
                  n("And", ["prev_active", "changed"], ["emit"]),
                  n("Where", ["emit", "prev", "zero_i"], ["word"])]
    elif mode == "onset":
        nodes += [n("And", ["active", "changed"], ["emit"]),
                  n("Where", ["emit", "cls", "zero_i"], ["word"])]
    else:
        nodes += [n("Identity", ["cls"], ["word"])]
    nodes += [
        # one-hot over the 4 words: [N, F, 1] == [1, 2, 3, 4]
        n("Unsqueeze", ["word", "axis_last"], ["word3"]),
        n("Equal", ["word3", "classes"], ["hot"]),
        n("Cast", ["hot"], ["encoder_out"], to=TensorProto.FLOAT),
        # last class → next h [1, N, 1]
        n("Slice", ["cls", "s_last", "s_end_all", "s_axis"], ["cls_last"]),
        n("Cast", ["cls_last"], ["cls_last_f"], to=TensorProto.FLOAT),
        n("Reshape", ["cls_last_f", "shape_state"], ["next_h"]),
        n("Identity", ["c"], ["next_c"]),
    ]
    inits = [
        const("shape_pool", np.array([-1, frames, 4, 80], np.int64)),
        const("shape_bands", np.array([-1, frames, 4, 20], np.int64)),
        const("shape_n1", np.array([-1, 1], np.int64)),
        const("shape_state", np.array([1, -1, 1], np.int64)),
        const("zero_f", np.array(0.0, np.float32)),
        const("zero_i", np.array(0, np.int64)),
        const("one_i", np.array(1, np.int64)),
        const("s_start", np.array([0], np.int64)),
        const("s_end", np.array([frames - 1], np.int64)),
        const("s_last", np.array([frames - 1], np.int64)),
        const("s_end_all", np.array([frames], np.int64)),
        const("s_axis", np.array([1], np.int64)),
        const("axis_last", np.array([2], np.int64)),
        const("classes", np.array([[[1, 2, 3, 4]]], np.int64)),
    ]
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", chunk, 80]),
         helper.make_tensor_value_info("h", TensorProto.FLOAT, [1, "N", 1]),
         helper.make_tensor_value_info("c", TensorProto.FLOAT, [1, "N", 1])],
        [helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", frames, 4]),
         helper.make_tensor_value_info("next_h", TensorProto.FLOAT, [1, "N", 1]),
         helper.make_tensor_value_info("next_c", TensorProto.FLOAT, [1, "N", 1])],
        inits)
    return graph, {"model_type": "lstm", "num_encoder_layers": 1, "T": chunk,
                   "decode_chunk_len": chunk, "rnn_hidden_size": 1, "d_model": 1}


def decoder():
    graph = helper.make_graph(
        [helper.make_node("Cast", ["y"], ["decoder_out"], to=TensorProto.FLOAT)], "decoder",
        [helper.make_tensor_value_info("y", TensorProto.INT64, ["N", 2])],
        [helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", 2])])
    return graph, {"vocab_size": len(VOCAB), "context_size": 2}


def joiner():
    weights = np.zeros((4, len(VOCAB)), np.float32)
    for k in range(4):
        weights[k, 2 + k] = 20.0
    bias = np.zeros(len(VOCAB), np.float32)
    bias[0], bias[1] = 20.0 * 0.5, 20.0 * -1.0
    n = helper.make_node
    graph = helper.make_graph(
        [n("MatMul", ["encoder_out", "w"], ["scores"]),
         n("Add", ["scores", "b"], ["logit"])], "joiner",
        [helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", 4]),
         helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", 2])],
        [helper.make_tensor_value_info("logit", TensorProto.FLOAT, ["N", len(VOCAB)])],
        [const("w", weights), const("b", bias)])
    return graph, {}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=os.path.join(here, "model"))
    ap.add_argument("--chunk", type=int, default=16, help="feature frames per call, a multiple of 4")
    ap.add_argument("--mode", choices=["offset", "onset", "every"], default="offset")
    ap.add_argument("--broken", metavar="DIR",
                    help="also write models with bad metadata (which the library does not survive) into DIR")
    args = ap.parse_args()
    assert args.chunk % 4 == 0 and args.chunk >= 8
    os.makedirs(args.out, exist_ok=True)
    g, meta = encoder(args.chunk, args.mode)
    save(g, os.path.join(args.out, "encoder.int8.onnx"), meta)
    g, meta = decoder()
    save(g, os.path.join(args.out, "decoder.onnx"), meta)
    g, meta = joiner()
    save(g, os.path.join(args.out, "joiner.int8.onnx"), meta)
    with open(os.path.join(args.out, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, sym in enumerate(VOCAB):
            f.write(f"{sym} {i}\n")
    if args.broken:
        write_broken(args.chunk, args.mode, args.broken)


def write_broken(chunk, mode, out):
    os.makedirs(out, exist_ok=True)

    def variant(graph, meta, name, drop=None, **replace):
        meta = {k: replace.get(k, v) for k, v in meta.items() if k != drop}
        save(graph, os.path.join(out, name), meta)

    g, meta = encoder(chunk, mode)
    variant(g, meta, "encoder-no-model-type.onnx", drop="model_type")
    variant(g, meta, "encoder-unknown-model-type.onnx", model_type="transformer")
    g, meta = decoder()
    variant(g, meta, "decoder-no-vocab-size.onnx", drop="vocab_size")
    variant(g, meta, "decoder-no-context-size.onnx", drop="context_size")


if __name__ == "__main__":
    main()
