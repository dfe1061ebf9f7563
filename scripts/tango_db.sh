#!/bin/sh
# A TANGO database of its own: MariaDB on a socket of its own, then Debian's
# DataBaseds over it, both kept in one folder; zentu-tango servers in it.
#
#   scripts/tango_db.sh start DIR [SERVERS]   start them; they run on after the script
#   scripts/tango_db.sh stop DIR              stop what start left running in DIR, and remove DIR
#   scripts/tango_db.sh run DIR [SERVERS] [--] [COMMAND ...]
#                                     start them, run COMMAND with TANGO_HOST set (without
#                                     COMMAND: until standard input ends or a signal), then
#                                     stop them and remove DIR; the daemons end with the script
#
# SERVERS: --server INSTANCE=DEVICE[:PATH|:simulated][,DEVICE...] (again for
# each server): zentu-tango/INSTANCE serves the devices, each on the board's
# device file PATH (property DevicePath) or a simulated board (Simulated);
# what is missing is registered.  --starter: TANGO's Starter tango/admin/HOST
# starts them and restarts one that ends after it ran for
# ZENTU_TANGO_AUTO_RESTART minutes (default 1; 0: never).
#
# DIR must not exist, or be empty.  DataBaseds listens on
# ZENTU_TANGO_DB_ADDRESS (an IPv4 address, default 127.0.0.1) and port
# ZENTU_TANGO_DB_PORT (default 10000), and so do the servers, on ports of
# their own.  ZENTU_TANGO: the server (default: zentu-tango on PATH).  Once
# all answer, "TANGO_HOST=ADDRESS:PORT" goes to standard output, then
# "DEVICE=NAME" for each device of the servers.  Status 3: the port is
# in use; 2: bad arguments; 1: anything else failed, and what was started is
# stopped again.  Packages: scripts/deps.sh (mariadb-server, tango-db,
# tango-starter); logs: DIR/*.log.
set -eu

me=zentu-tango-db
port=${ZENTU_TANGO_DB_PORT:-10000}
address=${ZENTU_TANGO_DB_ADDRESS:-127.0.0.1}
restart=${ZENTU_TANGO_AUTO_RESTART:-1}
starter_program=/usr/lib/tango/Starter
servers_py="$(dirname "$0")/tango_servers.py"
reaper_py="$(dirname "$0")/reaper.py"
python=/usr/bin/python3
# Each server's device answers within this many seconds.
server_start_s=30
# The Starter's instance: the host's name, as Astor names it.
host=$(uname -n | cut -d. -f1)
databaseds=/usr/lib/tango/DataBaseds
# The schema and the server's own entries, as Debian's dbconfig loads them.
schema=/usr/share/dbconfig-common/data/tango-db/install/mysql

say() { echo "$me: $*" >&2; }
fail() { say "$*"; exit 1; }

usage() {
    sed -n '2,28s/^# \{0,1\}//p' "$0" >&2
    exit 2
}

