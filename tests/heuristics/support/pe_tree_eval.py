"""Scores PE feature rows with PE-layout tree entries, written from the model format alone.

Usage: pe_tree_eval.py ROWS ENTRY...
ROWS holds one row per line (integers separated by spaces). Each ENTRY is "t:PATH" (a tree
model) or "s:PATH" (the second-opinion model); PATH holds the entry's doubles, one per line.
Prints one line per row: the level of every entry, in the order given.
"""
import math
import sys
from decimal import ROUND_HALF_UP, Decimal


def parse(values):
    at = 0

    def take(n):
        nonlocal at
        out = values[at:at + n]
        at += n
        if len(out) != n:
            raise ValueError("entry too short")
        return out

    layer, fc = take(2)
    fc = int(fc)
    stages = []
    for kind in ("filter", "level"):
        (count,) = take(1)
        for _ in range(int(count)):
            stages.append((kind, take(7)))
    mean = take(fc)
    std = take(fc)
    tree_count = sum(int(s[0]) for _, s in stages)
    node_count = sum(int(s[1]) for _, s in stages)
    roots = take(tree_count)
    nodes = take(node_count)
    if at != len(values):
        raise ValueError("entry too long")
    return fc, stages, mean, std, roots, nodes


def standardise(row, fc, mean, std):
    out = [float(x) for x in row]
    for i in range(fc):
        scaled = (out[i] - mean[i]) / std[i] * 100000.0
        # Halves away from zero, on the exact binary value.
        out[i] = float(Decimal(scaled).quantize(Decimal(1), rounding=ROUND_HALF_UP)) / 100000.0
    return out


def walk(features, nodes, base, root):
    node = root
    while True:
        feature, sense, threshold, first_kind, first, second_kind, second = nodes[base + 7 * node:base + 7 * node + 7]
        x = features[int(feature)]
        take_first = (x >= threshold) if sense < 0.1 else (x < threshold)
        kind, value = (first_kind, first) if take_first else (second_kind, second)
        if kind < 0.1:
            return value
        node = int(value)


def score(entry, row, second_opinion):
    fc, stages, mean, std, roots, nodes = entry
    features = standardise(row, fc, mean, std)
    level = 0
    tree_base = node_base = 0
    for kind, stage in stages:
        total = stage[2]
        for k in range(int(stage[0])):
            total += walk(features, nodes, node_base, int(roots[tree_base + k]))
        try:
            p = 1.0 / (math.exp(0.0 - total) + 1.0)
        except OverflowError:  # the exponential is infinite
            p = 0.0
        tree_base += int(stage[0])
        node_base += int(stage[1])
        if kind == "filter":
            if p < stage[6]:
                return 0
            continue
        if p >= stage[6]:
            return 4
        if second_opinion:
            continue
        if p >= stage[5]:
            level = max(level, 3)
        elif p >= stage[4]:
            level = max(level, 2)
        elif p >= stage[3]:
            level = max(level, 1)
    return level


def main():
    rows = [[int(v) for v in line.split()] for line in open(sys.argv[1]) if line.strip()]
    entries = []
    for argument in sys.argv[2:]:
        kind, path = argument.split(":", 1)
        entries.append((parse([float(v) for v in open(path).read().split()]), kind == "s"))
    for row in rows:
        print(" ".join(str(score(entry, row, s)) for entry, s in entries))


main()
