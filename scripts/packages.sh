# Sourced by ./run and ./test: Debian packages the build and the tests need,
# installed only when missing (apt-get update only then, too).

BUILD_PACKAGES=(
    cmake ninja-build g++ pkg-config
    libboost1.81-dev libfmt-dev
    libx11-dev libx11-xcb-dev libxcb-randr0-dev libxrandr-dev libxtst-dev libxi-dev libcurl4-openssl-dev
    libwayland-dev libwayland-bin wayland-protocols plasma-wayland-protocols libxkbcommon-dev libsystemd-dev
    googletest libgtest-dev
)

TEST_PACKAGES=(
    xvfb x11-xserver-utils xdotool x11-utils
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
    wine wine64
    python3 python3-pytest python3-websockets
    iproute2 util-linux openssl
    chromium
    clang libclang-rt-14-dev nlohmann-json3-dev
    kwin-wayland xdg-desktop-portal xdg-desktop-portal-kde qtwayland5 pipewire dbus-daemon
    python3-jeepney libkf5screen-bin
    mutter xdg-desktop-portal-gnome at-spi2-core gir1.2-atspi-2.0 python3-gi
    sway xwayland xdg-desktop-portal-wlr
)

ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}" >&2
        local sudo=""
        [ "$(id -u)" -ne 0 ] && sudo="sudo"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
    fi
}

# Only the benchmarks under bench/ need these.
BENCH_PACKAGES=(wrk nginx-light xvfb x11-xserver-utils python3 gcc libx11-dev libxtst-dev)
