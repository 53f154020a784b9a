"""CommandLine interfaces, one per fieldmend-cli command. Each input mirrors an option of the
command (same name without the dashes, the command's own defaults); each output is a file the
command writes. The runs pass --force: Nipype gives every run its own folder, and a rerun in it
replaces what the run before wrote. --force replaces outputs only: Correct keeps the CLI's
plausibility check (a field map or readout time in the wrong unit is refused, and the node fails
with the CLI's error) unless plausibility_check=False. Names follow Nipype's own interfaces
(in_file, fieldmap, in_bvec, out_file, num_threads); the earlier names (dti, b0, bvec, bval) still
work for this release, with a DeprecationWarning."""
import logging
import os
import shutil
import warnings

from nipype.interfaces.base import (CommandLine, CommandLineInputSpec, File, InputMultiPath, TraitedSpec,
                                    isdefined, traits)

from .image_names import image_files, image_stem

# The CLI's spellings, FSL's x y z among them.
PE_DIRECTIONS = ("i", "i-", "j", "j-", "k", "k-", "x", "x-", "y", "y-", "z", "z-")
FIELD_UNITS = ("T", "Hz", "rad/s")
MODULATIONS = ("none", "jacobian")
COMBINATIONS = ("lsr", "jacobian-average")
DATATYPES = ("float32", "float64")
REMOVED_IN = "0.4"  # the earlier names stay through the next release, 0.3

_log = logging.getLogger("nipype.interface")


def _image_files(path):
    """The files an image output of this name is made of: an Analyze pair, or one NIfTI file."""
    return image_files(os.path.abspath(path))


def _stem(path):
    name = os.path.basename(path)
    stem = image_stem(name)
    return stem, name[len(stem):]


def _calb(name):
    """A table name as the CLI completes it: ".calb" added unless it ends so."""
    return os.path.abspath(name if name.lower().endswith(".calb") else name + ".calb")


class _Command(CommandLine):
    """The output name every interface here shares: the one given, else the generated one."""

    def _out(self):
        return self.inputs.out_file if isdefined(self.inputs.out_file) else self._gen_filename("out_file")

    def _run_interface(self, runtime):
        runtime = super()._run_interface(runtime)
        # Nipype 1.8 checks the exit status only after the outputs are gathered, so a refused run
        # would surface as a missing output file instead of the command's own reason.
        if runtime.returncode != 0:
            self.raise_exception(runtime)
        return runtime


class _RunInputSpec(CommandLineInputSpec):
    """Inputs every command shares. A trait with deprecated= and new_name= is an earlier name: a value
    given to it goes to the new one, with a DeprecationWarning and a log line."""

    def _deprecated_warn(self, obj, name, old, new):
        if not isdefined(new):
            return
        replacement = self.traits()[name].new_name
        text = ("%s: the input %s is deprecated and will be removed in release %s; use %s."
                % (type(self).__name__[:-len("InputSpec")], name, self.traits()[name].deprecated, replacement))
        warnings.warn(text, DeprecationWarning, stacklevel=2)
        _log.warning(text)
        self.trait_set(trait_change_notify=False, **{name: traits.Undefined, replacement: new})

    force = traits.Bool(True, usedefault=True, argstr="--force", desc="replace an existing output")
    dumps = traits.Str(argstr="--dumps %s", desc="folder for the diagnostic dumps and log.txt")
    verbose = traits.Bool(argstr="--verbose", desc="print every step")
    quiet = traits.Bool(argstr="--quiet", desc="print only errors")
    num_threads = traits.Int(argstr="--nthreads %d", desc="threads to use (default: the CPUs the process may use)")


