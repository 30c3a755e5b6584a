# Shared set-up of scripts/build and scripts/test: Debian packages, then a configured build folder.
set -euo pipefail

NALVO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
NALVO_BUILD_DIR="${NALVO_BUILD_DIR:-$NALVO_ROOT/build}"
NALVO_JOBS="${NALVO_JOBS:-$(nproc)}"

NALVO_PACKAGES=(
    cmake ninja-build ccache pkg-config g++
    juce-modules-source
    libflac-dev libmpg123-dev libvorbis-dev libogg-dev libpng-dev zlib1g-dev libjpeg-dev libcurl4-gnutls-dev
    libasound2-dev libfreetype-dev libx11-dev libxext-dev libxinerama-dev libxrandr-dev libxcursor-dev
    libxcomposite-dev libgl-dev
    libgtest-dev libbenchmark-dev locales
    xvfb xauth lame fonts-dejavu-core fonts-dejavu-extra
    groff ghostscript perl
)

nalvo_install_packages() {
    local missing=()
    for p in "${NALVO_PACKAGES[@]}"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    echo "Installing Debian packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# nalvo_configure <build dir> [extra cmake arguments...]
nalvo_configure() {
    local dir="$1"; shift
    export CCACHE_BASEDIR="$NALVO_ROOT"
    cmake -S "$NALVO_ROOT" -B "$dir" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_C_COMPILER_LAUNCHER=ccache \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
        "$@"
}

# The bundle (with its factory content) and, beside it, the user manual.
nalvo_install_bundle() {
    local folder="$NALVO_BUILD_DIR/Nalvo_artefacts/Release/VST3"
    mkdir -p "$HOME/.vst3"
    rm -rf "$HOME/.vst3/Nalvo.vst3"
    cp -R "$folder/Nalvo.vst3" "$HOME/.vst3/"
    cp "$folder/Nalvo_User_Manual.pdf" "$HOME/.vst3/"
    echo "Installed $HOME/.vst3/Nalvo.vst3 and $HOME/.vst3/Nalvo_User_Manual.pdf"
}
