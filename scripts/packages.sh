# The Debian packages that the scripts need, and how to get them. Sourced, not run.

BUILD_PACKAGES=(
  g++ cmake ninja-build pkg-config fuse3 libfuse-dev libsqlite3-dev libcurl4-openssl-dev
  libssh2-1-dev libssl-dev nlohmann-json3-dev libtinyxml2-dev libeasyloggingpp-dev libutf8proc-dev
  ca-certificates
)
WEBDAV_PACKAGES=(apache2-bin apache2-utils)
TEST_LIBRARIES=(libgtest-dev libgmock-dev libcpp-httplib-dev)
TEST_PACKAGES=(
  "${TEST_LIBRARIES[@]}" "${WEBDAV_PACKAGES[@]}" openssh-server openssh-client
  vsftpd memcached python3-pyftpdlib python3-paramiko python3-swift python3-botocore openssl curl
  rsync git sqlite3
)

# These packages start a system service when they are installed; the tests start their own.
declare -A SERVICE_OF=([openssh-server]=ssh [vsftpd]=vsftpd [memcached]=memcached)

as_root() {
  if ((EUID == 0)); then "$@"; else sudo "$@"; fi
}

# Installs those of the named packages that are missing, leaving no new service running or enabled.
install_packages() {
  local package missing=() status=0 policy=/usr/sbin/policy-rc.d own_policy=false
  for package in "$@"; do
    [[ $(dpkg-query -W -f '${db:Status-Status}' "$package" 2>/dev/null) == installed ]] ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0

  echo "Installing ${missing[*]}"
  as_root apt-get update -qq
  if [[ ! -e $policy ]]; then
    own_policy=true
    printf '#!/bin/sh\nexit 101\n' | as_root install -m 755 /dev/stdin "$policy"
  fi
  as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || status=$?
  if $own_policy; then as_root rm "$policy"; fi

  for package in "${missing[@]}"; do
    [[ -n ${SERVICE_OF[$package]:-} ]] || continue
    as_root update-rc.d "${SERVICE_OF[$package]}" disable 2>/dev/null || true
    if command -v systemctl >/dev/null; then
      as_root systemctl disable "${SERVICE_OF[$package]}" 2>/dev/null || true
    fi
  done
  return $status
}
