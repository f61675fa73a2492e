"""Tests of tools/bench_turns.py: what reaches a figure (never a warm-up, never a failed run)
and that every failed run is printed with its error."""

import contextlib
import io
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_turns  # noqa: E402


def run(name, index, real_time, time_unit="s", **extra):
    entry = {"name": name, "run_name": name, "run_type": "iteration", "iterations": 10,
             "real_time": real_time, "time_unit": time_unit}
    if index is not None:
        entry["repetition_index"] = index
    entry.update(extra)
    return entry


def printed(function, *args, **kwargs):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = function(*args, **kwargs)
    return result, out.getvalue()


class BenchmarkTimesTest(unittest.TestCase):
    def test_the_first_repetition_of_each_benchmark_is_left_out(self):
        # Interleaved as the library runs them: each benchmark's repetition 0 is its warm-up,
        # wherever it stands in the list.
        results = {"benchmarks": [
            run("BM_B", 0, 900.0), run("BM_A", 0, 800.0), run("BM_A", 1, 10.0),
            run("BM_B", 1, 20.0), run("BM_A", 2, 11.0), run("BM_B", 2, 21.0),
            {"name": "BM_A_median", "run_name": "BM_A", "run_type": "aggregate",
             "aggregate_name": "median", "real_time": 12.0, "time_unit": "ns"},
        ]}
        times, _ = printed(bench_turns.benchmark_times, results, "s")
        self.assertEqual(times, {"BM_A": [10.0, 11.0], "BM_B": [20.0, 21.0]})

    def test_counters_are_kept_for_the_counted_repetitions_only(self):
        results = {"benchmarks": [run("BM_Dump", 0, 9.0, ours_ms=900.0, system_ms=5.0),
                                  run("BM_Dump", 1, 2.0, ours_ms=400.0, system_ms=20.0),
                                  run("BM_Dump", 2, 3.0, ours_ms=500.0, system_ms=30.0,
                                      label="not a figure")]}
        counters = {}
        printed(bench_turns.benchmark_times, results, "s", counters)
        self.assertEqual(counters, {"BM_Dump": {"ours_ms": [400.0, 500.0],
                                                "system_ms": [20.0, 30.0]}})

    def test_without_repetition_numbers_the_first_listed_run_is_the_warm_up(self):
        results = {"benchmarks": [run("BM_A/repeats:3", None, 5.0, "us"),
                                  run("BM_A/repeats:3", None, 1.0, "us"),
                                  run("BM_A/repeats:3", None, 2.0, "us")]}
        times, _ = printed(bench_turns.benchmark_times, results, "s")
        self.assertEqual(times, {"BM_A": [1e-6, 2e-6]})

    def test_a_failed_repetition_is_printed_with_its_error_and_not_counted(self):
        cases = [
            # (the failed run's fields, what the line must say)
            ({"error_occurred": True, "error_message": "pipe broke"}, "pipe broke"),
            ({"skipped": 1, "skip_message": "no shared memory"}, "no shared memory"),
            ({"error_occurred": True}, "no message"),
        ]
        for fields, message in cases:
            with self.subTest(message=message):
                results = {"benchmarks": [run("BM_A", 0, 9.0), run("BM_A", 1, 3.0),
                                          run("BM_A", 2, 1.0, iterations=0, **fields)]}
                times, out = printed(bench_turns.benchmark_times, results, "ipc")
                self.assertEqual(times, {"BM_A": [3.0]})
                self.assertIn("ipc: BM_A repetition 2 failed: " + message, out)

    def test_a_failed_warm_up_is_printed_and_named_so(self):
        results = {"benchmarks": [run("BM_A", 0, 1.0, error_occurred=True,
                                      error_message="first map failed"),
                                  run("BM_A", 1, 3.0)]}
        times, out = printed(bench_turns.benchmark_times, results, "ipc")
        self.assertEqual(times, {"BM_A": [3.0]})
        self.assertIn("repetition 0 (the warm-up) failed: first map failed", out)

    def test_a_benchmark_whose_every_run_failed_says_no_valid_run(self):
        results = {"benchmarks": [run("BM_Alone", 0, 1.0), run("BM_Alone", 1, 1.0,
                                                               error_occurred=True,
                                                               error_message="gone")]}
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        path = os.path.join(folder, "results.json")
        with open(path, "w") as f:
            json.dump(results, f)
        _, out = printed(bench_turns.print_benchmark_section, "other", path)
        self.assertIn("BM_Alone: no valid run", out)
        self.assertIn("BM_Alone repetition 1 failed: gone", out)


