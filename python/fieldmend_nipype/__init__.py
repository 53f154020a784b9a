"""Nipype interfaces over fieldmend-cli: distortion correction for diffusion MRI in workflows.

    import os
    from nipype import Node, Workflow
    from fieldmend_nipype import Correct
    correct = Node(Correct(in_file=os.path.abspath("dwi.nii.gz"), fieldmap=os.path.abspath("fieldmap_hz.nii.gz"),
                           field_units="Hz", pe_dir="j-", readout_time=0.05), name="correct")
    Workflow(name="dwi", base_dir="work").add_nodes([correct]) or None
"""
from .interfaces import Calibrate, Correct, Distort, FieldMap, GERawPhase, PEPolar

__all__ = ["Calibrate", "Correct", "Distort", "FieldMap", "GERawPhase", "PEPolar"]