class CorrectInputSpec(_RunInputSpec):
    in_file = File(exists=True, mandatory=True, argstr="--dti %s", position=0,
                   desc="the diffusion series (its b=0 volumes anywhere, as its bval says)")
    fieldmap = File(exists=True, mandatory=True, argstr="--b0 %s",
                    desc="the B0 field map (units: field_units, else its sidecar's, else tesla)")
    dti = File(exists=True, deprecated=REMOVED_IN, new_name="in_file", desc="deprecated: in_file")
    b0 = File(exists=True, deprecated=REMOVED_IN, new_name="fieldmap", desc="deprecated: fieldmap")
    calibration = File(exists=True, argstr="--calibration %s",
                       desc="a calibration table (.calb) or an ECIF map (an image)")
    scheme = File(exists=True, argstr="--scheme %s", desc="the gradient scheme of an ECIF map")
    amplitude = traits.Float(argstr="--amplitude %g", desc="gradient amplitude, G/cm (default 4)")
    tacq = traits.Float(argstr="--tacq %g", xor=["readout_time"],
                        desc="time of acquisition, milliseconds (default 44)")
    readout_time = traits.Float(argstr="--readout-time %g", xor=["tacq"],
                                desc="total readout time, seconds (the BIDS TotalReadoutTime)")
    pe_dir = traits.Enum(*PE_DIRECTIONS, argstr="--pe-dir %s", desc="phase-encode direction, FSL spellings too (default: the sidecar's)")
    field_units = traits.Enum(*FIELD_UNITS, argstr="--field-units %s", desc="units of the field map")
    json = File(exists=True, argstr="--json %s", desc="the series' BIDS sidecar")
    in_bvec = File(exists=True, argstr="--bvec %s", desc="FSL gradient directions")
    in_bval = File(exists=True, argstr="--bval %s", desc="FSL b-values")
    bvec = File(exists=True, deprecated=REMOVED_IN, new_name="in_bvec", desc="deprecated: in_bvec")
    bval = File(exists=True, deprecated=REMOVED_IN, new_name="in_bval", desc="deprecated: in_bval")
    b0_threshold = traits.Float(argstr="--b0-threshold %g", desc="b at or below which a volume is b=0")
    modulation = traits.Enum(*MODULATIONS, argstr="--modulation %s", desc="intensity modulation")
    jacobian_max = traits.Float(argstr="--jacobian-max %g",
                                desc="cap of the Jacobian modulation (with modulation='jacobian' or "
                                     "combine='jacobian-average'), at least 1")
    reverse = File(exists=True, argstr="--reverse %s",
                   desc="the same series acquired with the opposite phase-encode polarity, on the same grid: "
                        "the pair is restored into one corrected series")
    reverse_pe_dir = traits.Enum(*PE_DIRECTIONS, argstr="--reverse-pe-dir %s", requires=["reverse"],
                                 desc="the reversed series' phase-encode direction (default: its sidecar's)")
    combine = traits.Enum(*COMBINATIONS, argstr="--combine %s", requires=["reverse"],
                          desc="how the pair is combined (default lsr, least squares per phase-encode column)")
    lsr_lambda = traits.Float(argstr="--lsr-lambda %g", requires=["reverse"],
                              desc="the least squares' Tikhonov weight (default 0.001)")
    save_shift = traits.Bool(argstr="--save-shift %s", desc="also write the displacement map")
    save_field = traits.Bool(argstr="--save-field %s", desc="also write the total field in Hz")
    fieldmap_mask = File(exists=True, argstr="--fieldmap-mask %s",
                         desc="the B0 map is trusted inside this mask; outside it is filled from inside")
    smooth = traits.Float(argstr="--smooth %g", desc="smooth the B0 map by a Gaussian of this sigma, mm")
    despike = traits.Bool(argstr="--despike", desc="replace the B0 map's spikes by their 3x3x3 median")
    datatype = traits.Enum(*DATATYPES, argstr="--datatype %s", desc="element type of a NIfTI output")
    compression_level = traits.Range(1, 9, argstr="--compression-level %d", desc="gzip level of a .nii.gz output")
    plausibility_check = traits.Bool(True, usedefault=True, argstr="--no-plausibility-check",
                                     desc="refuse a displacement over a quarter of the phase-encode size inside "
                                          "the series' object, or a time of acquisition under 1 ms (a unit "
                                          "mistake, most likely); False corrects all the same")
    qc = traits.Bool(argstr="--qc %s", desc="also write the run's quality record (JSON, fieldmend-report draws it)")
    qc_reference = File(exists=True, argstr="--qc-reference %s", requires=["qc"],
                        desc="an undistorted image of the object (a field map's magnitude) for the quality record")
    out_file = File(argstr="--output %s", genfile=True, desc="the corrected series")


class CorrectOutputSpec(TraitedSpec):
    out_file = File(exists=True, desc="the corrected series (its header for an Analyze pair)")
    out_files = traits.List(File(exists=True), desc="every file of the corrected series")
    out_json = File(desc="the corrected series' sidecar, when the input had one")
    out_bvec = File(desc="the corrected series' gradient directions (the input's: the correction moves voxels only)")
    out_bval = File(desc="the corrected series' b-values")
    shift_file = File(desc="the displacement map, voxels along the phase-encode axis")
    field_file = File(desc="the total field in Hz")
    qc_file = File(desc="the quality record (JSON), when asked for")


