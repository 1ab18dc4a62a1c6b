"""`quorvel check` and the room on OUT's file system: a warning where statvfs's free
blocks can't hold what the run would write."""

import os
import unittest

from case import RunCase
from command import quorvel
from harness import doc


class RoomForTheRun(RunCase):
    def test_a_warning_where_the_images_would_not_fit(self):
        src = self.dataset({"a.xml": doc("dog"), "b.xml": doc("cat")})
        free = os.statvfs(str(self.tmp))
        room = free.f_bavail * free.f_frsize
        # (case, the size of b.jpg (sparse: it takes no room in IN), whether check warns)
        cases = [("room enough", 6, False),
                 ("an image bigger than the free room", room + 10 ** 9, True)]
        for case, size, warns in cases:
            with self.subTest(case=case):
                with open(str(src / "JPEGImages" / "b.jpg"), "wb") as f:
                    f.truncate(size)
                done = quorvel("check", str(src), str(self.tmp / "out"), "dog", "canine")
                self.assertEqual(done.status, 0, done.out)  # a warning, not a stop
                warned = [line for line in done.out if "lacks room" in line]
                self.assertEqual(len(warned), int(warns), done.out)
                if warns:
                    self.assertTrue(warned[0].startswith(
                        "warning: OUT's file system (%s) lacks room for what the run would "
                        "write: " % self.tmp), warned[0])
                    self.assertTrue(warned[0].endswith("the run would stop when it is full"))


if __name__ == "__main__":
    unittest.main()
