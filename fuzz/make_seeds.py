#!/usr/bin/env python3
"""Writes a small seed corpus per harness into the given folder
(default: corpus/ beside this script): one directory per harness, each
holding a few well-formed inputs the fuzzer can mutate from."""
import os
import struct
import sys


def gguf_string(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def gguf_kv(key, vtype, payload):
    return gguf_string(key) + struct.pack("<I", vtype) + payload


def gguf_file(tensors=True):
    kvs = [
        gguf_kv("general.architecture", 8, gguf_string("qwen3")),
        gguf_kv("general.alignment", 4, struct.pack("<I", 32)),
        gguf_kv("qwen3.block_count", 4, struct.pack("<I", 1)),
        gguf_kv("qwen3.embedding_length", 4, struct.pack("<I", 8)),
        gguf_kv("qwen3.attention.head_count", 4, struct.pack("<I", 2)),
        gguf_kv("qwen3.rope.freq_base", 6, struct.pack("<f", 10000.0)),
        gguf_kv("tokenizer.ggml.tokens", 9,
                struct.pack("<IQ", 8, 3) + gguf_string("a") + gguf_string("b") + gguf_string("ab")),
        gguf_kv("tokenizer.ggml.merges", 9, struct.pack("<IQ", 8, 1) + gguf_string("a b")),
        gguf_kv("tokenizer.ggml.token_type", 9, struct.pack("<IQiii", 5, 3, 1, 1, 1)),
        gguf_kv("qwen3.attention.head_count_kv", 9, struct.pack("<IQII", 4, 2, 1, 2)),
        gguf_kv("split.count", 2, struct.pack("<H", 1)),
        gguf_kv("other.nested", 9, struct.pack("<IQ", 9, 1) + struct.pack("<IQ", 7, 2) + b"\x01\x00"),
    ]
    infos = []
    if tensors:
        infos.append(gguf_string("token_embd.weight") + struct.pack("<I", 2) +
                     struct.pack("<QQ", 4, 3) + struct.pack("<I", 0) + struct.pack("<Q", 0))
        infos.append(gguf_string("blk.1.nextn.eh_proj.weight") + struct.pack("<I", 1) +
                     struct.pack("<Q", 4) + struct.pack("<I", 1) + struct.pack("<Q", 64))
    head = b"GGUF" + struct.pack("<IQQ", 3, len(infos), len(kvs)) + b"".join(kvs) + b"".join(infos)
    head += b"\0" * ((-len(head)) % 32)
    return head + bytes(range(72))


def u32(key, v):
    return gguf_kv(key, 4, struct.pack("<I", v))


def u32s(key, values):
    return gguf_kv(key, 9, struct.pack("<IQ", 4, len(values)) +
                   b"".join(struct.pack("<I", v) for v in values))


def gguf_arch(arch, extra):
    kvs = [gguf_kv("general.architecture", 8, gguf_string(arch)), u32(arch + ".block_count", 4)]
    kvs += extra
    return b"GGUF" + struct.pack("<IQQ", 3, 0, len(kvs)) + b"".join(kvs) + bytes(64)


def gguf_family_seeds():
    return {
        "laguna.gguf": gguf_arch("laguna", [u32("laguna.attention.sliding_window", 128),
                                            u32s("laguna.attention.head_count", [8, 4, 4, 4])]),
        "bailing.gguf": gguf_arch("bailingmoe3", [u32s("bailingmoe3.attention.head_count_kv", [0, 0, 0, 2]),
                                                   u32("bailingmoe3.attention.key_length_mla", 64)]),
        "swa.gguf": gguf_arch("gemma", [u32("gemma.attention.sliding_window_pattern", 3),
                                        u32s("gemma.rope.dimension_sections", [1, 2, 3, 4])]),
        "deepseek4.gguf": gguf_arch("deepseek4", [u32s("deepseek4.attention.compress_ratios", [1, 4, 4, 1]),
                                                  u32("deepseek4.expert_shared_count", 1)]),
        "qwen4exp.gguf": gguf_arch("qwen4exp", [
            u32("qwen4exp.hyper_connection.count", 4), u32("qwen4exp.hyper_connection.low_rank", 2),
            u32s("qwen4exp.ple.layers", [0, 1]), u32("qwen4exp.ple.ngram_size", 2),
            u32("qwen4exp.ple.heads_per_ngram", 1),
            gguf_kv("qwen4exp.ple.eos_token_id", 5, struct.pack("<i", 1)),
            u32("qwen4exp.embedding_length_per_layer_input", 8),
            gguf_kv("qwen4exp.ple.layer_multipliers", 9, struct.pack("<IQQQ", 10, 2, 1, 3)),
            gguf_kv("qwen4exp.ple.head_offsets", 9, struct.pack("<IQQ", 10, 1, 0)),
            gguf_kv("qwen4exp.ple.head_vocab_sizes", 9, struct.pack("<IQQ", 10, 1, 7))]),
        "clip.gguf": gguf_arch("clip", [
            gguf_kv("clip.has_vision_encoder", 7, b"\x01"),
            gguf_kv("clip.projector_type", 8, gguf_string("qwen3vl_merger")),
            u32("clip.vision.image_size", 32), u32("clip.vision.patch_size", 16),
            gguf_kv("clip.vision.image_mean", 9, struct.pack("<IQfff", 6, 3, 0.5, 0.5, 0.5)),
            gguf_kv("clip.vision.is_deepstack_layers", 9, struct.pack("<IQ", 7, 4) + b"\x00\x01\x00\x01")]),
    }


def gguf_split_pair():
    """Two shards of a split, length-prefixed as model_open_fuzz reads them;
    the second also serves as the MTP sidecar."""
    shards = []
    for index in range(2):
        kvs = [gguf_kv("general.architecture", 8, gguf_string("qwen3")),
               u32("qwen3.block_count", 2), u32("qwen3.embedding_length", 4),
               gguf_kv("split.no", 2, struct.pack("<H", index)),
               gguf_kv("split.count", 2, struct.pack("<H", 2)),
               gguf_kv("split.tensors.count", 4, struct.pack("<I", 2))]
        name = "token_embd.weight" if index == 0 else "blk.2.nextn.eh_proj.weight"
        info = gguf_string(name) + struct.pack("<I", 1) + struct.pack("<Q", 4) + \
            struct.pack("<I", 0) + struct.pack("<Q", 0)
        head = b"GGUF" + struct.pack("<IQQ", 3, 1, len(kvs)) + b"".join(kvs) + info
        head += b"\0" * ((-len(head)) % 32)
        shards.append(head + bytes(range(16)))
    return struct.pack("<I", len(shards[0])) + shards[0] + shards[1]


def safetensors_file(header):
    h = header.encode()
    return struct.pack("<Q", len(h)) + h + bytes(range(48))


def pack_file():
    table = b""
    entries = [("w", [32, 1], 8, 0, 34), ("b", [4], 0, 64, 16)]
    for name, dims, gtype, offset, size in entries:
        table += struct.pack("<I", len(name)) + name.encode() + struct.pack("<I", len(dims))
        table += b"".join(struct.pack("<Q", d) for d in dims)
        table += struct.pack("<IQQ", gtype, offset, size)
    data_offset = 4096
    data = bytes(96)
    header = b"TEMBRISQ" + struct.pack("<II", 1, 0x01020304)
    header += struct.pack("<QQQQQ", 0x1234, len(entries), len(table), data_offset, len(data))
    return header + table + bytes(data_offset - len(header) - len(table)) + data


def imatrix_file():
    out = struct.pack("<i", 2)
    for name, values in (("blk.0.ffn_up.weight", [1.0, 2.0, 0.5]), ("output.weight", [3.0])):
        out += struct.pack("<i", len(name)) + name.encode() + struct.pack("<ii", 4, len(values))
        out += b"".join(struct.pack("<f", v) for v in values)
    return out + struct.pack("<i", 4) + b"data"


def bailing_snapshot(tokens):
    """A snapshot of the harness's runtime: four layers (KDA, MLA, KDA, MLA),
    kv_lora 4, rope 2, 2 heads of width 3, convolution width 3."""
    layers, lora, rope, heads, dim, conv = 4, 4, 2, 2, 3, 3
    kinds = [0, 1, 0, 1]
    parts = []
    for kind in kinds:
        count = tokens * (lora + rope) if kind else heads * dim * (dim + 3 * (conv - 1))
        parts.append(struct.pack("<%df" % count, *[0.25 * (i % 7) - 0.5 for i in range(count)]))
    payload = b"".join(parts)
    head = b"QBLGKV0\0" + struct.pack("<IIIIIIII", 1, layers, lora, rope, heads, dim, conv, tokens)
    return head + struct.pack("<Q", len(payload)) + bytes(kinds) + payload


SEEDS = {
    "gguf_fuzz": {"model.gguf": gguf_file(), "bare.gguf": gguf_file(tensors=False), **gguf_family_seeds()},
    "model_open_fuzz": {"split.bin": gguf_split_pair()},
    "safetensors_fuzz": {
        "two.safetensors": safetensors_file(
            '{"__metadata__":{"format":"pt"},"a":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]},'
            '"b":{"dtype":"BF16","shape":[4,1,1,1,2],"data_offsets":[16,32]}}'),
        "empty.safetensors": safetensors_file("{}"),
    },
    "json_fuzz": {
        "doc.json": b'{"a":[1,-2.5e3,true,false,null],"b":{"c":"\\u00e9\\ud83d\\ude00\\n"},"n":18446744073709551615}',
        "arr.json": b'[[[]],{},"x",0.5]',
    },
    "hf_config_fuzz": {
        "qwen3.json": b'{"architectures":["Qwen3ForCausalLM"],"model_type":"qwen3","hidden_size":64,'
                      b'"num_hidden_layers":2,"num_attention_heads":4,"num_key_value_heads":2,'
                      b'"head_dim":16,"intermediate_size":128,"vocab_size":100,"rms_norm_eps":1e-6,'
                      b'"rope_theta":1000000,"max_position_embeddings":4096,"eos_token_id":[1,2]}',
        "qwen35.json": b'{"model_type":"qwen3_5","text_config":{"hidden_size":64,"num_hidden_layers":4,'
                       b'"layer_types":["linear_attention","full_attention"],"head_dim":16,'
                       b'"rope_parameters":{"rope_theta":1e7,"partial_rotary_factor":0.25}}}',
        "bailing.json": b'{"architectures":["BailingMoeV2ForCausalLM"],"model_type":"bailing_moe",'
                        b'"num_experts":8,"num_experts_per_tok":2,"first_k_dense_replace":1}',
        "vae.json": b'{"_class_name":"AutoencoderKL","block_out_channels":[8,16],"latent_channels":4}',
        "dit.json": b'{"_class_name":"ZImageTransformer2DModel","dim":64,"n_layers":2,"axes_dims":[8,8,8]}',
    },
    "hf_tokenizer_fuzz": {
        "bpe.json": b'{"added_tokens":[{"id":3,"content":"<s>","special":true}],'
                    b'"pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"Split",'
                    b'"pattern":{"Regex":"\\\\p{L}+"}}]},'
                    b'"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b",["a","b"]]}}',
    },
    "pack_cache_fuzz": {"pack.cache": pack_file()},
    "bailing_snapshot_fuzz": {"empty.snap": bailing_snapshot(0), "three.snap": bailing_snapshot(3),
                              "full.snap": bailing_snapshot(6)},
    "imatrix_fuzz": {"two.dat": imatrix_file()},
    "constraint_fuzz": {
        "tools.json": b'{"tools":[{"name":"f","parameters":[{"name":"x","required":true,"type":"array"}]}],'
                      b'"tool_calls":"forbidden","response_format":{"shape":"object","thinking_open":true}}',
        "array.json": b'[{"name":"g"}]',
        "gate.json": b'{"response_format":{"shape":"array"}}',
    },
}


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    for harness, files in SEEDS.items():
        folder = os.path.join(root, harness)
        os.makedirs(folder, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
