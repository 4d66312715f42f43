#!/usr/bin/env bash
# The installation's tests, run by CTest with the build folder as second argument.
#
#   InstallTest.sh layout  BUILD   cmake --install into a scratch DESTDIR with a prefix of
#                                  its own: every file in its place, the programs run from
#                                  there, the module list names installed files only, no
#                                  test stand-in and no machine hive in the tree.
#   InstallTest.sh package BUILD   cpack makes the Debian package, which lintian must find
#                                  without errors; dpkg installs it into a scratch root
#                                  (maintainer scripts run against that root through
#                                  DPKG_ROOT), upgrades it in place, removes it, installs
#                                  and removes it again and purges it: the files, the
#                                  machine hive's "InstallLocation", the unit's enabled
#                                  state, and at the end nothing but the users' own files.
#
# Nothing outside the scratch folder is touched: no service is started or stopped, since
# maintainer scripts act on the running system only without DPKG_ROOT.
set -euo pipefail

mode=$1
build=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillon-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

expect_file() {
  [ -f "$1" ] || fail "missing file $1"
}

expect_absent() {
  [ ! -e "$1" ] && [ ! -L "$1" ] || fail "unexpected $1"
}

expect_line() {
  grep -qxF -- "$2" "$1" 2>/dev/null || fail "$1 lacks the line: $2"
}

machine_value() {
  QUILLON_MACHINE_HIVE="$1/etc/quillon/registry.db" "$build/bin/kesreg" query machine \
    'Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillon' InstallLocation 2>/dev/null
}

# Every ELF file of the program folder finds its libraries in the folder or the system.
expect_linked() {
  local file
  for file in "$1"/*; do
    if [ -f "$file" ] && head -c 4 "$file" | grep -q 'ELF'; then
      if ldd "$file" | grep -q 'not found'; then
        fail "$file: $(ldd "$file" | grep 'not found' | tr -s ' \t' ' ')"
      fi
    fi
  done
}

# The module list names only files that were installed with it.
expect_modules_installed() {
  local path
  while read -r path; do
    expect_file "$1/$path"
  done < <(sed -n 's/.*<module [^>]*path="\([^"]*\)".*/\1/p' "$1/FrameworkV3.xml")
}

# The files the installation lays out for the prefix $2 in the tree $1; $3 and $4 are the
# unit's and the polkit rule's folders.
expect_layout() {
  local tree=$1 prefix=$2 units=$3 rules=$4
  local programs="$tree$prefix/lib/quillon"
  local file
  for file in Quillon QuilPlatformService QuillonNotification kesreg libKesFoundation.so \
    libKesNetwork.so libKesFrameworkUtility.so \
    libKesFrameworkV3.so libTavFoundation.so FrameworkV3.xml Asset/shortmessage.wav \
    Asset/notification.wav; do
    expect_file "$programs/$file"
  done
  [ "$(readlink -f "$tree$prefix/bin/kesreg")" = "$(readlink -f "$programs/kesreg")" ] ||
    fail "$prefix/bin/kesreg does not lead to the installed kesreg"
  expect_file "$tree$prefix/share/man/man1/kesreg.1.gz"
  expect_file "$tree$prefix/share/doc/quillon/copyright"
  for file in 16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256; do
    expect_file "$tree$prefix/share/icons/hicolor/$file/apps/quillon.png"
  done
  expect_file "$tree$prefix/share/icons/hicolor/scalable/apps/quillon.svg"
  expect_line "$tree$units/quillon-platform.service" \
    "ExecStart=\"$prefix/lib/quillon/QuilPlatformService\""
  expect_line "$tree$rules/50-quillon-platform.rules" \
    '      action.lookup("unit") == "quillon-platform.service" &&'
  for file in "$tree$prefix/share/applications/quillon.desktop" \
    "$tree/etc/xdg/autostart/quillon.desktop"; do
    expect_line "$file" "TryExec=$prefix/lib/quillon/Quillon"
    expect_line "$file" "Icon=quillon"
    expect_line "$file" "StartupWMClass=Quillon"
    if command -v desktop-file-validate >/dev/null; then
      desktop-file-validate "$file" || fail "$file is not a valid desktop entry"
    fi
  done
  expect_line "$tree/etc/xdg/autostart/quillon.desktop" "X-GNOME-Autostart-enabled=true"
  expect_linked "$programs"
  expect_modules_installed "$programs"
}

