"""Type hints of the quorvel package."""
import enum
import os
from types import TracebackType
from typing import AnyStr, Generic, Iterator, Optional, Type, TypeVar, Union, overload

from .errors import AccessDeniedError as AccessDeniedError
from .errors import ExistsError as ExistsError
from .errors import NotFoundError as NotFoundError
from .errors import QuorvelError as QuorvelError

# A path: str or bytes (or os.PathLike of either). str is encoded as
# os.fsencode does; results come back as the type given.
StrOrBytesPath = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_P = TypeVar("_P", str, bytes)
_Self = TypeVar("_Self")

VERSION: tuple[int, int, int]

class Attributes(enum.IntFlag):
    NONE = 0
    READ_ONLY = 0x01
    HIDDEN = 0x02
    SYSTEM = 0x04
    DIRECTORY = 0x10
    ARCHIVE = 0x20
    EXTRA = 0x80

class Access(enum.IntEnum):
    READ = 0
    WRITE = 1
    READ_WRITE = 2

class Share(enum.IntEnum):
    COMPATIBILITY = 0x00
    DENY_ALL = 0x10
    DENY_WRITE = 0x20
    DENY_READ = 0x30
    DENY_NONE = 0x40

class Action(enum.IntFlag):
    OPEN_EXISTING = 0x01
    REPLACE_EXISTING = 0x02
    CREATE_NEW = 0x10
    OPEN_OR_CREATE = 0x11
    REPLACE_OR_CREATE = 0x12

class ActionTaken(enum.IntEnum):
    NONE = 0
    OPENED = 1
    REPLACED = 3

class Seek(enum.IntEnum):
    BEGIN = 0
    CURRENT = 1
    END = 2

class Entry(Generic[AnyStr]):
    """One file found by a search or a query."""
    @property
    def path(self) -> AnyStr: ...  # volume-relative, "DOCS\\A.TXT"
    @property
    def attributes(self) -> int: ...  # Attributes bits
    @property
    def size(self) -> int: ...
    @property
    def is_dir(self) -> bool: ...
    @property
    def last_write_time(self) -> int: ...  # FILETIME: 100 ns units since 1601
    @property
    def last_access_time(self) -> int: ...
    @property
    def creation_time(self) -> int: ...

class VolumeInfo:
    root: str
    mounts: int
    read_only: bool
    total_kb: int
    free_kb: int
    deleted_kb: int

class _ContextManager:
    def __enter__(self: _Self) -> _Self: ...
    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> bool: ...

class _Closes(_ContextManager):
    """close() gives the handle back (again: nothing); so does leaving a with."""
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...

class Search(_Closes, Generic[AnyStr]):
    """The files a pattern matches; iterate once. Closes on leaving a with."""
    def __iter__(self: _Self) -> _Self: ...
    def __next__(self) -> Entry[AnyStr]: ...

class File(_Closes):
    """An open file with a position. Closes on leaving a with."""
    def read(self, size: int = -1) -> bytes: ...
    def write(self, data: bytes | bytearray | memoryview) -> int: ...
    def seek(self, offset: int, whence: int = Seek.BEGIN) -> int: ...
    def tell(self) -> int: ...
    def size(self) -> int: ...
    def stat(self) -> Entry[str]: ...
    @property
    def action_taken(self) -> int: ...  # ActionTaken

class Volume(_Closes):
    """A mounted volume. Unmounts on leaving a with."""
    def open(self, path: StrOrBytesPath, access: int = Access.READ,
             action: int = Action.OPEN_EXISTING, share: int = Share.COMPATIBILITY,
             commit: bool = False, attributes: int = Attributes.NONE) -> File: ...
    @overload
    def find(self, pattern: str | os.PathLike[str] = "*.*", attributes: int = 0) -> Search[str]: ...
    @overload
    def find(self, pattern: bytes | os.PathLike[bytes], attributes: int = 0) -> Search[bytes]: ...
    @overload
    def stat(self, path: str | os.PathLike[str]) -> Entry[str]: ...
    @overload
    def stat(self, path: bytes | os.PathLike[bytes]) -> Entry[bytes]: ...
    def rename(self, old: StrOrBytesPath, new: StrOrBytesPath) -> None: ...
    def remove(self, path: StrOrBytesPath) -> None: ...
    def attributes(self, path: StrOrBytesPath) -> int: ...
    def set_attributes(self, path: StrOrBytesPath, attributes: int) -> None: ...
    def check_path(self, path: StrOrBytesPath) -> None: ...
    def info(self) -> VolumeInfo: ...

class Device(_ContextManager):
    """A road to the operations: this process, or a quorveld."""
    @staticmethod
    def in_process() -> Device: ...
    @staticmethod
    def connect(socket: Optional[str] = None, memory: int = 0) -> Device: ...
    @property
    def is_device(self) -> bool: ...
    def mount(self, folder: StrOrBytesPath) -> Volume: ...
    def create_volume(self, folder: StrOrBytesPath) -> None: ...
    def destroy_volume(self, folder: StrOrBytesPath) -> None: ...

def mount(folder: StrOrBytesPath) -> Volume: ...
def create_volume(folder: StrOrBytesPath) -> None: ...
def destroy_volume(folder: StrOrBytesPath) -> None: ...
def host_path(linux_path: _P | os.PathLike[_P]) -> _P: ...
def linux_path(host_path: _P | os.PathLike[_P]) -> _P: ...
def check_store(folder: StrOrBytesPath) -> dict[str, object]: ...
def error_name(number: int) -> str: ...
def error_message(number: int) -> str: ...
