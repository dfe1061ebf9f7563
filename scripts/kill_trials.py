#!/usr/bin/python3
"""zentu-acq killed with SIGKILL at random moments: what it leaves behind.

    /usr/bin/python3 scripts/kill_trials.py [--acq build/default/tools/zentu-acq] [--trials 20] [--folder DIR]

For each kind of run (a single capture into a new file and over an existing
one, .npy and .h5; a repeated -n 0 run, .h5 and .npy) it measures one run
left alone, then kills TRIALS runs at moments spread at random over that
time, waits for the run's simulated board to go, and counts in the folder:
hidden files left behind, files that cannot be read, and the captures kept.
A folder on another filesystem (--folder) tries that filesystem instead.
Then one more run in each folder: what it removes of what was left.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import h5py
import numpy as np

ap = argparse.ArgumentParser()
ap.add_argument('--acq', default=os.path.join(os.path.dirname(__file__), '..', 'build', 'default', 'tools',
                                              'zentu-acq'))
ap.add_argument('--trials', type=int, default=20)
ap.add_argument('--folder', default=None, help='where the trial folders go (default: the system temporary folder)')
ap.add_argument('--seed', type=int, default=1)
args = ap.parse_args()
random.seed(args.seed)

SINGLE = ['-c', '1-4', '-s', '16Mi', '--summary', 'none', '-q']   # 128 MiB per capture
REPEAT = ['-c', '1-4', '-s', '256Ki', '--summary', 'none', '-q', '-n', '0']  # 2 MiB per capture
OLD = b'an earlier capture'


def hidden(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith('.') and '.zentu-acq-' in n)


def board_of(err_path):
    """The simulated board's folder that the run named, if it got so far."""
    try:
        first = open(err_path, 'rb').read().split(b'\n')[0].decode()
    except OSError:
        return None
    head = 'zentu-acq: no --device given: using the simulated board at '
    return os.path.dirname(first[len(head):]) if first.startswith(head) else None


def wait_gone(folder, bound=30):
    end = time.monotonic() + bound
    while folder and os.path.exists(folder) and time.monotonic() < end:
        time.sleep(0.02)


def run(argv, kill_after=None):
    with tempfile.NamedTemporaryFile(delete=False) as err:
        pass
    with open(err.name, 'wb') as e:
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=e)
        t0 = time.monotonic()
        if kill_after is None:
            p.wait()
        else:
            try:
                p.wait(kill_after)
            except subprocess.TimeoutExpired:
                p.send_signal(signal.SIGKILL)
                p.wait()
    took = time.monotonic() - t0
    wait_gone(board_of(err.name))
    os.unlink(err.name)
    return p.returncode, took


def readable_npy(path):
    try:
        a = np.load(path)
        return a.shape[0] == 4 and os.path.exists(path + '.json')
    except Exception:
        return False


def h5_captures(path):
    """Captures counted complete, or None when the file cannot be read."""
    try:
        with h5py.File(path, 'r', swmr=True) as f:
            n = int(f['complete_captures'][()])
            s = f['samples']
            assert s.shape[0] >= n
            # Each capture counted holds its tones: no row of zeros.
            for k in range(n):
                assert np.abs(s[k, :, :4096]).max() > 1000
            return n
    except Exception as e:
        print('   unreadable:', path, e, file=sys.stderr)
        return None


def trial_kind(name, out, argv, existing, check):
    base = args.folder or tempfile.gettempdir()
    folder = tempfile.mkdtemp(prefix='zentu-kill-', dir=base)
    path = os.path.join(folder, out)
    full = [args.acq] + argv + ['-o', path]
    if '-n' in argv:
        took = 3.0  # a run without end: kill it within its first seconds
    else:
        status, took = run(full)  # left alone: how long a run takes
        assert status == 0, (name, status)
    for f in os.listdir(folder):
        os.unlink(os.path.join(folder, f))
    left = unreadable = kept = orphans = still = 0
    moments = sorted(random.uniform(0, took) for _ in range(args.trials))
    for t in moments:
        if existing:
            with open(path, 'wb') as f:
                f.write(OLD)
        run(full, kill_after=t)
        h = hidden(folder)
        left += len(h)
        names = set(os.listdir(folder)) - set(h)
        orphans += sum(1 for n in names if n.endswith('.json') and n[:-5] not in names)
        ok, n = check(folder, path, existing)
        unreadable += not ok
        kept += n
        if h:  # the next run in the folder clears them
            run([args.acq, '-c', '1', '-s', '1024', '-q', '-o', os.path.join(folder, 'next.npy')])
            still += len(hidden(folder))
        for f in os.listdir(folder):
            os.unlink(os.path.join(folder, f))
    print(f'{name:38s} {args.trials:3d} trials over {took:5.2f} s: {left:2d} hidden files left '
          f'({still} after the next run), '
          f'{unreadable:2d} unreadable, {orphans:2d} sidecars without their capture, {kept:4d} captures kept')
    shutil.rmtree(folder)


