#!/usr/bin/python3
"""Writes a DTI series large enough that a correction takes a while, and its B0 map.

Usage: window_long_series.py DIR NX NY NZ VOLUMES
Analyze 7.5 pairs (float32 series, float64 map) through nibabel: dti.hdr and b0.hdr.
"""
import sys

import nibabel as nib
import numpy as np

folder, nx, ny, nz, nw = sys.argv[1], *map(int, sys.argv[2:6])
x, y, z = np.meshgrid(np.arange(nx), np.arange(ny), np.arange(nz), indexing="ij")
r2 = ((x - nx / 2) / (0.4 * nx)) ** 2 + ((y - ny / 2) / (0.4 * ny)) ** 2
body = (r2 < 1).astype(np.float32) * 100
series = np.repeat(body[..., None], nw, axis=3) * (1 + 0.01 * np.arange(nw, dtype=np.float32))
b0 = 2e-7 * np.cos(np.pi * y / ny) + 1e-7 * (z / max(nz - 1, 1))
nib.save(nib.AnalyzeImage(series.astype(np.float32), np.eye(4)), f"{folder}/dti.hdr")
nib.save(nib.AnalyzeImage(b0.astype(np.float64), np.eye(4)), f"{folder}/b0.hdr")
