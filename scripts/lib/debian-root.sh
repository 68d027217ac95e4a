# Sourced by the scripts that build and test the module inside a Debian root
# of the project's own (a folder under .roots/, made with debootstrap).
#
#   root_make DIR SUITE [PACKAGE...]   debootstrap --variant=minbase SUITE into
#                                      DIR unless a finished root is there;
#                                      the PACKAGEs are installed with apt in it
#                                      (nothing stays mounted afterwards)
#   root_enter DIR                     mounts /proc, /dev and /dev/shm in DIR
#                                      and copies this machine's name service
#                                      and pip configuration in; every mount
#                                      is undone when the calling script exits
#                                      (normally, on an error or on a signal)
#   root_unmount_all                   undoes the mounts now
#   root_run DIR COMMAND...            runs COMMAND in DIR as root, with a
#                                      clean environment plus this machine's
#                                      PIP_* settings
#   root_copy_project DIR              copies the checkout's files (tracked and
#                                      new, not ignored ones) to DIR/project,
#                                      in place of the ones of an earlier copy
#
# The mirror is the one this machine's apt configuration reads its Debian
# release from (scripts/lib/debian-mirror): no host name is kept here.

root_mounts=()

root_unmount_all() {
    local i mnt
    for ((i = ${#root_mounts[@]} - 1; i >= 0; i--)); do
        mnt=${root_mounts[i]}
        if mountpoint -q "$mnt"; then
            umount "$mnt" 2>/dev/null || umount -l "$mnt" || echo "debian-root: could not unmount $mnt" >&2
        fi
    done
    root_mounts=()
}

# Unmounts whatever is still mounted under DIR (deepest first), as an earlier
# run that was killed may have left it, and fails when something stays: DIR
# is removed or copied only after this, never with /dev bound inside it.
root_release() {
    local dir
    dir=$(cd "$1" 2>/dev/null && pwd) || return 0
    local mnt
    while IFS= read -r mnt; do
        umount "$mnt" 2>/dev/null || umount -l "$mnt" || true
    done < <(findmnt -rn -o TARGET | awk -v d="$dir/" 'index($0, d) == 1' | sort -r)
    if findmnt -rn -o TARGET | awk -v d="$dir/" 'index($0, d) == 1 { found = 1 } END { exit !found }'; then
        echo "debian-root: something is still mounted under $dir" >&2
        return 1
    fi
}

root_make() {
    local dir=$1 suite=$2
    shift 2
    if [ ! -f "$dir/.vextrum-root-complete" ]; then
        local mirror
        mirror=$("$(dirname "${BASH_SOURCE[0]}")/debian-mirror")
        [ "$(id -u)" -eq 0 ] || { echo "debian-root: making a root needs root (debootstrap, chroot, mount)" >&2; return 1; }
        command -v debootstrap >/dev/null || {
            echo "debian-root: installing debootstrap"
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null \
                || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null; }
        }
        local start=$SECONDS
        echo "debian-root: debootstrap --variant=minbase $suite into $dir"
        root_release "$dir.partial"
        rm -rf "$dir.partial"
        mkdir -p "$(dirname "$dir")"
        debootstrap --variant=minbase "$suite" "$dir.partial" "$mirror" > "$dir.debootstrap.log" 2>&1 \
            || { tail -n 30 "$dir.debootstrap.log" >&2; echo "debian-root: debootstrap failed" >&2; return 1; }
        root_release "$dir"
        rm -rf "$dir"
        mv "$dir.partial" "$dir"
        touch "$dir/.vextrum-root-complete"
        echo "debian-root: $suite root made in $((SECONDS - start)) s"
    fi
    if [ $# -gt 0 ]; then
        root_enter "$dir"
        local start=$SECONDS
        root_run "$dir" apt-get update -qq
        root_run "$dir" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" \
            > "$dir.apt.log" 2>&1 || { tail -n 30 "$dir.apt.log" >&2; echo "debian-root: apt-get install failed" >&2; return 1; }
        echo "debian-root: packages installed in $((SECONDS - start)) s"
        root_unmount_all
    fi
}

root_enter() {
    local dir=$1
    if [ ${#root_mounts[@]} -eq 0 ]; then
        trap root_unmount_all EXIT
        trap 'exit 129' HUP
        trap 'exit 130' INT
        trap 'exit 143' TERM
    fi
    local target
    target=$(cd "$dir" && pwd)
    # Each is undone at exit, also one that an earlier, killed run left.
    root_mounts+=("$target/proc" "$target/dev" "$target/dev/shm")
    mountpoint -q "$target/proc" || mount -t proc proc "$target/proc"
    mountpoint -q "$target/dev" || mount --bind /dev "$target/dev"
    mountpoint -q "$target/dev/shm" || mount -t tmpfs -o mode=1777,nosuid,nodev shm "$target/dev/shm"
    cp -L /etc/resolv.conf "$target/etc/resolv.conf"
    # apt in the root fetches as apt does here: the settings of this machine's
    # apt configuration that concern fetching (a mirror served from a cache
    # may carry Release files past their Valid-Until date, for one).
    apt-config dump | grep -E '^Acquire::(Check-Valid-Until|Check-Date|https?::Proxy) ' \
        > "$target/etc/apt/apt.conf.d/90vextrum-machine" || true
    # pip reads the same configuration as on this machine: its config files
    # (global and root's) go to the same places in the root, and root_run
    # passes the PIP_* variables.
    local file
    for file in /etc/pip.conf "$HOME/.config/pip/pip.conf" "$HOME/.pip/pip.conf" ${PIP_CONFIG_FILE:+"$PIP_CONFIG_FILE"}; do
        [ -f "$file" ] || continue
        mkdir -p "$target$(dirname "$file")"
        cp -L "$file" "$target$file"
    done
    if [ -d /etc/xdg/pip ]; then
        mkdir -p "$target/etc/xdg"
        rm -rf "$target/etc/xdg/pip"
        cp -rL /etc/xdg/pip "$target/etc/xdg/pip"
    fi
    # The certificate bundle that the configuration names (PIP_CERT or a
    # cert = line) goes to the same path in the root, so that pip trusts what
    # it trusts here. It is public data (certificates, no keys).
    local -a certs=()
    [ -z "${PIP_CERT:-}" ] || certs+=("$PIP_CERT")
    for file in /etc/pip.conf /etc/xdg/pip/pip.conf "$HOME/.config/pip/pip.conf" "$HOME/.pip/pip.conf" \
            ${PIP_CONFIG_FILE:+"$PIP_CONFIG_FILE"}; do
        [ -f "$file" ] || continue
        while IFS= read -r cert; do certs+=("$cert"); done \
            < <(sed -n 's/^[[:space:]]*cert[[:space:]]*=[[:space:]]*\(\/[^[:space:]]*\)[[:space:]]*$/\1/p' "$file")
    done
    local cert
    for cert in "${certs[@]}"; do
        [ -f "$cert" ] || continue
        mkdir -p "$target$(dirname "$cert")"
        cp -L "$cert" "$target$cert"
    done
}

root_run() {
    local dir=$1
    shift
    local -a pip_env=()
    local name
    while IFS= read -r name; do
        pip_env+=("$name=${!name}")
    done < <(compgen -e | grep '^PIP_' || true)
    chroot "$dir" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        ${CI:+CI=$CI} "${pip_env[@]}" "$@"
}

root_copy_project() {
    local dir=$1
    # Its virtual environments and build folders are kept, so that a second
    # run only rebuilds what changed.
    mkdir -p "$dir/project"
    find "$dir/project" -mindepth 1 -maxdepth 1 ! -name '.venv*' ! -name build -exec rm -rf {} +
    git ls-files -z --cached --others --exclude-standard \
        | while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done \
        | tar --null -T - -cf - | tar -C "$dir/project" -xf -
}
