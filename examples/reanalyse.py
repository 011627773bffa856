#!/usr/bin/python3
"""Analyses every video of a folder again, several at a time, and prints a
table of outcomes and scores.

    reanalyse.py FOLDER CAMERA_ID [--jobs N] [--output-folder DIR]

With --output-folder, each video's files go to DIR/<video file name>/, as
the program writes them; without it nothing is written. Ctrl-C cancels the
runs in flight.
"""
import argparse
import concurrent.futures
import os
import sys
import threading

import motion_analyzer

VIDEO_SUFFIXES = (".mp4", ".avi", ".mkv", ".mov")
HEADER = ("video", "outcome", "MSC", "SCORE", "QC")


def videos_in(folder):
    return sorted(name for name in os.listdir(folder)
                  if name.lower().endswith(VIDEO_SUFFIXES)
                  and os.path.isfile(os.path.join(folder, name)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("camera_id")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--output-folder")
    args = parser.parse_args()

    stop = threading.Event()

    def analyse(name):
        out = None
        if args.output_folder:
            out = os.path.join(args.output_folder, name)
            os.makedirs(out, exist_ok=True)
        # The runs answer the progress steps with the stop flag: True cancels.
        return motion_analyzer.analyze(os.path.join(args.folder, name), args.camera_id,
                                       output_folder=out,
                                       progress=lambda counter, fraction: stop.is_set())

    names = videos_in(args.folder)
    width = max([len(HEADER[0])] + [len(name) for name in names])
    row = "{:<%d}  {:<18}  {:>10}  {:>5}  {}" % width
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        try:
            results = list(pool.map(analyse, names))
        except KeyboardInterrupt:
            stop.set()
            raise
    print(row.format(*HEADER), flush=True)
    for name, r in zip(names, results):
        print(row.format(name, r.outcome, "%.6f" % r.MSC, r.SCORE, "pass" if r.QC else "fail"),
              flush=True)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