run_layout() {
  # A prefix with a space: the unit and the menu entry must quote the program's path.
  local prefix="/opt/Quillon Client"
  local tree="$scratch/tree"
  DESTDIR="$tree" cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log" >&2; fail "cmake --install failed"; return; }
  expect_layout "$tree" "$prefix" /etc/systemd/system /etc/polkit-1/rules.d
  expect_line "$tree$prefix/share/applications/quillon.desktop" \
    "Exec=\"$prefix/lib/quillon/Quillon\""
  # A staged installation leaves the machine hive to the package's configure step.
  expect_absent "$tree/etc/quillon"

  # The installed copy installs its own unit, naming itself.
  local service="$tree$prefix/lib/quillon/QuilPlatformService"
  local output
  output=$(XDG_STATE_HOME="$scratch/state" "$service" install --root="$scratch/sysroot" 2>&1) ||
    fail "the installed service's install mode failed: $output"
  [ "$output" = $'Service installed successfully\nSetting Service Security Successfully' ] ||
    fail "install mode printed: $output"
  expect_line "$scratch/sysroot/etc/systemd/system/quillon-platform.service" \
    "ExecStart=\"$service\""
  expect_client_first_task "$tree$prefix/lib/quillon"
}

# The installed client, started as a user would with a profile of its own, reaches its first
# task against the simulator: it starts the platform service beside it (desktop mode), passes
# the update check and launches the sign-in. No account is stored, so the sign-in dialog waits;
# then the client is stopped as a session end stops it, and the service it started too.
expect_client_first_task() {
  local programs=$1 home="$scratch/client"
  mkdir -p "$home/home" "$home/runtime"
  chmod 700 "$home/runtime"
  "$build/bin/quillon-devserver" --http 127.0.0.1:0 --push 127.0.0.1:0 \
    >"$scratch/devserver.out" 2>"$scratch/devserver.log" &
  local devserver=$! waited=0
  until grep -q '^listening ' "$scratch/devserver.out" 2>/dev/null; do
    ((waited++ < 100)) || { kill "$devserver"; fail "the simulator did not start"; return; }
    sleep 0.1
  done
  local web
  web=$(sed -n '1s/.*http=\([^ ]*\).*/\1/p' "$scratch/devserver.out")
  local -a profile=(env -i PATH=/usr/bin:/bin HOME="$home/home" XDG_RUNTIME_DIR="$home/runtime"
    QUILLON_SYSTEM_PIPE_FOLDER="$home/runtime/system"
    QUILLON_MACHINE_HIVE="$home/machine.db" QT_QPA_PLATFORM=offscreen
    DBUS_SESSION_BUS_ADDRESS="unix:path=$home/runtime/no-bus")
  "${profile[@]}" "$build/bin/kesreg" set machine 'SOFTWARE\Quillon' WebServer "http://$web" \
    >/dev/null || fail "kesreg could not point the client at the simulator"
  "${profile[@]}" "$programs/Quillon" >"$scratch/client.out" 2>&1 &
  local client=$! log="" waited=0
  while ((waited++ < 300)); do
    log=$(cat "$home"/home/.local/state/Quillon/Log/QN-*.txt 2>/dev/null || true)
    [[ "$log" == *"Sign-in launched"* ]] && break
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  [[ "$log" == *"QuilPlatform Started Desktop Mode"* ]] ||
    fail "the installed client did not start its platform service"
  [[ "$log" == *"Update check result: 0"* && "$log" == *"Sign-in launched"* ]] ||
    fail "the installed client did not reach its first task: $(tail -c 2000 <<< "$log")"
  kill -TERM "$client" 2>/dev/null || true
  wait "$client" || fail "the installed client ended with $? after SIGTERM"
  # The service outlives the client by design; this one is known by its program file.
  local pid
  for pid in $(pgrep -f 'QuilPlatformService desktop' || true); do
    [ "$(readlink "/proc/$pid/exe")" = "$programs/QuilPlatformService" ] && kill -TERM "$pid"
  done
  kill "$devserver"
  wait "$devserver" 2>/dev/null || true
}