# Whether the process in pid file $1 runs (a child that ended and is not
# yet reaped, a zombie, does not).
alive() {
    [ -s "$1" ] || return 1
    state=$(sed -n 's/^[0-9]* (.*) \([A-Z]\).*/\1/p' "/proc/$(cat "$1")/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

# TERM, then KILL after $2 tenths of a second, for the process in pid file $1.
end() {
    [ -s "$1" ] || return 0
    pid=$(cat "$1")
    if kill -TERM "$pid" 2>/dev/null; then
        n=0
        while alive "$1"; do
            n=$((n + 1))
            if [ "$n" -gt "$2" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
            sleep 0.1
        done
        # A child of this shell (run) is reaped here.
        wait "$pid" 2>/dev/null || true
    fi
    rm -f "$1"
}

# A server of the Starter's: stopped through it (killed, it would be
# started again), at the process id the database has for it now.
end_server() {
    if [ -e "$dir/starter.pid" ] && alive "$dir/databaseds.pid"; then
        pid=$(TANGO_HOST="$address:$port" "$python" "$servers_py" pid "$1" 2>>"$dir/starter.log") &&
            [ -n "$pid" ] && echo "$pid" >"$dir/server-$1.pid"
        TANGO_HOST="$address:$port" "$python" "$servers_py" devstop "$host" "$1" 2>>"$dir/starter.log" || true
    fi
    end "$dir/server-$1.pid" 100
}

# Reverse order of starting: the servers, the Starter, DataBaseds, then
# MariaDB; then the folder.
stop_all() {
    if [ -s "$dir/servers" ]; then
        for instance in $(sed -n '1!G;h;$p' "$dir/servers"); do end_server "$instance"; done
    fi
    end "$dir/starter.pid" 100
    end "$dir/databaseds.pid" 100
    end "$dir/mariadbd.pid" 300
    if [ -L "$dir/orb" ]; then rm -rf "$(readlink "$dir/orb")"; fi
    rm -rf "$dir"
}

# On the way out: a signal that comes meanwhile (under "run" the death
# signal often comes with the end of standard input) must not cut it short.
cleanup() {
    trap '' HUP INT TERM
    trap - EXIT
    stop_all
}

# Under "run", the daemons get SIGTERM when this shell dies, even by SIGKILL.
launch() {
    if [ "$mode" = run ]; then
        setpriv --pdeathsig TERM "$@" &
    else
        setsid "$@" &
    fi
}

start_all() {
    check_options
    [ -x /usr/sbin/mariadbd ] && [ -x "$databaseds" ] && [ -r "$schema" ] ||
        fail "needs mariadb-server and tango-db (scripts/deps.sh installs them)"
    if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
        fail "$dir is not empty (stop a database there first)"
    fi
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    # A socket's path is at most 107 bytes.
    [ "${#dir}" -le 96 ] || fail "$dir is too long a folder for MariaDB's socket"
    trap 'status=$?; cleanup; exit $status' EXIT
    trap 'exit 1' HUP INT TERM
    echo "$address:$port" >"$dir/tango-host"

    user=$(id -un)
    # MariaDB clears its temporary folder of "#sql*" files as it starts,
    # other instances' too: one of its own.
    mkdir "$dir/tmp"
    # A small redo log (the default takes 96 MiB): the data are a few rows.
    TMPDIR="$dir/tmp" mariadb-install-db --no-defaults --datadir="$dir/data" --user="$user" \
        --auth-root-authentication-method=socket --auth-root-socket-user="$user" --skip-test-db \
        --innodb-log-file-size=8M --tmpdir="$dir/tmp" \
        >"$dir/install.log" 2>&1 || fail "mariadb-install-db failed: $(grep -m 3 ERROR "$dir/install.log" || tail -n 3 "$dir/install.log")"
    # The clients' options, read by DataBaseds from HOME and given to mariadb.
    printf '[client]\nuser=root\nsocket=%s\n' "$dir/mysqld.sock" >"$dir/my.cnf"
    ln -s my.cnf "$dir/.my.cnf"
    launch /usr/sbin/mariadbd --no-defaults --datadir="$dir/data" --innodb-log-file-size=8M --tmpdir="$dir/tmp" \
        --socket="$dir/mysqld.sock" \
        --skip-networking --pid-file="$dir/mariadbd.own.pid" --log-error="$dir/mariadbd.log" --user="$user" \
        </dev/null >/dev/null 2>&1
    echo $! >"$dir/mariadbd.pid"
    n=0
    until mariadb-admin --defaults-file="$dir/my.cnf" ping >/dev/null 2>&1; do
        alive "$dir/mariadbd.pid" || fail "mariadbd ended: $(tail -n 3 "$dir/mariadbd.log")"
        n=$((n + 1))
        [ "$n" -le 300 ] || fail "mariadbd did not answer within 30 s"
        sleep 0.1
    done
    mariadb --defaults-file="$dir/my.cnf" -e 'CREATE DATABASE tango' &&
        mariadb --defaults-file="$dir/my.cnf" tango <"$schema" >"$dir/schema.log" 2>&1 ||
        fail "the schema did not load: $(tail -n 3 "$dir/schema.log")"

    # TANGO copies a local client's address, "giop:unix:FOLDER/PID-TIME N",
    # into 80 bytes: omniORB's socket folder must be short.
    if [ "${#dir}" -le 35 ]; then
        mkdir "$dir/orb"
    else
        ln -s "$(mktemp -d /tmp/zentu-orb-XXXXXX)" "$dir/orb"
    fi
    launch env HOME="$dir" TANGO_HOST="$address:$port" MYSQL_DATABASE=tango "$databaseds" 2 \
        -ORBendPoint "giop:tcp:$address:$port" -ORBunixTransportDirectory "$(readlink -f "$dir/orb")" \
        </dev/null >"$dir/databaseds.log" 2>&1
    echo $! >"$dir/databaseds.pid"
    # Its own line first: another database on the port would answer the ping.
    n=0
    until grep -q "^Ready to accept request" "$dir/databaseds.log" &&
        TANGO_HOST="$address:$port" tango_admin --ping-database >/dev/null 2>&1; do
        if ! alive "$dir/databaseds.pid"; then
            if grep -q "Address in use" "$dir/databaseds.log"; then
                say "port $port is in use (ZENTU_TANGO_DB_PORT)"
                exit 3
            fi
            fail "DataBaseds ended: $(tail -n 3 "$dir/databaseds.log")"
        fi
        n=$((n + 1))
        [ "$n" -le 300 ] || fail "DataBaseds did not answer within 30 s"
        sleep 0.1
    done
    start_servers
    # Under "run" they stay, until its own take their place.
    [ "$mode" = run ] || trap - EXIT HUP INT TERM
}

# Whether $1 is an IPv4 address, four numbers 0 to 255.
ipv4() {
    byte='(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])'
    printf '%s\n' "$1" | grep -Eqx "($byte\.){3}$byte"
}

# The helper with one argument per line of $2 (the --server options).
servers_py() {
    cmd=$1
    shift
    set -f
    old_ifs=$IFS
    IFS='
'
    # shellcheck disable=SC2086
    set -- "$cmd" $server_options "$@"
    IFS=$old_ifs
    set +f
    "$python" "$servers_py" "$@"
}

# The settings and options, checked before anything starts: $servers has a
# line per server, "INSTANCE DEVICE...".
check_options() {
    case $port in '' | *[!0-9]*) fail "ZENTU_TANGO_DB_PORT: a port number, not '$port'" ;; esac
    ipv4 "$address" || fail "ZENTU_TANGO_DB_ADDRESS: an IPv4 address, not '$address'"
    servers=
    [ -n "$server_options" ] || return 0
    servers=$(servers_py check) || exit 2
    server_program=${ZENTU_TANGO:-$(command -v zentu-tango || true)}
    [ -n "$server_program" ] || fail "no zentu-tango on PATH (or set ZENTU_TANGO)"
    case $server_program in /*) ;; *) server_program=$(pwd)/$server_program ;; esac
    # The Starter runs a server by its name, from the folder of StartDsPath.
    [ -x "$server_program" ] && [ "${server_program##*/}" = zentu-tango ] ||
        fail "ZENTU_TANGO: not an executable zentu-tango: '$server_program'"
    if [ -n "$starter" ]; then
        case $restart in '' | *[!0-9]*) fail "ZENTU_TANGO_AUTO_RESTART: minutes, not '$restart'" ;; esac
        [ -x "$starter_program" ] || fail "--starter needs tango-starter (scripts/deps.sh installs it)"
    fi
}

