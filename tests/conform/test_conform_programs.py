"""The kit passes this project's own programs: at level 4 (the programs as
built) and at levels 2 and 3 (test-only builds whose default level is set at
build time), every case passes or is a note, none fails or is not reached.
The JSON keeps the keys the gradebook reads."""

from __future__ import annotations

import unittest

from conformtools import kit, program, require_kit, require_unsanitized, run_tests, verdicts

KEYS = {"kit", "kit_version", "settings", "role", "program", "speed_used", "speed_note", "isolation",
        "isolation_weaker", "faults", "cases", "summary", "error", "host", "wall_s", "ended_at",
        "program_sha256"}


class OwnPrograms(unittest.TestCase):
    def check(self, role: str, level: int) -> None:
        path = program(role, level)
        require_unsanitized(path)
        status, doc, table = kit(role, path, "--level", str(level), "--jobs", "4")
        self.assertEqual(set(doc), KEYS, table)
        self.assertIsNone(doc["error"], table)
        self.assertEqual(doc["speed_used"], 20, table)
        self.assertEqual((doc["speed_note"], doc["faults"]), ("", []), table)
        self.assertGreater(doc["wall_s"], 0)
        bad = {n: v for n, v in verdicts(doc).items() if v not in ("pass", "note")}
        self.assertEqual(bad, {}, table)
        self.assertEqual(status, 0, table)
        self.assertEqual(doc["settings"]["level"], level)
        return doc

    def test_level_4(self):
        for role in ("client", "server"):
            with self.subTest(role=role):
                doc = self.check(role, 4)
                names = verdicts(doc)
                # The open is judged only at level 4.
                self.assertTrue(any("SYN" in n for n in names), names)

    def test_levels_2_and_3(self):
        for level in (2, 3):
            for role in ("client", "server"):
                with self.subTest(level=level, role=role):
                    doc = self.check(role, level)
                    names = verdicts(doc)
                    self.assertFalse(any("SYN" in n for n in names), names)
                    self.assertEqual("a message is given up only when 8 of the last 10 went through" in names,
                                     level == 3 and role == "client")


def setUpModule():
    require_kit()


if __name__ == "__main__":
    run_tests()
