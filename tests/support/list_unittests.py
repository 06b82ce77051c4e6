#!/usr/bin/env python3
"""Prints the unittest names (Class.test_method) that a test file defines, one a line, so the build
can register each test method as a ctest entry of its own. Reads the source; imports nothing."""
import ast
import sys

with open(sys.argv[1], encoding="utf-8") as f:
    tree = ast.parse(f.read(), sys.argv[1])
for node in tree.body:
    if isinstance(node, ast.ClassDef):
        for item in node.body:
            if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) and item.name.startswith("test"):
                print("%s.%s" % (node.name, item.name))