class Correct(_Command):
    """fieldmend-cli correct: undoes the displacement of a diffusion series for its B0 map and
    eddy-current calibration."""

    _cmd = "fieldmend-cli correct"
    input_spec = CorrectInputSpec
    output_spec = CorrectOutputSpec

    def _gen_filename(self, name):
        if name == "out_file":
            stem, ext = _stem(self.inputs.in_file)
            return os.path.abspath(stem + "_corrected" + (ext or ".hdr"))
        return None

    def _format_arg(self, name, trait_spec, value):
        if name in ("save_shift", "save_field"):
            return trait_spec.argstr % self._extra_name(name) if value else ""
        if name == "plausibility_check":
            return None if value else trait_spec.argstr
        if name == "qc":
            return "--qc %s" % self._qc_name() if value else ""
        return super()._format_arg(name, trait_spec, value)

    def _qc_name(self):
        stem, _ = _stem(self._out())
        return os.path.abspath(stem + "_qc.json")

    def _extra_name(self, name):
        stem, ext = _stem(self._out())
        return os.path.abspath(stem + {"save_shift": "_shift", "save_field": "_field"}[name] + (ext or ".hdr"))

    def _gradients(self):
        """The series' bvec and bval, given or beside it as the CLI finds them; None for a missing one."""
        stem = os.path.join(os.path.dirname(self.inputs.in_file), _stem(self.inputs.in_file)[0])
        found = []
        for given, ext in ((self.inputs.in_bvec, ".bvec"), (self.inputs.in_bval, ".bval")):
            path = given if isdefined(given) else stem + ext
            found.append(path if os.path.exists(path) else None)
        return found

    def _gradient_copies(self):
        """(source, copy beside the output) for the bvec and the bval; None where there is no source."""
        out = _image_files(self._out())[0]
        stem = os.path.join(os.path.dirname(out), _stem(out)[0])
        return [(path, stem + ext) if path else None for path, ext in zip(self._gradients(), (".bvec", ".bval"))]

    def _run_interface(self, runtime):
        runtime = super()._run_interface(runtime)
        # The gradients go with the output under its name: downstream nodes find them beside it.
        for pair in self._gradient_copies():
            if pair and not (os.path.exists(pair[1]) and os.path.samefile(*pair)):
                shutil.copyfile(*pair)
        return runtime

    def _list_outputs(self):
        outputs = self.output_spec().get()
        files = _image_files(self._out())
        outputs["out_file"] = files[0]
        outputs["out_files"] = files
        stem, _ = _stem(files[0])
        sidecar = os.path.join(os.path.dirname(files[0]), stem + ".json")
        if os.path.exists(sidecar):
            outputs["out_json"] = sidecar
        for name, key in (("save_shift", "shift_file"), ("save_field", "field_file")):
            if isdefined(getattr(self.inputs, name)) and getattr(self.inputs, name):
                outputs[key] = _image_files(self._extra_name(name))[0]
        if isdefined(self.inputs.qc) and self.inputs.qc:
            outputs["qc_file"] = self._qc_name()
        for pair, key in zip(self._gradient_copies(), ("out_bvec", "out_bval")):
            if pair:
                outputs[key] = pair[1]
        return outputs


class CalibrateInputSpec(_RunInputSpec):
    fieldmaps = File(exists=True, mandatory=True, argstr="--fieldmaps %s",
                     desc="the calibration field maps: the B0 map, then one per direction")
    scheme = File(exists=True, argstr="--scheme %s", desc="gradient directions: selects the ECIF map")
    amplitude = traits.Float(argstr="--amplitude %g", desc="gradient amplitude, G/cm (default 4)")
    out_file = File(argstr="--output %s", genfile=True, desc="the table (.calb) or ECIF map")


class CalibrateOutputSpec(TraitedSpec):
    out_file = File(exists=True, desc="the calibration table or the ECIF map's header")
    out_files = traits.List(File(exists=True), desc="every file written")


class Calibrate(_Command):
    """fieldmend-cli calibrate: a calibration table, or an ECIF map with a scheme, from field maps."""

    _cmd = "fieldmend-cli calibrate"
    input_spec = CalibrateInputSpec
    output_spec = CalibrateOutputSpec

    def _gen_filename(self, name):
        if name != "out_file":
            return None
        stem, _ = _stem(self.inputs.fieldmaps)
        return os.path.abspath(stem + ("_ecif.hdr" if isdefined(self.inputs.scheme) else "_table.calb"))

    def _list_outputs(self):
        outputs = self.output_spec().get()
        files = _image_files(self._out()) if isdefined(self.inputs.scheme) else [_calb(self._out())]
        outputs["out_file"] = files[0]
        outputs["out_files"] = files
        return outputs


