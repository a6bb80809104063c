#!/usr/bin/python3
"""Writes tiny Marian-shaped CTranslate2 model folders and their goldens.

Run with Debian's Python (python3-numpy):  /usr/bin/python3 tests/nmt/engine/gen_fixtures.py
Each fixture folder under tests/nmt/engine/fixtures/ gets model.bin, config.json, the
vocabularies and golden.json: for a few source token lists, the greedy target
ids and tokens and the logits of the first decoding steps, computed by the
NumPy reference below (written from the format description, not from the
engine). int8 fixtures emulate the int8 arithmetic (per-row input
quantisation, round half to even, int32 sums) in float32; float32 fixtures are
computed in float64.
"""
import json
import math
import os
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "fixtures")
LOGIT_STEPS = 12          # logits recorded per sentence
MAX_DECODING = 256
MIN_MARGIN = 2e-3         # goldens avoid near ties between the two best logits

DTYPE_IDS = {np.dtype(np.float32): 0, np.dtype(np.int8): 1, np.dtype(np.int16): 2,
             np.dtype(np.int32): 3, np.dtype(np.float16): 4}


# ---------------------------------------------------------------- model.bin

def pack_string(s):
    b = s.encode("utf-8") + b"\0"
    return struct.pack("<H", len(b)) + b


def write_model_bin(path, variables, aliases, spec="TransformerSpec", revision=7, version=6):
    out = bytearray()
    out += struct.pack("<I", version)
    out += pack_string(spec)
    out += struct.pack("<I", revision)
    names = sorted(variables)
    out += struct.pack("<I", len(names))
    for name in names:
        # Not ascontiguousarray: it turns a rank-0 attribute into shape [1],
        # which the converter never writes.
        a = np.asarray(variables[name])
        out += pack_string(name)
        out += struct.pack("<B", a.ndim)
        for d in a.shape:
            out += struct.pack("<I", d)
        out += struct.pack("<B", DTYPE_IDS[a.dtype])
        raw = a.astype(a.dtype.newbyteorder("<")).tobytes()
        out += struct.pack("<I", len(raw))
        out += raw
    out += struct.pack("<I", len(aliases))
    for alias, target in aliases:
        out += pack_string(alias) + pack_string(target)
    with open(path, "wb") as f:
        f.write(out)


def quantize_weight(w):
    amax = np.abs(w).max(axis=1)
    scale = np.where(amax != 0, np.float32(127) / amax, np.float32(1)).astype(np.float32)
    q = np.rint(w * scale[:, None]).astype(np.int8)
    return q, scale


