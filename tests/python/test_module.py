import unittest

import quillharbour


class ModuleTest(unittest.TestCase):
    def test_version(self):
        self.assertEqual(quillharbour.version(), "0.12.4")

    def test_functions_have_empty_signature_and_no_doc(self):
        self.assertEqual(quillharbour.version.__text_signature__, "()")
        self.assertIsNone(quillharbour.version.__doc__)


if __name__ == "__main__":
    unittest.main()