class InTurnsTest(unittest.TestCase):
    def test_warm_up_turn_reaches_neither_the_times_nor_the_details(self):
        calls = {"a": 0, "b": 0}

        def side(name):
            def run_side():
                calls[name] += 1
                # The warm-up (first) run of each side is far slower and has its own detail.
                return (100.0 if calls[name] == 1 else float(calls[name]), "run %d" % calls[name])
            return (name, run_side)

        details = {}
        times, _ = printed(bench_turns.in_turns, [side("a"), side("b")], turns=3,
                           details=details)
        self.assertEqual(times, {"a": [2.0, 3.0, 4.0], "b": [2.0, 3.0, 4.0]})
        self.assertEqual(details, {"a": ["run 2", "run 3", "run 4"],
                                   "b": ["run 2", "run 3", "run 4"]})

    def test_a_failed_run_is_printed_with_its_turn_and_error(self):
        outcomes = iter([1.0, RuntimeError("setup.exe exited with 3"), 2.0, None])

        def flaky():
            outcome = next(outcomes)
            if isinstance(outcome, Exception):
                raise outcome
            return outcome

        times, out = printed(bench_turns.in_turns, [("ours", flaky)], turns=3)
        self.assertEqual(times, {"ours": [2.0]})
        self.assertIn("!! ours: turn 1 failed: setup.exe exited with 3", out)

    def test_sides_take_turns_at_going_first(self):
        order = []
        sides = [(name, lambda name=name: order.append(name) or 1.0) for name in "abc"]
        printed(bench_turns.in_turns, sides, turns=2)
        self.assertEqual(order, list("abc" "bca" "cab"))


class PrintRatioTest(unittest.TestCase):
    def test_a_goal_is_met_by_the_medians_the_fastest_runs_or_missed(self):
        # (ours, theirs, goal, speed, the ratios printed, the verdict)
        cases = [
            ([0.11, 0.10, 0.16], [0.10, 0.10, 0.10], 1.2, False, "min 1x median 1.1x", "met"),
            # A slow outlier moves no median: the verdict follows the medians, not the mean.
            ([0.11, 0.10, 9.0], [0.10, 0.10, 0.10], 1.2, False, "min 1x median 1.1x", "met"),
            ([0.11, 0.13, 0.14], [0.10, 0.10, 0.10], 1.2, False, "min 1.1x median 1.3x",
             "met by the fastest runs"),
            ([0.13, 0.14, 0.15], [0.10, 0.10, 0.10], 1.2, False, "min 1.3x median 1.4x",
             "missed"),
            # A throughput goal (speed): their time over ours, met at or above the goal.
            ([1.0, 1.0, 1.0], [2.5, 2.0, 2.0], 2.0, True, "min 2x median 2x", "met"),
            ([0.5, 1.0, 1.0], [1.5, 1.5, 1.5], 2.0, True, "min 3x median 1.5x",
             "met by the fastest runs"),
        ]
        for ours, theirs, goal, speed, ratios, verdict in cases:
            with self.subTest(ours=ours, theirs=theirs, speed=speed):
                _, out = printed(bench_turns.print_ratio, "commit", "committed", ours,
                                 "dump", theirs, goal=goal, speed=speed, unit="ms")
                self.assertIn("ratio " + ratios, out)
                self.assertTrue(out.rstrip().endswith("(goal %s %gx): %s" % (
                    ">=" if speed else "<=", goal, verdict)), out)

    def test_a_side_without_a_valid_run_gets_no_ratio_and_no_verdict(self):
        for ours, theirs, missing in (([], [0.1], "committed"), ([0.1], [], "dump"),
                                      ([], [], "committed and dump")):
            with self.subTest(missing=missing):
                _, out = printed(bench_turns.print_ratio, "commit", "committed", ours, "dump",
                                 theirs, goal=1.2, unit="ms")
                self.assertIn("NO RATIO: no valid run of " + missing, out)
                self.assertNotIn("met", out)
                self.assertNotIn("missed", out)


if __name__ == "__main__":
    unittest.main()
