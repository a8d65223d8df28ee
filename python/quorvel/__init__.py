"""Quorvel volumes from Python: a folder as a file store with DOS semantics.

    import quorvel
    with quorvel.mount(quorvel.host_path("/srv/vol")) as volume:
        with volume.open("NOTES.TXT", access=quorvel.Access.WRITE,
                         action=quorvel.Action.REPLACE_OR_CREATE) as f:
            f.write(b"hello")
        for entry in volume.find("*.*", quorvel.Attributes.HIDDEN):
            print(entry.path, entry.size)

The same Volume, File and Search come through a device server (quorveld)
with quorvel.Device.connect(socket). Each is a context manager that closes
on leaving; an error raises quorvel.QuorvelError (see quorvel.errors).
"""
import enum as _enum

from . import _native
from .errors import AccessDeniedError, ExistsError, NotFoundError, QuorvelError

Device = _native.Device
Volume = _native.Volume
File = _native.File
Search = _native.Search
Entry = _native.Entry
VolumeInfo = _native.VolumeInfo

_values = _native.constants
Attributes = _enum.IntFlag("Attributes", _values["Attributes"], module=__name__)
Access = _enum.IntEnum("Access", _values["Access"], module=__name__)
Share = _enum.IntEnum("Share", _values["Share"], module=__name__)
Action = _enum.IntFlag("Action", _values["Action"], module=__name__)
ActionTaken = _enum.IntEnum("ActionTaken", _values["ActionTaken"], module=__name__)
Seek = _enum.IntEnum("Seek", _values["Seek"], module=__name__)

error_name = _native.error_name
error_message = _native.error_message
host_path = _native.host_path
linux_path = _native.linux_path
check_store = _native.check_store

VERSION = (_native.VERSION >> 16, (_native.VERSION >> 8) & 0xFF, _native.VERSION & 0xFF)


def mount(folder):
    """Mounts a volume folder (a host path) in this process."""
    return Device.in_process().mount(folder)


def create_volume(folder):
    """Makes a new folder (a host path) a volume, in this process.

    On a folder that is a volume already it starts the store anew, losing
    every mark: mount first, and create only when that raises NotFoundError.
    """
    Device.in_process().create_volume(folder)


def destroy_volume(folder):
    """Erases an unmounted volume folder and everything in it."""
    Device.in_process().destroy_volume(folder)


__all__ = ["Access", "AccessDeniedError", "Action", "ActionTaken", "Attributes", "Device",
           "Entry", "ExistsError", "File", "NotFoundError", "QuorvelError", "Search", "Seek",
           "Share", "VERSION", "Volume", "VolumeInfo", "check_store", "create_volume",
           "destroy_volume", "error_message", "error_name", "host_path", "linux_path", "mount"]