def check_single_npy(folder, path, existing):
    names = set(os.listdir(folder)) - set(hidden(folder))
    if not os.path.exists(path):
        return (not existing) and names <= {os.path.basename(path) + '.json'}, 0
    if open(path, 'rb').read(len(OLD) + 1) == OLD:
        return True, 0
    return readable_npy(path), 1


def check_h5(path, existing, single):
    if not os.path.exists(path):
        return not existing, 0
    if open(path, 'rb').read(len(OLD) + 1) == OLD:
        return True, 0
    n = h5_captures(path)
    if single:
        return n == 1, 1 if n == 1 else 0
    return n is not None, n or 0


def check_single_h5(folder, path, existing):
    return check_h5(path, existing, single=True)


def check_repeat_h5(folder, path, existing):
    return check_h5(path, existing, single=False)


def check_repeat_npy(folder, path, existing):
    stem, ext = os.path.splitext(path)
    kept, ok = 0, True
    for name in os.listdir(folder):
        full = os.path.join(folder, name)
        if name.endswith('.npy') and not name.startswith('.'):
            good = readable_npy(full)
            kept += good
            ok = ok and good
    return ok, kept


def sweep(folder_kind):
    """A file left by a killed run (its lock free) and one still locked: the next run removes the first only."""
    import fcntl
    base = args.folder or tempfile.gettempdir()
    folder = tempfile.mkdtemp(prefix='zentu-sweep-', dir=base)
    stale = os.path.join(folder, '.c.zentu-acq-AbC123.npy')
    held = os.path.join(folder, '.c.zentu-acq-XyZ789.npy')
    open(stale, 'w').close()
    fd = os.open(held, os.O_RDWR | os.O_CREAT)
    fcntl.flock(fd, fcntl.LOCK_EX)
    run([args.acq, '-c', '1', '-s', '1024', '-q', '-o', os.path.join(folder, 'c.npy')])
    print(f'{folder_kind}: the next run removed the stale file: {not os.path.exists(stale)}, '
          f'kept the locked one: {os.path.exists(held)}')
    os.close(fd)
    shutil.rmtree(folder)


def early_signals(out, count=200):
    """SIGTERM within the first milliseconds of a run: how many end by the handler (143), how many by the signal."""
    folder = tempfile.mkdtemp(prefix='zentu-early-', dir=args.folder or tempfile.gettempdir())
    handled = raw = other = 0
    for _ in range(count):
        p = subprocess.Popen([args.acq, '-s', '1024', '-q', '-o', os.path.join(folder, out)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(random.uniform(0, 0.005))
        p.send_signal(signal.SIGTERM)
        rc = p.wait()
        handled += rc == 143
        raw += rc == -signal.SIGTERM
        other += rc not in (143, -signal.SIGTERM)
    left = len(os.listdir(folder))
    print(f'SIGTERM 0-5 ms after the start, {out}: {count} runs, {handled} by the handler (143), '
          f'{raw} by the signal itself, {other} otherwise; {left} files left')
    shutil.rmtree(folder)


early_signals('c.npy')
early_signals('c.h5')
trial_kind('single .npy, new file', 'c.npy', SINGLE, False, check_single_npy)
trial_kind('single .npy over an existing file', 'c.npy', SINGLE, True, check_single_npy)
trial_kind('single .h5, new file', 'c.h5', SINGLE, False, check_single_h5)
trial_kind('single .h5 over an existing file', 'c.h5', SINGLE, True, check_single_h5)
trial_kind('-n 0 .h5, new file', 'c.h5', REPEAT, False, check_repeat_h5)
trial_kind('-n 0 .h5 over an existing file', 'c.h5', REPEAT, True, check_repeat_h5)
trial_kind('-n 0 .npy', 'c.npy', REPEAT, False, check_repeat_npy)
sweep(args.folder or tempfile.gettempdir())
