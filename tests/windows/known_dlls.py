#!/usr/bin/env python3
"""Fails unless every DLL that a Windows program imports at load time is one of the system's known
DLLs. Windows looks for any other DLL in the program's own folder first, before the program can
restrict the search: a program run elevated from a folder the user may write must import none.
A program that ships DLLs beside it in a folder only the administrators may change names them:
they must lie beside it, be imported, and import only known DLLs and each other.

Usage: known_dlls.py <objdump> <program.exe> [shipped.dll ...]
"""
import pathlib
import subprocess
import sys

# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs on Windows 10 and 11, and ntdll,
# which every process maps from System32 before anything else.
KNOWN = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll",
    "gdi32.dll", "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll",
    "msvcrt.dll", "normaliz.dll", "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll",
    "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "wldap32.dll", "ws2_32.dll", "ntdll.dll",
}


def imports(objdump, binary):
    listing = subprocess.run([objdump, "-p", binary], check=True, capture_output=True, text=True)
    return [line.split("DLL Name:", 1)[1].strip() for line in listing.stdout.splitlines()
            if "DLL Name:" in line]


def main():
    objdump, program, *shipped = sys.argv[1:]
    allowed = KNOWN | {name.lower() for name in shipped}
    imported = imports(objdump, program)
    if not imported:
        print(f"{program}: no imports listed; is it a PE program?")
        return 1
    print(f"{program} imports: {', '.join(imported)}")
    problems = [f"not known DLLs, loaded from the program's folder first: {name}"
                for name in sorted(imported) if name.lower() not in allowed]
    used = {name.lower() for name in imported}
    for name in shipped:
        beside = pathlib.Path(program).parent / name
        if not beside.exists():
            problems.append(f"{name} is not beside the program")
            continue
        own = imports(objdump, str(beside))
        used |= {n.lower() for n in own}
        print(f"{name} imports: {', '.join(own)}")
        problems += [f"{name} imports {n}, neither known nor shipped"
                     for n in own if n.lower() not in allowed]
    problems += [f"{name} is shipped but nothing imports it"
                 for name in shipped if name.lower() not in used]
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
