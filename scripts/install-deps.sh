#!/usr/bin/env bash
# Installs whatever the build, the service and the tests need and is not installed yet (Debian 12).
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  qt6-base-dev qt6-5compat-dev qt6-image-formats-plugins
  libdcmtk-dev dcmtk dicom3tools
  libtiff-dev libssl-dev
  fontconfig fonts-dejavu-core fonts-wqy-zenhei
  libgtest-dev
  iproute2 procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
