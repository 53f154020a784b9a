# Debian 12 packages fieldmend needs to build, test and run. Sourced by the set-up scripts.
# fluid only because the FLTK CMake package refers to its binary; openbox: a window manager for the
# window tests, which run without one where it is missing.
FIELDMEND_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libfltk1.3-dev fluid libfftw3-dev libeigen3-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  libnifti2-dev nlohmann-json3-dev zlib1g-dev libdeflate-dev
  python3 python3-nibabel python3-numpy python3-scipy python3-nipype slurm-wlm munge mrtrix3
  python3-matplotlib python3-jinja2 chromium
  xvfb xauth xdotool x11-apps x11-utils imagemagick time openbox
  clang-14 clang-format-14 libclang-rt-14-dev
)

# Node.js and npm run the BIDS validator. A machine that already has a Node.js with its own npm
# (NodeSource's package bundles it) keeps it: Debian's npm cannot be installed beside that Node.js.
FIELDMEND_NODE_PACKAGES=(nodejs npm)

# The legacy BIDS validator, for the tests that check the App's input and output datasets.
FIELDMEND_NPM_PACKAGES=(bids-validator@1.15.0)

install_packages() {
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${FIELDMEND_PACKAGES[@]}"
  command -v npm >/dev/null || apt-get install -y -qq --no-install-recommends "${FIELDMEND_NODE_PACKAGES[@]}"
  npm install -g --no-fund --no-audit "${FIELDMEND_NPM_PACKAGES[@]}"
}

# The peers the study-scale benchmark times beside fieldmend (scripts/bench.sh); the build and
# the tests do not need them.
FIELDMEND_BENCH_PACKAGES=(mrtrix3)

install_bench_packages() {
  install_packages
  apt-get install -y -qq --no-install-recommends "${FIELDMEND_BENCH_PACKAGES[@]}"
}

# The generator option for a new build folder: Ninja where it is installed, since it compiles a
# layer's files while the layers below it still link, where make waits for each library. A folder
# made before keeps the generator it was made with (cmake refuses to change it).
generator_for() {
  if [ ! -f "$1/CMakeCache.txt" ] && command -v ninja > /dev/null; then echo "-GNinja"; fi
}

# Runs an install function as root; anyone else is told what it would install.
install_as_root() {
  local install=$1
  shift
  if [ "$(id -u)" = 0 ]; then
    "$install"
  else
    echo "Not root: the packages are not installed; the build needs: $*"
  fi
}