def sinusoids(rows, d):
    pos = np.arange(rows, dtype=np.float64)[:, None]
    i = np.arange(d // 2, dtype=np.float64)[None, :]
    angle = pos / np.power(10000.0, 2 * i / d)
    return np.concatenate([np.sin(angle), np.cos(angle)], axis=1).astype(np.float32)


# ---------------------------------------------------------------- fixtures

class Fixture:
    def __init__(self, name, seed, d, heads, ffn, enc_layers, dec_layers, src_vocab,
                 tgt_vocab=None, int8=False, positions=256, projection_bias=False,
                 final_norms=False, embedding_norm=False, activation=2, scale_flag=False,
                 config=None, vocab_txt=False, sources=()):
        self.__dict__.update(locals())
        del self.__dict__["self"]
        self.shared = tgt_vocab is None
        self.tgt_vocab = src_vocab if tgt_vocab is None else tgt_vocab
        self.config = config or {}


def make_weights(fx, rng, eos_boost):
    d, f = fx.d, fx.ffn
    W = {}
    def lin(scope, out, inp, bias=True):
        W[scope + "/weight"] = (rng.standard_normal((out, inp)) / math.sqrt(inp)).astype(np.float32)
        if bias:
            W[scope + "/bias"] = (0.1 * rng.standard_normal(out)).astype(np.float32)
    def norm(scope):
        W[scope + "/gamma"] = (1 + 0.1 * rng.standard_normal(d)).astype(np.float32)
        W[scope + "/beta"] = (0.1 * rng.standard_normal(d)).astype(np.float32)
    for i in range(fx.enc_layers):
        s = "encoder/layer_%d" % i
        lin(s + "/self_attention/linear_0", 3 * d, d)
        lin(s + "/self_attention/linear_1", d, d)
        norm(s + "/self_attention/layer_norm")
        lin(s + "/ffn/linear_0", f, d)
        lin(s + "/ffn/linear_1", d, f)
        norm(s + "/ffn/layer_norm")
    for i in range(fx.dec_layers):
        s = "decoder/layer_%d" % i
        lin(s + "/self_attention/linear_0", 3 * d, d)
        lin(s + "/self_attention/linear_1", d, d)
        norm(s + "/self_attention/layer_norm")
        lin(s + "/attention/linear_0", d, d)
        lin(s + "/attention/linear_1", 2 * d, d)
        lin(s + "/attention/linear_2", d, d)
        norm(s + "/attention/layer_norm")
        lin(s + "/ffn/linear_0", f, d)
        lin(s + "/ffn/linear_1", d, f)
        norm(s + "/ffn/layer_norm")
    vs, vt = len(fx.src_vocab), len(fx.tgt_vocab)
    tgt = (rng.standard_normal((vt, d)) / math.sqrt(d)).astype(np.float32)
    tgt[0] *= eos_boost  # id 0 is </s>: a larger row makes ends more likely
    W["decoder/embeddings/weight"] = tgt
    if fx.shared:
        W["encoder/embeddings_0/weight"] = tgt
        W["decoder/projection/weight"] = tgt
    else:
        W["encoder/embeddings_0/weight"] = (rng.standard_normal((vs, d)) / math.sqrt(d)).astype(np.float32)
        W["decoder/projection/weight"] = (rng.standard_normal((vt, d)) / math.sqrt(d)).astype(np.float32)
        W["decoder/projection/weight"][0] *= eos_boost
    if fx.projection_bias:
        W["decoder/projection/bias"] = (0.5 * rng.standard_normal(vt)).astype(np.float32)
    if fx.final_norms:
        norm("encoder/layer_norm")
        norm("decoder/layer_norm")
    if fx.embedding_norm:
        norm("decoder/layernorm_embedding")
    return W


def to_variables(fx, W):
    """The stored variables: int8 weights with scales, attributes, aliases."""
    V = {}
    pe = sinusoids(fx.positions, fx.d)
    V["decoder/position_encodings/encodings"] = pe
    aliases = [("encoder/position_encodings/encodings", "decoder/position_encodings/encodings")]
    tied = {"encoder/embeddings_0/weight", "decoder/projection/weight"} if fx.shared else set()
    for name, w in W.items():
        if name in tied:
            aliases.append((name, "decoder/embeddings/weight"))
            continue
        if fx.int8 and name.endswith("/weight"):
            q, s = quantize_weight(w)
            V[name] = q
            V[name + "_scale"] = s
        else:
            V[name] = w
    for scope in ("encoder", "decoder"):
        V[scope + "/num_heads"] = np.array(fx.heads, dtype=np.int16)
        V[scope + "/pre_norm"] = np.array(0, dtype=np.int8)
        V[scope + "/activation"] = np.array(fx.activation, dtype=np.int8)
        if fx.scale_flag:
            V[scope + "/scale_embeddings"] = np.array(1, dtype=np.int8)
        else:
            V[scope + "/scale_embeddings"] = np.array(math.sqrt(fx.d), dtype=np.float32)
    V["encoder/embeddings_merge"] = np.array(0, dtype=np.int8)
    V["decoder/start_from_zero_embedding"] = np.array(1, dtype=np.int8)
    V["decoder/alignment_layer"] = np.array(-1, dtype=np.int16)
    V["decoder/alignment_heads"] = np.array(1, dtype=np.int16)
    return V, aliases


# ---------------------------------------------------------------- reference

class Reference:
    """The forward pass and greedy search, from the stored variables."""

    def __init__(self, fx, V, aliases):
        self.fx = fx
        self.ft = np.float32 if fx.int8 else np.float64
        self.alias = dict(aliases)
        self.V = V
        self.eps = self.fx.config.get("layer_norm_epsilon") or 1e-5

    def get(self, name):
        if name in self.V:
            return self.V[name]
        if name in self.alias:
            return self.get(self.alias[name])
        if name.endswith("_scale") and name[:-6] in self.alias:
            return self.get(self.alias[name[:-6]] + "_scale")
        return None

    def linear(self, x, scope):
        w = self.get(scope + "/weight")
        b = self.get(scope + "/bias")
        if w.dtype == np.int8:
            x = x.astype(np.float32)
            amax = np.abs(x).max(axis=1)
            s = np.where(amax != 0, np.float32(127) / amax, np.float32(1)).astype(np.float32)
            xq = np.rint(x * s[:, None]).astype(np.int64)
            acc = xq @ w.astype(np.int64).T
            wscale = self.get(scope + "/weight_scale")
            y = acc.astype(np.float32) / (s[:, None] * wscale[None, :])
        else:
            y = x.astype(self.ft) @ w.astype(self.ft).T
        if b is not None:
            y = y + b.astype(self.ft)
        return y.astype(self.ft)

    def embed(self, scope, ids):
        w = self.get(scope + "/weight")
        if w.dtype == np.int8:
            scale = self.get(scope + "/weight_scale")
            rows = w[ids].astype(np.float32) * (np.float32(1) / scale[ids])[:, None]
        else:
            rows = w[ids]
        return rows.astype(self.ft)

    def scale_embeddings(self):
        v = self.get("encoder/scale_embeddings")
        if v.dtype == np.float32:
            return self.ft(v)
        return self.ft(math.sqrt(self.fx.d)) if v != 0 else self.ft(1)

    def ln(self, x, scope):
        g, b = self.get(scope + "/gamma").astype(self.ft), self.get(scope + "/beta").astype(self.ft)
        mean = x.mean(axis=1, keepdims=True)
        var = np.maximum((x * x).mean(axis=1, keepdims=True) - mean * mean, 0)
        return ((x - mean) / np.sqrt(var + self.ft(self.eps)) * g + b).astype(self.ft)

    def act(self, x):
        a = self.fx.activation
        if a == 0:
            return np.maximum(x, 0)
        if a == 2:
            return x / (1 + np.exp(-x))
        raise ValueError(a)

    def attention(self, q, k, v):
        H = self.fx.heads
        dh = self.fx.d // H
        out = np.zeros((q.shape[0], self.fx.d), dtype=self.ft)
        for h in range(H):
            sl = slice(h * dh, (h + 1) * dh)
            s = (q[:, sl] * self.ft(1 / math.sqrt(dh))) @ k[:, sl].T
            s = s - s.max(axis=1, keepdims=True)
            p = np.exp(s)
            p = p / p.sum(axis=1, keepdims=True)
            out[:, sl] = p @ v[:, sl]
        return out

    def encode(self, ids):
        d = self.fx.d
        T = len(ids)
        pe = self.get("encoder/position_encodings/encodings").astype(self.ft)
        x = self.embed("encoder/embeddings_0", ids) * self.scale_embeddings() + pe[:T]
        for i in range(self.fx.enc_layers):
            s = "encoder/layer_%d" % i
            qkv = self.linear(x, s + "/self_attention/linear_0")
            ctx = self.attention(qkv[:, :d], qkv[:, d:2 * d], qkv[:, 2 * d:])
            x = self.ln(x + self.linear(ctx, s + "/self_attention/linear_1"), s + "/self_attention/layer_norm")
            h = self.act(self.linear(x, s + "/ffn/linear_0"))
            x = self.ln(x + self.linear(h, s + "/ffn/linear_1"), s + "/ffn/layer_norm")
        if self.get("encoder/layer_norm/gamma") is not None:
            x = self.ln(x, "encoder/layer_norm")
        return x

    def greedy(self, src_ids, max_len=MAX_DECODING, min_len=1):
        d = self.fx.d
        memory = self.encode(src_ids)
        mem_kv = [self.linear(memory, "decoder/layer_%d/attention/linear_1" % i)
                  for i in range(self.fx.dec_layers)]
        pe = self.get("decoder/position_encodings/encodings").astype(self.ft)
        cache = [[np.zeros((0, d), self.ft), np.zeros((0, d), self.ft)] for _ in range(self.fx.dec_layers)]
        out, logits_seen, margins = [], [], []
        prev = None
        for step in range(max_len):
            if step == 0:
                y = np.zeros((1, d), self.ft) + pe[0:1]
            else:
                y = self.embed("decoder/embeddings", [prev]) * self.scale_embeddings() + pe[step:step + 1]
            if self.get("decoder/layernorm_embedding/gamma") is not None:
                y = self.ln(y, "decoder/layernorm_embedding")
            for i in range(self.fx.dec_layers):
                s = "decoder/layer_%d" % i
                qkv = self.linear(y, s + "/self_attention/linear_0")
                cache[i][0] = np.concatenate([cache[i][0], qkv[:, d:2 * d]])
                cache[i][1] = np.concatenate([cache[i][1], qkv[:, 2 * d:]])
                ctx = self.attention(qkv[:, :d], cache[i][0], cache[i][1])
                y = self.ln(y + self.linear(ctx, s + "/self_attention/linear_1"), s + "/self_attention/layer_norm")
                q = self.linear(y, s + "/attention/linear_0")
                ctx = self.attention(q, mem_kv[i][:, :d], mem_kv[i][:, d:])
                y = self.ln(y + self.linear(ctx, s + "/attention/linear_2"), s + "/attention/layer_norm")
                h = self.act(self.linear(y, s + "/ffn/linear_0"))
                y = self.ln(y + self.linear(h, s + "/ffn/linear_1"), s + "/ffn/layer_norm")
            if self.get("decoder/layer_norm/gamma") is not None:
                y = self.ln(y, "decoder/layer_norm")
            logits = self.linear(y, "decoder/projection")[0].astype(np.float64)
            if step < min_len:
                logits[0] = -np.finfo(np.float32).max
            if step < LOGIT_STEPS:
                logits_seen.append([float(v) for v in logits.astype(np.float32)])
            order = np.argsort(-logits, kind="stable")
            margins.append(float(logits[order[0]] - logits[order[1]]))
            best = int(order[0])
            if best == 0:
                break
            out.append(best)
            prev = best
        return out, logits_seen, min(margins)


def source_ids(fx, tokens):
    vocab = {}
    for i, t in enumerate(fx.src_vocab):
        vocab.setdefault(t, i)
    ids = [vocab.get(t, vocab["<unk>"]) for t in tokens]
    if fx.config.get("add_source_eos"):
        ids.append(vocab["</s>"])
    return ids


def goldens(fx, ref):
    cases = []
    for tokens, max_len in fx.sources:
        ids = source_ids(fx, tokens)
        if all(i == 0 for i in ids):
            cases.append({"source": tokens, "max_decoding_length": max_len, "target_ids": [],
                          "target_tokens": [], "logits": []})
            continue
        out, logits, margin = ref.greedy(ids, max_len=max_len)
        cases.append({"source": tokens, "max_decoding_length": max_len, "target_ids": out,
                      "target_tokens": [fx.tgt_vocab[i] for i in out], "logits": logits,
                      "min_margin": margin})
    return cases


def write_fixture(fx):
    folder = os.path.join(OUT, fx.name)
    os.makedirs(folder, exist_ok=True)
    # Ends of sentences: grow the end token's row until some sentences end
    # before the length limit, and keep seeds whose goldens have no near ties.
    for attempt in range(200):
        rng = np.random.default_rng(fx.seed + attempt)
        boost = 1.0 + 0.1 * (attempt % 10)
        W = make_weights(fx, rng, boost)
        V, aliases = to_variables(fx, W)
        ref = Reference(fx, V, aliases)
        cases = goldens(fx, ref)
        lengths = [len(c["target_ids"]) for c in cases if c["source"] and c["max_decoding_length"] == MAX_DECODING]
        margin = min((c["min_margin"] for c in cases if "min_margin" in c), default=1)
        if margin > MIN_MARGIN and sum(3 <= n < MAX_DECODING for n in lengths) >= 2:
            break
    else:
        sys.exit(fx.name + ": no seed gives clear goldens")
    write_model_bin(os.path.join(folder, "model.bin"), V, aliases)
    config = {"add_source_bos": False, "add_source_eos": False, "bos_token": "<s>",
              "decoder_start_token": "</s>", "eos_token": "</s>", "layer_norm_epsilon": None,
              "multi_query_attention": False, "unk_token": "<unk>"}
    config.update(fx.config)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    def vocab_file(name, tokens):
        if fx.vocab_txt:
            with open(os.path.join(folder, name + ".txt"), "w", encoding="utf-8") as f:
                f.write("".join(t + "\n" for t in tokens))
        else:
            with open(os.path.join(folder, name + ".json"), "w", encoding="utf-8") as f:
                json.dump(tokens, f, ensure_ascii=False)
    if fx.shared:
        vocab_file("shared_vocabulary", fx.src_vocab)
    else:
        vocab_file("source_vocabulary", fx.src_vocab)
        vocab_file("target_vocabulary", fx.tgt_vocab)
    with open(os.path.join(folder, "golden.json"), "w", encoding="utf-8") as f:
        json.dump({"cases": cases}, f, ensure_ascii=False, indent=1)
    print(fx.name, "attempt", attempt, "lengths", [len(c["target_ids"]) for c in cases])


def words(n, prefix="▁w"):
    return [prefix + str(i) for i in range(n)]


SHARED_SMALL = ["</s>", "<unk>", "▁the", "▁cat", "▁sat", "▁on", "▁mat", "s", "▁猫", "坐", "在", "垫子",
                "上", "。", ",", "▁a"]
SOURCES = [
    (["▁the", "▁cat", "▁sat", "</s>"], MAX_DECODING),
    (["▁猫", "坐", "在", "垫子", "上", "。", "</s>"], MAX_DECODING),
    (["▁the", "▁dog", "▁sat", "</s>"], MAX_DECODING),           # ▁dog is unknown
    (["▁a", "▁cat", ",", "▁a", "▁mat", "s", "▁on", "▁the", "▁mat", "</s>"], MAX_DECODING),
    (["▁the", "▁cat", "</s>"], 4),
    (["</s>"], MAX_DECODING),                                       # nothing to translate
]

FIXTURES = [
    Fixture("tiny-f32", seed=11, d=8, heads=2, ffn=16, enc_layers=2, dec_layers=2,
            src_vocab=SHARED_SMALL, projection_bias=True, sources=SOURCES),
    Fixture("tiny-int8", seed=23, d=48, heads=3, ffn=96, enc_layers=2, dec_layers=2,
            src_vocab=SHARED_SMALL + words(24), int8=True, scale_flag=True, vocab_txt=True,
            config={"add_source_eos": True, "layer_norm_epsilon": 1e-6},
            sources=[(toks[:-1], n) for toks, n in SOURCES[:-1]] + [([], MAX_DECODING)]
                    + [(words(20), MAX_DECODING)]),
    Fixture("split-f32", seed=37, d=16, heads=4, ffn=32, enc_layers=1, dec_layers=2,
            src_vocab=SHARED_SMALL[:8] + words(12, "▁s"),
            tgt_vocab=["</s>", "<unk>"] + words(22, "▁t"), activation=0,
            final_norms=True, embedding_norm=True, projection_bias=True,
            sources=[(["▁the", "▁cat", "▁s3", "</s>"], MAX_DECODING),
                     (["▁s1", "▁s2", "▁s5", "▁s7", "▁s11", "</s>"], MAX_DECODING),
                     (["▁unknown", "</s>"], MAX_DECODING)]),
]

if __name__ == "__main__":
    for fx in FIXTURES:
        write_fixture(fx)
