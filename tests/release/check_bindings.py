"""Holds the bindings to the header they restate: the same named constants with the same values
in each (VARNEL_MAX_KEY_LENGTH is MaxKeyLength in C#, VarnelMaxKeyLength in Pascal,
VARNEL_MAX_KEY_LENGTH in VBA and MAX_KEY_LENGTH in Python), and in the VBA module the five
declarations for 64-bit Office (VarnelEncrypt.dll) and for 32-bit Office (VarnelEncryptVB.dll),
alike but for the file, with no key passed as a String.
Usage: check_bindings.py HEADER CSHARP PASCAL VBA PYTHON_PACKAGE; prints what differs, exits 1
if anything does."""
import os
import re
import sys

EXPORTS = {"encode_cnc_file", "decode_cnc_file", "writefile", "get_version", "decode_line"}


def integer(text):
    return int(text.strip().strip("()"), 0)


def header_constants(text):
    return {name[len("VARNEL_"):]: integer(value)
            for name, value in re.findall(r"^#define (VARNEL_\w+) (\(?-?\d+\)?)\s*$", text, re.M)}


def camel(name):
    return "".join(word.capitalize() for word in name.split("_"))


def binding_constants(text, pattern, prefix):
    return {name[len(prefix):]: integer(value) for name, value in re.findall(pattern, text, re.M)}


def vba_declarations(text):
    """The declarations of each #If block, as {condition: {name: (file, the rest)}}."""
    text = text.replace(" _\r\n", " ").replace(" _\n", " ")
    blocks = {}
    for condition, body in re.findall(r"^#If (.+?) Then\s*$(.*?)^#End If", text, re.M | re.S):
        found = blocks.setdefault(condition.strip(), {})
        for name, library, rest in re.findall(
                r'^Public Declare PtrSafe Function (\w+) Lib "([^"]+)" (.*)$', body, re.M):
            found[name] = (library, re.sub(r"\s+", " ", rest).strip())
    return blocks


# A binding's own numbers that the header has no name for.
OWN = {"Python": {"BLOCK_SIZE"}}


def main(header_path, csharp_path, pascal_path, vba_path, python_package):
    def read(path):
        with open(path, encoding="ascii") as f:
            return f.read()

    header = {name: value for name, value in header_constants(read(header_path)).items()}
    prefix_names = {
        "C#": binding_constants(read(csharp_path), r"public const int (\w+) = (-?\d+);", ""),
        "Pascal": binding_constants(read(pascal_path), r"^\s+(Varnel\w+) = (-?\d+);", "Varnel"),
        "VBA": binding_constants(read(vba_path), r"^Public Const (VARNEL_\w+) As Long = (-?\d+)",
                                 "VARNEL_"),
        # The sizes in the package, the results beside its exceptions.
        "Python": binding_constants(
            "".join(read(os.path.join(python_package, module))
                    for module in ("__init__.py", "_errors.py")),
            r"^([A-Z][A-Z_]*) = (-?\d+)(?:\s*#.*)?$", ""),
    }
    problems = []
    for binding, constants in prefix_names.items():
        spelled = {(camel(name) if binding in ("C#", "Pascal") else name): (name, value)
                   for name, value in header.items()}
        for name, (header_name, value) in spelled.items():
            if constants.get(name) != value:
                problems.append("%s: VARNEL_%s = %d is %s" % (binding, header_name, value,
                                                                constants.get(name, "missing")))
        for name in sorted(set(constants) - set(spelled) - OWN.get(binding, set())):
            problems.append("%s: %s has no constant in the header" % (binding, name))

    blocks = vba_declarations(read(vba_path))
    wide, narrow = blocks.get("Win64", {}), blocks.get("Not Win64", {})
    for condition, library, found in (("Win64", "VarnelEncrypt.dll", wide),
                                      ("Not Win64", "VarnelEncryptVB.dll", narrow)):
        if set(found) != EXPORTS:
            problems.append("VBA #If %s declares %s" % (condition, sorted(found)))
        for name, (file, rest) in found.items():
            if file != library:
                problems.append("VBA #If %s: %s from %s" % (condition, name, file))
            if re.search(r"\bkey As String\b", rest):
                problems.append("VBA #If %s: %s takes its key as a String" % (condition, name))
    for name in EXPORTS & set(wide) & set(narrow):
        if wide[name][1] != narrow[name][1]:
            problems.append("VBA: %s is declared otherwise for 32-bit Office" % name)

    for problem in problems:
        print(problem)
    print("%d constants and the VBA declarations checked: %s" % (
        len(header), "%d problems" % len(problems) if problems else "as the header"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