dpkg_root() {
  DPKG_COLORS=never dpkg --root="$root" --force-script-chrootless --force-depends \
    --log=/dev/null "$@" >>"$scratch/dpkg.log" 2>&1 ||
    { cat "$scratch/dpkg.log" >&2; fail "dpkg $*"; }
}

unit_state() {
  if command -v systemctl >/dev/null; then
    systemctl --root="$root" is-enabled quillon-platform.service 2>/dev/null || true
  elif [ -L "$root/etc/systemd/system/multi-user.target.wants/quillon-platform.service" ]; then
    echo enabled
  fi
}

run_package() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "dpkg installs into a scratch root as root only; skipped"
    exit 77
  fi
  cpack --config "$build/CPackConfig.cmake" -B "$scratch/package" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack failed"; return; }
  local deb
  deb=$(ls "$scratch"/package/quillon_*.deb)
  if command -v lintian >/dev/null; then
    lintian --fail-on error "$deb" >"$scratch/lintian.log" 2>&1 ||
      { cat "$scratch/lintian.log" >&2; fail "lintian found errors"; }
  fi

  # What a Debian system has before the package, and what a user and the service made.
  root="$scratch/root"
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" \
    "$root/etc/systemd/system" "$root/var/lib/systemd" "$root/var/log" \
    "$root/home/alice/.config/Quillon"
  touch "$root/var/lib/dpkg/status"
  echo "user settings" >"$root/home/alice/.config/Quillon/registry.db"
  local before
  before=$(cd "$root" && find . -not -path './var/lib/dpkg*' | sort)

  dpkg_root --install "$deb"
  expect_layout "$root" /usr /usr/lib/systemd/system /usr/share/polkit-1/rules.d
  expect_line "$root/usr/share/applications/quillon.desktop" "Exec=/usr/lib/quillon/Quillon"
  [ "$(machine_value "$root")" = /usr/lib/quillon ] || fail "InstallLocation not recorded"
  [ "$(unit_state)" = enabled ] || fail "unit not enabled after install: $(unit_state)"

  # An upgrade (the same version again) keeps the registration and the enabled unit.
  dpkg_root --install "$deb"
  [ "$(machine_value "$root")" = /usr/lib/quillon ] || fail "InstallLocation lost by an upgrade"
  [ "$(unit_state)" = enabled ] || fail "unit not enabled after an upgrade: $(unit_state)"

  # What the running service would have made.
  mkdir -p "$root/var/lib/quillon/Update" "$root/var/log/quillon/PlatformLog"
  touch "$root/var/lib/quillon/Update/QnUpdate.1.0.0.2.exe" \
    "$root/var/log/quillon/PlatformLog/PM-1.txt"

  dpkg_root --remove quillon
  expect_absent "$root/usr/lib/quillon"
  expect_absent "$root/usr/lib/systemd/system/quillon-platform.service"
  expect_absent "$root/etc/systemd/system/multi-user.target.wants/quillon-platform.service"
  [ -z "$(machine_value "$root")" ] || fail "InstallLocation left after removal"
  # Removal keeps the configuration (autostart entry, machine hive) until the purge.
  expect_file "$root/etc/xdg/autostart/quillon.desktop"
  expect_file "$root/etc/quillon/registry.db"

  # Installed again after the removal, the unit is enabled again.
  dpkg_root --install "$deb"
  [ "$(unit_state)" = enabled ] || fail "unit not enabled when installed again: $(unit_state)"
  dpkg_root --remove quillon

  dpkg_root --purge quillon
  local after
  after=$(cd "$root" && find . -not -path './var/lib/dpkg*' | sort)
  # Exactly what was there before: nothing of the package's, everything of the users'.
  [ "$before" = "$after" ] ||
    fail "after the purge (> left, < lost): $(diff <(echo "$before") <(echo "$after") |
      grep '^[<>]' | tr '\n' ' ')"
  [ -z "$(unit_state)" ] || [ "$(unit_state)" = not-found ] ||
    fail "unit state after purge: $(unit_state)"
}

case "$mode" in
layout) run_layout ;;
package) run_package ;;
*)
  echo "usage: $0 layout|package BUILD" >&2
  exit 2
  ;;
esac
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