class GERawPhaseInputSpec(_RunInputSpec):
    pfile = File(exists=True, mandatory=True, argstr="--pfile %s", desc="the raw-data P-file")
    out_file = File(argstr="--output %s", genfile=True, desc="the calibration table (.calb)")


class GERawPhaseOutputSpec(TraitedSpec):
    out_file = File(exists=True, desc="the calibration table")


class GERawPhase(_Command):
    """fieldmend-cli ge: a calibration table from a GE multi-echo calibration scan's P-file."""

    _cmd = "fieldmend-cli ge"
    input_spec = GERawPhaseInputSpec
    output_spec = GERawPhaseOutputSpec

    def _gen_filename(self, name):
        if name != "out_file":
            return None
        return os.path.abspath(os.path.basename(self.inputs.pfile) + ".calb")

    def _list_outputs(self):
        outputs = self.output_spec().get()
        outputs["out_file"] = _calb(self._out())
        return outputs


class DistortInputSpec(_RunInputSpec):
    in_file = File(exists=True, mandatory=True, argstr="--input %s", desc="an undistorted series")
    fieldmap = File(exists=True, mandatory=True, argstr="--b0 %s", desc="the B0 field map")
    b0 = File(exists=True, deprecated=REMOVED_IN, new_name="fieldmap", desc="deprecated: fieldmap")
    calibration = File(exists=True, argstr="--calibration %s", desc="a calibration table or ECIF map")
    scheme = File(exists=True, argstr="--scheme %s", desc="the gradient scheme of an ECIF map")
    tacq = traits.Float(argstr="--tacq %g", xor=["readout_time"], desc="time of acquisition, milliseconds")
    readout_time = traits.Float(argstr="--readout-time %g", xor=["tacq"], desc="total readout time, seconds")
    pe_dir = traits.Enum(*PE_DIRECTIONS, argstr="--pe-dir %s", desc="phase-encode direction (default: the sidecar's)")
    field_units = traits.Enum(*FIELD_UNITS, argstr="--field-units %s", desc="units of the field map")
    json = File(exists=True, argstr="--json %s", desc="the series' BIDS sidecar")
    in_bvec = File(exists=True, argstr="--bvec %s", desc="FSL gradient directions")
    in_bval = File(exists=True, argstr="--bval %s", desc="FSL b-values")
    b0_threshold = traits.Float(argstr="--b0-threshold %g", desc="b at or below which a volume is b=0")
    modulation = traits.Enum(*MODULATIONS, argstr="--modulation %s", desc="intensity modulation")
    out_file = File(argstr="--output %s", genfile=True, desc="the distorted series")


class DistortOutputSpec(TraitedSpec):
    out_file = File(exists=True, desc="the distorted series")


class Distort(_Command):
    """fieldmend-cli distort: the forward model that correct undoes."""

    _cmd = "fieldmend-cli distort"
    input_spec = DistortInputSpec
    output_spec = DistortOutputSpec

    def _gen_filename(self, name):
        if name != "out_file":
            return None
        stem, ext = _stem(self.inputs.in_file)
        return os.path.abspath(stem + "_distorted" + (ext or ".hdr"))

    def _list_outputs(self):
        outputs = self.output_spec().get()
        outputs["out_file"] = _image_files(self._out())[0]
        return outputs


class FieldMapInputSpec(_RunInputSpec):
    fieldmap = File(exists=True, argstr="--fieldmap %s", xor=["phasediff", "phase1"],
                    desc="a BIDS _fieldmap image, with its sidecar's Units")
    phasediff = File(exists=True, argstr="--phasediff %s", xor=["fieldmap", "phase1"],
                     desc="a BIDS _phasediff image, with EchoTime1 and EchoTime2 in its sidecar")
    phase1 = File(exists=True, argstr="--phase1 %s", requires=["phase2"], xor=["fieldmap", "phasediff"],
                  desc="the first echo's phase image")
    phase2 = File(exists=True, argstr="--phase2 %s", requires=["phase1"], desc="the second echo's phase image")
    magnitude = File(exists=True, argstr="--magnitude %s", desc="a magnitude image for the mask")
    units = traits.Enum(*FIELD_UNITS, argstr="--units %s", desc="the direct field map's units, over its sidecar's")
    # Read by the command beside the images; inputs here so that an edited sidecar reruns the step.
    sidecars = InputMultiPath(File(exists=True), desc="the sidecars beside the images (hashed, not passed)")
    out_file = File(argstr="--output %s", genfile=True, desc="the field map in Hz")


