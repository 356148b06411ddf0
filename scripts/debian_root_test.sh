#!/usr/bin/env bash
# Builds the release tree and runs its tests in a new root of another Debian
# release, with the packages that scripts/setup.sh chooses there: what a
# user of that release gets from a clean clone of the committed head.
#
#   bash scripts/debian_root_test.sh [RELEASE]      (as root; default trixie)
#
# The root is made with debootstrap (minbase) from the Debian mirror this
# machine uses, under DEBIAN_ROOT_DIR (default: a new folder in /tmp), and
# removed at the end. The tests run as `scripts/test.sh --quick` does: the
# release tree alone, every test; the sanitizer and fuzz trees are the
# host's to run. Ends with the test script's summary line, or with a line
# that says which step failed.
set -euo pipefail
cd "$(dirname "$0")/.."

release=${1:-trixie}
case $release in
  bookworm | trixie | forky | sid) ;;
  *)
    echo "debian-root: unknown release $release (bookworm, trixie, forky or sid)" >&2
    exit 2
    ;;
esac
fail() {
  echo "debian-root: $release: $*" >&2
  exit 1
}
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || fail "needs root (or sudo), for debootstrap and chroot"
  exec sudo bash "$0" "$release"
fi
repo=$(pwd)
head=$(git rev-parse --short HEAD) || fail "not a git checkout"

# The machine's own mirror, from its deb822 sources or its sources.list.
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian

if ! command -v debootstrap >/dev/null; then
  echo "debian-root: installing debootstrap"
  { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap; } \
    >/dev/null || fail "could not install debootstrap"
fi

root=${DEBIAN_ROOT_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/koch-debian-$release.XXXX")}
mounts=()
cleanup() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "$root/${mounts[$i]}" 2>/dev/null || true; done
  # Only once nothing is mounted in it.
  grep -q " $root/" /proc/mounts || rm -rf --one-file-system "$root"
}
trap cleanup EXIT

echo "debian-root: debootstrap $release from $mirror into $root (at ${SECONDS}s)"
debootstrap --variant=minbase "$release" "$root" "$mirror" >"$root.debootstrap.log" 2>&1 || {
  tail -n 20 "$root.debootstrap.log" >&2
  fail "debootstrap could not make the root (log: $root.debootstrap.log)"
}
rm -f "$root.debootstrap.log"

# The release's own packages, with its updates and security fixes where it
# has them; a moving release's Release file may be older than a week on a
# dated mirror, which apt may take.
{
  suites=$release
  case $release in bookworm | trixie) suites="$release $release-updates" ;; esac
  printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$mirror" "$suites"
  case $release in
    bookworm | trixie)
      printf '\nTypes: deb\nURIs: %s\nSuites: %s-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
        "${mirror%/debian}/debian-security" "$release"
      ;;
  esac
} >"$root/etc/apt/sources.list.d/debian.sources"
rm -f "$root/etc/apt/sources.list"
case $release in
  forky | sid) echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99dated-mirror" ;;
esac
# The machine's certificates and resolver, so that the root reaches what
# the machine reaches.
mkdir -p "$root/etc/ssl/certs"
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/" 2>/dev/null || true
cp /etc/resolv.conf "$root/etc/" 2>/dev/null || true

for m in proc sys dev dev/pts dev/shm; do
  case $m in
    proc) mount -t proc proc "$root/proc" ;;
    sys) mount -t sysfs sys "$root/sys" ;;
    dev/shm) mount -t tmpfs tmpfs "$root/dev/shm" ;;
    *) mount --bind "/$m" "$root/$m" ;;
  esac || fail "could not mount /$m in the root"
  mounts+=("$m")
done

# A clean clone of the committed head, made with the machine's git.
echo "debian-root: Debian $release $(cat "$root/etc/debian_version"), clone of $head (at ${SECONDS}s)"
git clone -q --no-hardlinks "$repo" "$root/root/koch" || fail "could not clone $repo"
chroot "$root" bash -c 'cd /root/koch && bash scripts/setup.sh test' >"$root/setup.log" 2>&1 || {
  tail -n 30 "$root/setup.log" >&2
  fail "scripts/setup.sh test failed"
}
echo "debian-root: $(grep -m 1 '^setup: installing' "$root/setup.log" | cut -c 1-200)... (at ${SECONDS}s)"
status=0
chroot "$root" bash -c 'cd /root/koch && bash scripts/test.sh --quick' >"$root/test.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  grep -E '^(FAILED|The following tests FAILED|[[:space:]]+[0-9]+ - )|error:' "$root/test.log" | head -n 40 >&2 || true
  tail -n 20 "$root/test.log" >&2
  fail "the release tree's tests failed: $(tail -n 1 "$root/test.log")"
fi
echo "debian-root: $release: $(tail -n 1 "$root/test.log") (at ${SECONDS}s)"
