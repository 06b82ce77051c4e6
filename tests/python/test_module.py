import importlib
import sys
import unittest

import quillharbour


class ModuleTest(unittest.TestCase):
    def test_version(self):
        self.assertEqual(quillharbour.version(), "0.12.4")

    def test_functions_have_empty_signature_and_no_doc(self):
        self.assertEqual(quillharbour.version.__text_signature__, "()")
        self.assertIsNone(quillharbour.version.__doc__)

    def test_exactly_run_then_version_and_an_empty_doc(self):
        names = [n for n in vars(quillharbour) if not n.startswith("__")]
        self.assertEqual(names, ["run", "version"])
        self.assertEqual(quillharbour.__doc__, "")
        self.assertEqual(quillharbour.run.__text_signature__, "()")
        self.assertIsNone(quillharbour.run.__doc__)
        with self.assertRaises(TypeError):
            quillharbour.run(1)

    def test_initialising_again_gives_the_same_module(self):
        first = sys.modules.pop("quillharbour")
        try:
            again = importlib.import_module("quillharbour")
            self.assertIs(again, first)
        finally:
            sys.modules["quillharbour"] = first

    def test_a_second_interpreter_cannot_import_it(self):
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            self.skipTest("no subinterpreter support in this Python")
        interp = interpreters.create()
        try:
            with self.assertRaises(interpreters.RunFailedError) as caught:
                interpreters.run_string(interp, "import quillharbour")
            self.assertIn("ImportError", str(caught.exception))
        finally:
            interpreters.destroy(interp)


if __name__ == "__main__":
    unittest.main()
