#!/usr/bin/env python3
"""Fails unless every DLL that a Windows program imports at load time is one of the system's known
DLLs. Windows looks for any other DLL in the program's own folder first, before the program can
restrict the search: a program run elevated from a folder the user may write must import none.

Usage: known_dlls.py <objdump> <program.exe>
"""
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


def main():
    objdump, program = sys.argv[1:3]
    listing = subprocess.run([objdump, "-p", program], check=True, capture_output=True, text=True)
    imported = [line.split("DLL Name:", 1)[1].strip() for line in listing.stdout.splitlines()
                if "DLL Name:" in line]
    if not imported:
        print(f"{program}: no imports listed; is it a PE program?")
        return 1
    unknown = sorted(name for name in imported if name.lower() not in KNOWN)
    print(f"{program} imports: {', '.join(imported)}")
    if unknown:
        print(f"not known DLLs, loaded from the program's folder first: {', '.join(unknown)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
