#!/usr/bin/env python3
"""The layer check on small trees: an include downwards passes, upwards fails, one feature
including another fails, app/ including a feature passes, and an unlisted folder fails with
the hint where a new feature goes; inside proxy/ the same holds for its sub-folders. A file
whose namespaces name neither its folder nor the file fails (forward declarations aside), and
so does a statement with a co_await that builds a braced temporary, and a URL read by Boost.URL's
own parse outside the one URL reader."""
import contextlib
import importlib.util
import io
import pathlib
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else
                      pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers.py")


def load_checker():
    spec = importlib.util.spec_from_file_location("check_layers", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.FEATURES[:] = ["alpha", "beta"]
    module.LAYERS[:] = ["base", "proxy", "commands", module.FEATURES, "app"]
    module.PROXY_LAYERS[:] = ["core", "server"]
    return module


class CheckLayers(unittest.TestCase):
    def run_on(self, files: dict[str, str]) -> tuple[int, str]:
        checker = load_checker()
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            for folder in ("base", "proxy/core", "proxy/server", "commands", "alpha", "beta", "app"):
                (root / "src" / folder).mkdir(parents=True)
                (root / "src" / folder / "x.hpp").write_text("#pragma once\n")
            for name, text in files.items():
                path = root / "src" / name
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text)
            sys.argv = ["check-layers.py", str(root)]
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                code = checker.main()
            return code, out.getvalue()

    def test_cases(self):
        cases = [
            ("a feature includes the ranks below it", {"alpha/a.cpp": '#include "commands/x.hpp"\n#include "base/x.hpp"\n'}, 0, ""),
            ("app includes every feature", {"app/a.cpp": '#include "alpha/x.hpp"\n#include "beta/x.hpp"\n'}, 0, ""),
            ("a feature includes another", {"alpha/a.cpp": '#include "beta/x.hpp"\n'}, 1,
             "feature alpha/ may not include beta/x.hpp"),
            ("a feature includes app", {"beta/b.cpp": '#include "app/x.hpp"\n'}, 1, "beta/ may not include app/x.hpp"),
            ("a lower rank includes a feature", {"commands/c.cpp": '#include "alpha/x.hpp"\n'}, 1,
             "commands/ may not include alpha/x.hpp"),
            ("an unlisted folder", {"gamma/g.cpp": "\n"}, 1, "src/gamma/ is not in the layer lists: a new feature"),
            ("inside proxy a sub-folder includes one below it",
             {"proxy/server/s.cpp": '#include "proxy/core/x.hpp"\n#include "proxy/server/x.hpp"\n'}, 0, ""),
            ("inside proxy a sub-folder includes one above it", {"proxy/core/c.cpp": '#include "proxy/server/x.hpp"\n'},
             1, "proxy/core/ may not include proxy/server/x.hpp (proxy/server/ is above it inside proxy/)"),
            ("an unlisted proxy sub-folder", {"proxy/extra/e.cpp": "\n"}, 1, "src/proxy/extra/ is not in PROXY_LAYERS"),
            ("namespaces named after the folder, joined folders and words of the file name",
             {"alpha/a.cpp": "namespace larkspan::alpha {\nint a;\n}  // namespace larkspan::alpha\n",
              "alpha/inner/b.cpp": "namespace larkspan::alpha_inner {\nint b;\n}  // namespace larkspan::alpha_inner\n",
              "beta/sync_api_calls.hpp":
                  "namespace larkspan::beta::api::detail {\nint c;\n}  // namespace larkspan::beta::api::detail\n",
              "base/support/d.hpp": "namespace larkspan {\nint d;\n}  // namespace larkspan\n"}, 0, ""),
            ("a namespace naming neither folder nor file",
             {"alpha/a.cpp": "namespace larkspan::gamma {\nclass G;\n}\nnamespace larkspan::alpha::service {\nint a;\n"
                             "}  // namespace larkspan::alpha::service\n"}, 1,
             "src/alpha/a.cpp: its namespaces (larkspan::alpha::service) name neither its folder nor the file"),
            ("the root namespace outside base/support",
             {"beta/b.cpp": "namespace larkspan {\nint b;\n}  // namespace larkspan\n"}, 1,
             "src/beta/b.cpp: its namespaces (larkspan) name neither"),
            ("inside proxy a namespace named after the sub-folder or words of the file name",
             {"proxy/core/c.cpp": "namespace larkspan::proxy::core {\nint c;\n}  // namespace larkspan::proxy::core\n",
              "proxy/server/chat/chat_stream.cpp":
                  "namespace larkspan::proxy::chat::stream {\nint s;\n}  // namespace larkspan::proxy::chat::stream\n"},
             0, ""),
            ("inside proxy a namespace naming neither sub-folder nor file",
             {"proxy/core/c.cpp": "namespace larkspan::proxy::http {\nint c;\n}  // namespace larkspan::proxy::http\n"},
             1, "src/proxy/core/c.cpp: its namespaces (larkspan::proxy::http) name neither its folder nor the file"),
            ("a braced temporary of a type in a co_await statement",
             {"base/a.cpp": "void f() {\n  auto r = co_await run(Request{name, 2});\n}\n"}, 1,
             "src/base/a.cpp:2: a braced temporary in a statement with co_await (`Request{`)"),
            ("a braced list passed as an argument in a co_await statement, over two lines",
             {"base/a.cpp": "void f() {\n  auto r = co_await fetch(\n      {timeout, std::move(url)});\n}\n"}, 1,
             "src/base/a.cpp:3: a braced temporary in a statement with co_await (`({`)"),
            ("an aggregate built before the co_await of the same statement",
             {"base/a.cpp": "void f() {\n  int n = size(std::vector<int>{1, 2}) + co_await count();\n}\n"}, 1,
             "src/base/a.cpp:2: a braced temporary in a statement with co_await (`std::vector<int>{`)"),
            ("named values, a lambda's own body, braces in a literal or a comment, a braced statement before",
             {"base/a.cpp": "void f() {\n  Request request{name, 2};\n  if (x) {\n    co_await run(std::move(request));\n"
                            "  }\n  co_await pool([] { return Row{1}; });\n  co_await log(\"Row{1}\");  // Row{2}\n}\n"},
             0, ""),
            ("a URL read by Boost.URL directly",
             {"beta/b.cpp": "void f() {\n  auto u = boost::urls::parse_uri(text);\n}\n"}, 1,
             "src/beta/b.cpp:2: reads a URL without the URL reader (base/support/url_read.hpp): use url_read::uri"),
            ("the URL reader itself, the reader's own functions, a name in a comment or a literal",
             {"base/support/url_read.cpp": "auto r = urls::parse_absolute_uri(text);\n",
              "alpha/a.cpp": "auto u = url_read::absolute_uri(t);  // not parse_uri(t)\nlog(\"parse_uri(\");\n"}, 0, ""),
        ]
        for name, files, code, text in cases:
            with self.subTest(name):
                got_code, got_text = self.run_on(files)
                self.assertEqual(got_code, code, got_text)
                self.assertIn(text, got_text)


if __name__ == "__main__":
    unittest.main()
