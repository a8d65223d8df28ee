#!/usr/bin/env python3
"""The Python package: mounts the volume FOLDER (made when missing), copies
FILE into it, marks the copy with the extra attribute bit, lists the volume,
then finds the marked files. With --device SOCKET it does the same through
quorveld.

usage: mark_files.py [--device SOCKET] FOLDER FILE   (Linux paths)
"""
import argparse
import os

import quorvel
from quorvel import Access, Action, Attributes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", metavar="SOCKET")
    parser.add_argument("folder")
    parser.add_argument("file")
    args = parser.parse_args()

    road = quorvel.Device.connect(args.device) if args.device else quorvel.Device.in_process()
    folder = quorvel.host_path(os.path.abspath(args.folder))
    name = "COPIES\\" + os.path.basename(args.file).upper()
    try:
        volume = road.mount(folder)
    except FileNotFoundError:
        # A missing folder is made a volume first (create_volume on a volume
        # would start an empty store, losing its marks).
        road.create_volume(folder)
        volume = road.mount(folder)
    with volume:
        with open(args.file, "rb") as source, \
                volume.open(name, access=Access.WRITE, action=Action.REPLACE_OR_CREATE,
                            attributes=Attributes.ARCHIVE) as copy:
            copy.write(source.read())
        volume.set_attributes(name, volume.attributes(name) | Attributes.EXTRA)

        for title, attributes in (("all files", Attributes.HIDDEN),
                                  ("marked files", Attributes.EXTRA)):
            print(f"{title}:")
            for entry in volume.find("*.*", attributes):
                print(f"  {entry.path:24} {entry.size:8} bytes"
                      f"  attributes 0x{entry.attributes:02X}")


if __name__ == "__main__":
    try:
        main()
    except quorvel.QuorvelError as error:
        raise SystemExit(f"mark_files.py: {error}")
