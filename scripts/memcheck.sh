#!/bin/sh
# Run the test programs under valgrind's memcheck: scripts/memcheck.sh [--slow]
# Builds the "default" preset, then runs every fast test program (with
# --slow also the slow ones, each split into shards) under memcheck, side by
# side.  Any memcheck error or leak, or a failing test, fails the run; the
# logs are in build/default/memcheck/.
#
# The simulated board is a FUSE server in the test process itself: a thread
# that blocks in the kernel on the mount (stat, open, close) must not keep
# valgrind's lock from the server thread, hence --sim-hints=fuse-compatible.
set -eu
cd "$(dirname "$0")/.."
bin=build/default/tests
logs=build/default/memcheck

# Tests that cannot run under valgrind, and why:
# - valgrind computes x87 long double arithmetic in double precision, so the
#   planner's error figures and bandwidth model round otherwise than on the
#   machine, and its exact results differ;
# - two tests hand the kernel bad arguments on purpose (a negative request
#   count, an unreadable timeout): memcheck reports the pointers, and its
#   io_submit wrapper crashes walking the refused request array;
# - two tests limit the address space in a forked child, which valgrind
#   shares, and the child leaves through _exit holding its allocations;
# - io_destroy waits in the kernel for a read that the board's FUSE server
#   thread, in the same process, must answer; valgrind keeps that thread
#   from running meanwhile;
# - one test runs its own program again as a user who is not root (readlink
#   of /proc/self/exe, fork, setuid, exec): valgrind's system-call wrapper
#   stops on an internal assertion there.
exclude=Si53xxPlan.ResultsAndMessages:Si53xxPlanSweep.*:Si53xxPlanRecord.EveryPlanAsRecorded
exclude=$exclude:SaioContext.WrappersPassFailuresThroughSilently:Saio.FailedWaitIsReportedAndItsCompletionPassedOver
exclude=$exclude:Si53xxPlanDeathTest.NoMemory:Saio.PreadTestWithoutContextReadsNothing
exclude=$exclude:Saio.PreadTestReturnsOnlyWhenTheBufferIsFree
exclude=$exclude:SimulatedBoardLife.LeavesNoMountAsAUserWhoIsNotRoot
# Valgrind keeps a signal that the program blocks in its own queue, which
# an exec drops: a signal made pending for the program a test starts never
# reaches it.
exclude=$exclude:ZentuAcq.AStopSignalAtTheStartEndsTheRunAsDocumented
# Valgrind runs one thread at a time, and not fairly: four threads printing
# flat out can keep the one that swaps the sink from ever running again.
# TSan covers that test.
exclude=$exclude:MessageSinkThreads.SwappedWhileThreadsPrintNeverTears

if [ "${1:-}" = --one ]; then
    name=$2 shards=$3 index=$4
    log=$logs/$name.$index.log
    # Under valgrind every request is many times slower: stretch the hang bounds.
    if ZENTU_TIME_BOUND_SCALE=20 GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$index GTEST_FILTER="-$exclude" \
        valgrind --tool=memcheck --sim-hints=fuse-compatible --leak-check=full \
        --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
        --error-exitcode=99 --log-file="$log.vg" "$bin/$name" >"$log" 2>&1; then
        echo "ok   $name [$index/$shards]"
    else
        echo "FAIL $name [$index/$shards] (exit $?): see $log and $log.vg"
        exit 255 # stops xargs
    fi
    exit 0
fi

slow=no
[ "${1:-}" = --slow ] && slow=yes

sh scripts/deps.sh default
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
rm -rf "$logs"
mkdir -p "$logs"

jobs_file=$logs/jobs
: >"$jobs_file"
for t in "$bin"/*_test; do
    name=$(basename "$t")
    shards=1
    if ls tests/*/slow/"$name.cpp" >/dev/null 2>&1; then
        [ "$slow" = yes ] || continue
        shards=16
    fi
    i=0
    while [ "$i" -lt "$shards" ]; do
        echo "$name $shards $i" >>"$jobs_file"
        i=$((i + 1))
    done
done

jobs=$(nproc)
[ "$jobs" -lt 8 ] && jobs=8
if xargs -P "$jobs" -L 1 sh "$0" --one <"$jobs_file"; then
    echo "memcheck: no errors, no leaks"
else
    echo "memcheck: FAILED"
    exit 1
fi
