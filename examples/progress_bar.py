#!/usr/bin/python3
"""Analyses one video with a progress bar (tqdm, Debian's python3-tqdm) and
prints its result; a run that does not complete is an error.

    progress_bar.py VIDEO CAMERA_ID
"""
import sys

from tqdm import tqdm

import motion_analyzer

# The progress counter ends at 100, after the final measures.
LAST_COUNTER = 100


def analyze_with_bar(video, camera_id):
    with tqdm(total=LAST_COUNTER, unit="step", file=sys.stderr) as bar:
        def progress(counter, fraction):
            bar.update(counter - bar.n)

        return motion_analyzer.analyze(video, camera_id, progress=progress, check=True)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    try:
        result = analyze_with_bar(sys.argv[1], sys.argv[2])
    except motion_analyzer.AnalysisError as error:
        sys.exit("%s: %s" % (sys.argv[1], error))
    print(result)


if __name__ == "__main__":
    main()
