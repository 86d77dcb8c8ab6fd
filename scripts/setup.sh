#!/bin/sh
# Installs the Debian packages the build needs, only those that are missing.
set -e
PKGS="build-essential cmake ninja-build pkg-config ccache git
libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev libluajit-5.1-dev
libzstd-dev libcurl4-openssl-dev uthash-dev cc65 clang libclang-rt-14-dev lld python3
libsdl2-dev libvulkan-dev libvulkan-volk-dev glslang-dev glslang-tools libimgui-dev libstb-dev mesa-vulkan-drivers
xvfb xauth fonts-dejavu-core vulkan-validationlayers"
missing=""
for p in $PKGS; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
if [ -n "$missing" ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    echo "setup: installing$missing"
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
fi