class FieldMapOutputSpec(TraitedSpec):
    out_file = File(exists=True, desc="the field map in Hz on the field map's grid")


class FieldMap(_Command):
    """fieldmend-cli fieldmap: a BIDS field map (direct, phasediff or two phases) in Hz."""

    _cmd = "fieldmend-cli fieldmap"
    input_spec = FieldMapInputSpec
    output_spec = FieldMapOutputSpec

    def _gen_filename(self, name):
        if name != "out_file":
            return None
        for source in (self.inputs.fieldmap, self.inputs.phasediff, self.inputs.phase1):
            if isdefined(source):
                stem, ext = _stem(source)
                return os.path.abspath(stem + "_hz" + (ext or ".nii.gz"))
        return os.path.abspath("fieldmap_hz.nii.gz")

    def _list_outputs(self):
        outputs = self.output_spec().get()
        outputs["out_file"] = _image_files(self._out())[0]
        return outputs


class PEPolarInputSpec(_RunInputSpec):
    in_files = traits.List(File(exists=True), mandatory=True, minlen=2, argstr="--input %s", sep=" ",
                           desc="images of at least two phase-encode directions or polarities (AP and PA b=0), "
                                "each with its BIDS sidecar")
    pe_dirs = traits.List(traits.Enum(*PE_DIRECTIONS), argstr="--pe-dir %s", sep=" ",
                          desc="the phase-encode direction of each image, in order, over the sidecars'")
    readout_times = traits.List(traits.Float(), argstr="--readout-time %s", sep=" ",
                                desc="the total readout time of each image, seconds, in order")
    schedule = File(exists=True, argstr="--schedule %s", desc="the fit's levels, one a line")
    plausibility_check = traits.Bool(True, usedefault=True, argstr="--no-plausibility-check",
                                     desc="refuse a readout time outside 0.005-0.2 s (a unit mistake, most "
                                          "likely); False estimates all the same")
    motion = traits.Bool(True, usedefault=True, argstr="--no-motion",
                         desc="estimate the rigid motion of every image against the first; False takes them as "
                              "aligned")
    corrected = traits.Bool(argstr="--corrected %s", desc="also write the images corrected and averaged")
    save_shift = traits.Bool(argstr="--save-shift %s", desc="also write each volume's displacement")
    coefficients = traits.Bool(argstr="--coefficients %s", desc="also write the spline's coefficients")
    qc = traits.Bool(True, usedefault=True, argstr="--qc %s", desc="write the QC figures (JSON)")
    out_file = File(argstr="--output %s", genfile=True, desc="the field map in Hz")


class PEPolarOutputSpec(TraitedSpec):
    out_file = File(exists=True, desc="the field map in Hz on the first image's grid")
    out_json = File(exists=True, desc="its sidecar (Units Hz, B0FieldIdentifier, RawSources)")
    corrected_file = File(desc="the images corrected with the field and averaged")
    shift_file = File(desc="the displacement of every volume, voxels")
    coefficients_file = File(desc="the spline's coefficients with their own affine")
    qc_file = File(desc="the QC figures")


class PEPolar(_Command):
    """fieldmend-cli pepolar: a field map in Hz estimated from images of opposite phase-encode polarity."""

    _cmd = "fieldmend-cli pepolar"
    input_spec = PEPolarInputSpec
    output_spec = PEPolarOutputSpec
    _extras = {"corrected": "_corrected.nii.gz", "save_shift": "_shift.nii.gz",
               "coefficients": "_coeff.nii.gz", "qc": "_qc.json"}

    def _gen_filename(self, name):
        if name != "out_file":
            return None
        stem, _ = _stem(self.inputs.in_files[0])
        return os.path.abspath(stem + "_fieldmap.nii.gz")

    def _extra(self, name):
        stem = image_stem(os.path.basename(self._out()))
        return os.path.abspath(stem + self._extras[name])

    def _format_arg(self, name, trait, value):
        if name in ("plausibility_check", "motion"):
            return None if value else trait.argstr
        if name in self._extras:
            return trait.argstr % self._extra(name) if value else ""
        return super()._format_arg(name, trait, value)

    def _list_outputs(self):
        outputs = self.output_spec().get()
        outputs["out_file"] = _image_files(self._out())[0]
        outputs["out_json"] = os.path.abspath(image_stem(self._out()) + ".json")
        for name, key in (("corrected", "corrected_file"), ("save_shift", "shift_file"),
                          ("coefficients", "coefficients_file"), ("qc", "qc_file")):
            if isdefined(getattr(self.inputs, name)) and getattr(self.inputs, name):
                outputs[key] = self._extra(name)
        return outputs