# Until device $1 answers, while the process of pid file $2 runs ($3 names
# it, $4 is its log); the Starter's servers have no pid file yet, and one
# it did not start has no log but the Starter's.
wait_device() {
    n=0
    until tango_admin --ping-device "$1" >/dev/null 2>&1; do
        if [ -e "$2" ] && ! alive "$2"; then
            fail "$3 ended: $(tail -n 3 "$4" 2>/dev/null)"
        fi
        n=$((n + 1))
        if [ "$n" -gt $((server_start_s * 10)) ]; then
            [ -s "$4" ] || set -- "$1" "$2" "$3" "$dir/starter.log"
            fail "$1 did not answer within $server_start_s s: $(tail -n 3 "$4" 2>/dev/null)"
        fi
        sleep 0.1
    done
}

start_starter() {
    mkdir "$dir/log"
    "$python" "$servers_py" starter "$host" "${server_program%/*}" "$dir/log" "$restart" \
        2>>"$dir/starter.log" || fail "registering the Starter failed: $(tail -n 3 "$dir/starter.log")"
    # Its servers take its environment: ORBendPoint keeps them on the
    # database's address.  Its own local socket goes in the folder's.  Its
    # servers outlive it: under a reaper of their own, which ends them when
    # it ends, they also end with the script however it ends.
    launch "$python" "$reaper_py" env ORBendPoint="giop:tcp:$address:" "$starter_program" "$host" \
        -ORBunixTransportDirectory "$(readlink -f "$dir/orb")" </dev/null >>"$dir/starter.log" 2>&1
    echo $! >"$dir/starter.pid"
    wait_device "tango/admin/$host" "$dir/starter.pid" "the Starter" "$dir/starter.log"
    # shellcheck disable=SC2046
    "$python" "$servers_py" control "$host" $(cat "$dir/servers") 2>>"$dir/starter.log" ||
        fail "the Starter's servers: $(tail -n 3 "$dir/starter.log")"
}

