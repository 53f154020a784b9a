#!/usr/bin/env bash
# Makes the demo phantom in a new folder, calibrates and corrects it with
# fieldmend-cli, and prints how far each corrected series is from the ground truth.
#
#   scripts/run_demo.sh CLI DIR
#
# CLI is the fieldmend-cli program, DIR a folder that does not exist yet or is
# empty. Besides the printed table, DIR/results.tsv holds the figures, one row a
# series: name, RMS error of volume 0, of the diffusion volumes, of the whole series.
set -euo pipefail

cli=$(realpath "${1:?usage: run_demo.sh CLI DIR}")
report=$(dirname "$(realpath "$0")")/../python/fieldmend-report
dir=${2:?usage: run_demo.sh CLI DIR}
interior=4  # voxels left out at each in-plane edge, where the resampling keeps the input's values

if ! made=$("$cli" phantom --output "$dir" 2>&1); then
  echo "FAILED: fieldmend-cli phantom --output $dir:" >&2
  echo "$made" >&2
  exit 1
fi
cd "$dir"
dir=$(pwd)
mkdir logs pictures

# Runs one fieldmend-cli command with its console lines in logs/NAME.txt.
step() {
  local name=$1
  shift
  local status=0
  "$cli" "$@" > "logs/$name.txt" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "FAILED: fieldmend-cli $* (exit status $status); its last lines, from $dir/logs/$name.txt:" >&2
    tail -n 5 "logs/$name.txt" >&2
    exit 1
  fi
}

# The calibration from the field maps, in both forms, and from the GE P-file.
step calibrate_table calibrate --fieldmaps fieldmaps.hdr --output calibration.calb
step calibrate_ecif calibrate --fieldmaps fieldmaps.hdr --scheme scheme.txt --amplitude 4 --output ecif.hdr
step ge ge --pfile calibration.p --output ge.calb
# The window started here opens on Correct with the table just written in use (entries the window
# reads after the settings file's six values).
printf 'Page = Correct #\nUse calibration = yes #\n' >> fieldmend.ini

# The corrections: with the table, with the ECIF map, and with the B0 map alone.
step correct_table correct --dti dti.hdr --b0 b0.hdr --calibration calibration.calb --tacq 44 \
  --output corrected_table.hdr
step correct_ecif correct --dti dti.hdr --b0 b0.hdr --calibration ecif.hdr --scheme scheme.txt --amplitude 4 \
  --tacq 44 --output corrected_ecif.hdr
step correct_b0 correct --dti dti.hdr --b0 b0.hdr --tacq 44 --output corrected_b0.hdr

# The intensity-modulated variant: the truth distorted by the same fields with the intensity
# change of a real acquisition, corrected by the table without and with Jacobian modulation.
step distort_modulated distort --input truth.hdr --b0 b0.hdr --calibration fieldmaps_truth.calb --tacq 44 \
  --modulation jacobian --output dti_modulated.hdr
step correct_modulated_none correct --dti dti_modulated.hdr --b0 b0.hdr --calibration calibration.calb --tacq 44 \
  --output modulated_corrected_none.hdr
step correct_modulated_jacobian correct --dti dti_modulated.hdr --b0 b0.hdr --calibration calibration.calb \
  --tacq 44 --modulation jacobian --output modulated_corrected_jacobian.hdr

# RMS against the truth: volume 0, volumes 1-6 together, all volumes.
printf 'series\tvolume0\tdiffusion\tall\n' > results.tsv
for series in dti corrected_b0 corrected_table corrected_ecif dti_modulated modulated_corrected_none \
  modulated_corrected_jacobian; do
  step "compare_$series" compare "$series.hdr" truth.hdr --interior "$interior"
  awk -v name="$series" '$1 == "0" { v0 = $2 } $1 ~ /^1-/ { dw = $2 } $1 == "all" { all = $2 }
    END { if (v0 == "" || dw == "" || all == "") exit 1; printf "%s\t%s\t%s\t%s\n", name, v0, dw, all }' \
    "logs/compare_$series.txt" >> results.tsv
done

# Each picture: the first diffusion volume's middle slice beside the truth, and their difference,
# all in the window and difference scale of the series as acquired, so that what is fainter is smaller.
step snapshot_dti snapshot dti.hdr --compare truth.hdr --volume 1 --output pictures/dti.png
read -r -a scales < <(sed -n 's/^Scales: //p' logs/snapshot_dti.txt)
[ "${#scales[@]}" = 5 ] || { echo "FAILED: no scales in $dir/logs/snapshot_dti.txt" >&2; exit 1; }
for series in corrected_b0 corrected_table corrected_ecif; do
  step "snapshot_$series" snapshot "$series.hdr" --compare truth.hdr --volume 1 "${scales[@]}" \
    --output "pictures/$series.png"
done

# The table correction's quality record (the truth as the undistorted reference) and its page.
mkdir qc
step qc_table correct --dti dti.hdr --b0 b0.hdr --calibration calibration.calb --tacq 44 \
  --output qc/corrected_table.hdr --save-shift qc/shift_table.hdr --qc qc/table.json --qc-reference truth.hdr
if ! "$report" qc/table.json --shift qc/shift_table.hdr --output pictures/qc_table.html > logs/report_table.txt 2>&1; then
  echo "FAILED: fieldmend-report; its last lines, from $dir/logs/report_table.txt:" >&2
  tail -n 5 logs/report_table.txt >&2
  exit 1
fi

# The largest difference between two tables, per column pair (slopes, centre values).
table_difference() {
  paste "$1" "$2" | awk '{ for (i = 1; i <= 4; ++i) { d = $i - $(i + 4); if (d < 0) d = -d
      if (i % 2) { if (d > s) s = d } else if (d > v) v = d } }
    END { printf "slopes %.1e T/voxel, centre values %.1e T", s, v }'
}

