"""The floor of the work ahead: a plain program that copies the same files as a run
(each entry's document and image) with N threads, into OUT's two folders.

    python3 bench/parallel_copy.py IN OUT THREADS
"""

import concurrent.futures
import os
import shutil
import sys


def main(src, out, threads):
    for folder in ("JPEGImages", "Annotations"):
        os.makedirs(os.path.join(out, folder), exist_ok=True)
    jobs = []
    for entry in os.listdir(os.path.join(src, "Annotations")):
        stem = os.path.splitext(entry)[0]
        for folder, ext in (("Annotations", ".xml"), ("JPEGImages", ".jpg")):
            jobs.append((os.path.join(src, folder, stem + ext),
                         os.path.join(out, folder, stem + ext)))
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        for done in pool.map(lambda job: shutil.copy(*job), jobs):
            pass


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