# Registered, started (by the script, or the Starter), and answering.
start_servers() {
    [ -n "$servers" ] || return 0
    export TANGO_HOST="$address:$port"
    servers_py register 2>"$dir/register.log" || fail "registering the servers failed: $(cat "$dir/register.log")"
    printf '%s\n' "$servers" | cut -d' ' -f1 >"$dir/servers"
    [ -z "$starter" ] || start_starter
    for instance in $(cat "$dir/servers"); do
        devices=$(printf '%s\n' "$servers" | awk -v i="$instance" '$1 == i { $1 = ""; print }')
        if [ -n "$starter" ]; then
            log="$dir/log/ds.log/zentu-tango_$instance.log"
            "$python" "$servers_py" devstart "$host" "$instance" 2>>"$dir/starter.log" ||
                fail "the Starter did not start zentu-tango/$instance: $(tail -n 3 "$dir/starter.log")"
        else
            log="$dir/server-$instance.log"
            launch "$server_program" "$instance" -ORBendPoint "giop:tcp:$address:" </dev/null >"$log" 2>&1
            echo $! >"$dir/server-$instance.pid"
        fi
        for device in $devices; do
            wait_device "$device" "$dir/server-$instance.pid" "zentu-tango/$instance" "$log"
        done
        if [ -n "$starter" ]; then
            "$python" "$servers_py" pid "$instance" >"$dir/server-$instance.pid" 2>>"$dir/starter.log" || true
        fi
    done
}

# Standard output, once all answer.
announce() {
    echo "TANGO_HOST=$address:$port"
    for device in $(printf '%s\n' "$servers" | cut -d' ' -f2-); do echo "DEVICE=$device"; done
}

[ $# -ge 2 ] || usage
mode=$1 dir=$2
shift 2
server_options='' starter=''
case $mode in
start | run)
    while [ $# -gt 0 ]; do
        case $1 in
        --server)
            [ $# -ge 2 ] || usage
            server_options="$server_options$2
"
            shift 2
            ;;
        --server=*)
            server_options="$server_options${1#--server=}
"
            shift
            ;;
        --starter)
            starter=1
            shift
            ;;
        --)
            shift
            break
            ;;
        *) break ;;
        esac
    done
    ;;
esac
case $mode in
start)
    [ $# -eq 0 ] || usage
    start_all
    announce
    ;;
stop)
    [ $# -eq 0 ] || usage
    [ -d "$dir" ] || fail "no database in $dir"
    # Where it listens, for the Starter's servers.
    if [ -s "$dir/tango-host" ]; then
        read -r tango_host <"$dir/tango-host"
        address=${tango_host%:*} port=${tango_host##*:}
    fi
    stop_all
    ;;
run)
    # The shell takes a signal only between commands: what it waits for runs
    # in the background, on the script's own standard input.
    exec 3<&0
    job=
    start_all
    trap 'status=$?; [ -z "$job" ] || kill -TERM "$job" 2>/dev/null || true; cleanup; exit $status' EXIT
    trap 'exit 1' HUP INT TERM
    if [ $# -gt 0 ]; then
        TANGO_HOST="$address:$port" setpriv --pdeathsig TERM "$@" <&3 &
    else
        announce
        setpriv --pdeathsig TERM cat <&3 >/dev/null &
    fi
    job=$!
    rc=0
    wait "$job" || rc=$?
    job=
    exit $rc
    ;;
*) usage ;;
esac
