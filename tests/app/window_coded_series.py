#!/usr/bin/python3
"""Writes a NIfTI series whose every value names its voxel, placed by an oblique affine.

Usage: window_coded_series.py DIR NX NY NZ VOLUMES
coded.nii holds i + 200 j + 40000 k (from 0) in every volume, doubled.nii twice that (float32).
"""
import sys

import nibabel as nib
import numpy as np

folder, nx, ny, nz, nw = sys.argv[1], *map(int, sys.argv[2:6])
i, j, k = np.meshgrid(np.arange(nx), np.arange(ny), np.arange(nz), indexing="ij")
code = (i + 200 * j + 40000 * k).astype(np.float32)
series = np.repeat(code[..., None], nw, axis=3)
affine = np.array([[1.9, 0.2, 0.0, -118.5], [-0.15, 1.85, 0.3, -96.0], [0.05, -0.25, 2.4, -40.25], [0, 0, 0, 1]])
for name, factor in (("coded.nii", 1), ("doubled.nii", 2)):
    image = nib.Nifti1Image(series * factor, affine)
    image.header.set_xyzt_units("mm", "sec")
    nib.save(image, f"{folder}/{name}")