awk -F '\t' 'NR == 1 { next }
  { v0[NR] = $2; dw[NR] = $3; name[NR] = $1 }
  END {
    label["dti"] = "as acquired (dti.hdr)"
    label["corrected_b0"] = "B0 map only (corrected_b0.hdr)"
    label["corrected_table"] = "calibration table (corrected_table.hdr)"
    label["corrected_ecif"] = "ECIF map (corrected_ecif.hdr)"
    label["dti_modulated"] = "modulated, as acquired (dti_modulated.hdr)"
    label["modulated_corrected_none"] = "  table, --modulation none"
    label["modulated_corrected_jacobian"] = "  table, --modulation jacobian"
    printf "\nRMS error against the ground truth (truth.hdr), %d voxels in from the edges:\n\n", interior
    printf "  %-41s %10s %8s %12s %8s\n", "series", "volume 0", "", "volumes 1-6", ""
    base = 2
    for (i = 2; i <= NR; ++i) {
      if (name[i] == "dti_modulated") {
        base = i
        printf "\n  Intensity-modulated variant (distorted by distort --modulation jacobian):\n"
      }
      f0 = i == base ? "" : sprintf("%.1fx", v0[base] / v0[i]); fd = i == base ? "" : sprintf("%.1fx", dw[base] / dw[i])
      printf "  %-41s %10.3f %8s %12.3f %8s\n", label[name[i]], v0[i], f0, dw[i], fd
    }
    printf "\n  (a factor is how many times smaller the error is than as acquired)\n"
  }' interior="$interior" results.tsv

# The reversed-polarity b=0 pair: the field estimated from it, b0_AP corrected with that field and with
# the true one (Jacobian modulation), and the pair restored together by least squares, against the truth.
step pepolar pepolar --input b0_AP.nii.gz b0_PA.nii.gz --output pepolar_field.nii.gz \
  --corrected pepolar_corrected.nii.gz --qc pepolar_qc.json
step correct_pair_estimated correct --dti b0_AP.nii.gz --b0 pepolar_field.nii.gz --modulation jacobian \
  --output b0_AP_corrected_estimated.nii.gz
step correct_pair_true correct --dti b0_AP.nii.gz --b0 fieldmap_truth_hz.nii.gz --modulation jacobian \
  --output b0_AP_corrected_true.nii.gz
# Both images restored together by least squares with the estimated field: what either one folded.
step correct_pair_lsr correct --dti b0_AP.nii.gz --reverse b0_PA.nii.gz --b0 pepolar_field.nii.gz \
  --output b0_pair_restored.nii.gz
if ! pair_rows=$(/usr/bin/python3 - "$interior" <<'PY' 2>&1
import sys
import nibabel as nib
import numpy as np
edge = int(sys.argv[1])
truth = np.asarray(nib.load("truth.hdr").dataobj)[..., 0].astype(float)
inside = truth > 0.3 * truth.max()
inside[:edge] = inside[-edge:] = False
inside[:, :edge] = inside[:, -edge:] = False
readout = 0.044
error = np.abs(nib.load("pepolar_field.nii.gz").get_fdata() - nib.load("fieldmap_truth_hz.nii.gz").get_fdata())[inside]
print("  %-41s %8.3f Hz %6.3f voxels  %8.3f Hz %6.3f voxels" % ("field from b0_AP/b0_PA (pepolar_field)",
      np.median(error), np.median(error) * readout, np.percentile(error, 95), np.percentile(error, 95) * readout))
print()
print("  RMS error of the b=0 image against the truth (object, %d voxels in from the edges):" % edge)
for label, name in [("as acquired (b0_AP.nii.gz)", "b0_AP.nii.gz"),
                    ("corrected, estimated field", "b0_AP_corrected_estimated.nii.gz"),
                    ("corrected, true field", "b0_AP_corrected_true.nii.gz"),
                    ("pair corrected and averaged (pepolar)", "pepolar_corrected.nii.gz"),
                    ("pair restored by least squares (--reverse)", "b0_pair_restored.nii.gz")]:
    image = np.squeeze(nib.load(name).get_fdata())
    print("  %-44s %7.3f" % (label, np.sqrt(np.mean((image - truth)[inside] ** 2))))
PY
); then
  echo "FAILED: the pair's figures need python3 with nibabel and numpy:" >&2
  echo "$pair_rows" >&2
  exit 1
fi
echo
echo "Reversed-polarity pair (b0_AP, b0_PA: j and j-, 44 ms) against the true field (fieldmap_truth_hz.nii.gz):"
printf '  %-41s %19s  %19s\n' "" "median" "95th percentile"
echo "$pair_rows"

echo
echo "Calibration tables against the eddy-current planes that made the data:"
echo "  from the field maps (calibration.calb):  $(table_difference calibration.calb fieldmaps_truth.calb)"
echo "  from the GE P-file (ge.calb):            $(table_difference ge.calb calibration_truth.calb)"
echo
echo "Pictures (volume 1, middle slice; left the series, middle the truth, right the difference,"
printf 'all in the window %.4g to %.4g and the difference scale -%.4g to %.4g of dti.hdr):\n' \
  "${scales[1]}" "${scales[2]}" "${scales[4]}" "${scales[4]}"
for series in dti corrected_b0 corrected_table corrected_ecif; do echo "  $dir/pictures/$series.png"; done
echo "Quality record and page of the table correction: $dir/qc/table.json, $dir/pictures/qc_table.html"
echo "Console lines of every step: $dir/logs/"
