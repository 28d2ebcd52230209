"""Writing a text file so that a failure leaves what the file held.

``str_write_file`` (orvel.function) and ``dict_write_yaml`` (orvel.dict_ops)
write through these two functions: ``replace_text`` for the mode "w" and
``append_text`` for the mode "a".

- "w": the text goes to a new temporary file beside the target, which is
  flushed to disk and then renamed over it, so a reader sees the old content
  or the new one, never a part; any failure (an exception of any kind, an
  interrupt too) leaves the old content in place and removes the temporary
  file. An existing file keeps its permission bits (a new one gets the bits
  that open() gives, 0o666 less the umask); a symbolic link is followed, the
  file it points to is replaced and the link stays. A file that the caller may
  not write raises PermissionError, as open() would. The replacement gets the
  old file's owner and group too. The file is written in place, as
  open(path, "w") writes it (a failure part-way then leaves it incomplete),
  wherever a replacement would not be the same file or cannot be made:
  something that is not a regular file (a FIFO, a device, a file descriptor
  given as the path); a path in /proc or one that reaches it through a
  symbolic link (/dev/stdout, /dev/fd/N: the link names a descriptor's file,
  which a rename would take from the descriptor); a directory that refuses
  the temporary file (permissions, a read-only file system); a file that the
  caller may not give to its owner and group (another user's file that the
  caller may write); a file that cannot be renamed over (a file that is a
  mount point gives EBUSY). A path that open() refuses before it reaches the
  file system (a NUL in it, a name of a directory) or whose folders are not
  all there gets open()'s own error that way.
- "a": the text is appended as open(path, "a") appends it; when the write
  fails part-way, the file is cut back to the length it had.

An OSError about the file names the path the caller gave (``os.fspath`` of
it, as open() names it), never the temporary file.

``open_file`` is the ``open`` that makes the file objects (the builtin,
looked up at each call, unless another is given): dict_write_yaml passes the
builtin ``open`` that it took while it loaded.

It imports only ``builtins``, ``errno``, ``os`` and ``stat``, which the
interpreter loads at start-up or orvel.function imports anyway: importing it
costs next to nothing.
"""

import builtins
import errno
import os
import stat

__all__ = ["replace_text", "append_text"]


def replace_text(path, text, encoding, open_file=None):
    """None, once the file ``path`` holds ``text``, replaced in one rename."""
    open_file = builtins.open if open_file is None else open_file
    try:
        name = os.fspath(path)
    except TypeError:
        name = None
    if not isinstance(name, (str, bytes)):
        # A file descriptor, or something that open() itself refuses.
        _write_in_place(open_file, path, text, encoding)
        return
    try:
        _replace(open_file, path, name, text, encoding)
    except OSError as error:
        _name_the_path(error, name)
        raise


def append_text(path, text, encoding, open_file=None):
    """None, once ``text`` ends the file ``path``; on failure the file is cut back to its length."""
    file = (builtins.open if open_file is None else open_file)(path, "a", encoding=encoding)
    try:
        # A descriptor of its own, which outlives the file's close: what the
        # close flushes, it flushes before the file is cut back.
        kept = os.dup(file.fileno())
    except BaseException:
        file.close()
        raise
    try:
        before = os.fstat(kept)
        try:
            with file:
                file.write(text)
        except BaseException:
            if stat.S_ISREG(before.st_mode):
                try:
                    os.ftruncate(kept, before.st_size)
                except OSError:
                    pass  # the write's own error is what the caller needs
            raise
    except OSError as error:
        name = _name_of(path)
        if name is not None:
            _name_the_path(error, name)
        raise
    finally:
        if not file.closed:
            file.close()
        os.close(kept)


def _replace(open_file, path, name, text, encoding):
    target = _target(os.fsdecode(name))
    if target is None:
        _write_in_place(open_file, path, text, encoding)
        return
    try:
        old = os.stat(target)
    except FileNotFoundError:
        old = None
    if old is not None and not stat.S_ISREG(old.st_mode):
        _write_in_place(open_file, path, text, encoding)
        return
    if old is not None and not os.access(target, os.W_OK, effective_ids=os.access in os.supports_effective_ids):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), name)

    directory, base = os.path.split(target)
    try:
        temporary, fd = _create_temporary(directory, base, 0o666 if old is None else 0o600)
    except OSError as error:
        if not isinstance(error, PermissionError) and error.errno != errno.EROFS:
            raise
        # The directory refuses a new file, the file itself may still be
        # writable: as open() would, write it in place.
        _write_in_place(open_file, path, text, encoding)
        return
    try:
        owned = old is None or _give_owner(fd, old)
    except BaseException:
        os.close(fd)
        _discard(temporary)
        raise
    if not owned:
        # Another user's file that the caller may write: a replacement would
        # be the caller's own.
        os.close(fd)
        _discard(temporary)
        _write_in_place(open_file, path, text, encoding)
        return
    try:
        with open_file(fd, "w", encoding=encoding) as file:
            file.write(text)
            file.flush()
            if old is not None:
                # After the fchown, which clears the set-id bits.
                os.fchmod(file.fileno(), stat.S_IMODE(old.st_mode))
            os.fsync(file.fileno())
        try:
            os.replace(temporary, target)
            renamed = True
        except OSError as error:
            if error.errno not in (errno.EBUSY, errno.EXDEV):
                raise
            renamed = False
    except BaseException:
        _discard(temporary)
        raise
    if not renamed:
        # A file that is a mount point (a bind-mounted file): open() writes
        # it, a rename cannot replace it.
        _discard(temporary)
        _write_in_place(open_file, path, text, encoding)
        return
    _sync_directory(directory)


def _target(name):
    """The path of the file that ``open(name, "w")`` opens, its symbolic links
    followed as os.path.realpath follows them; None where the file is to be
    written in place, opened by ``name`` itself: a path that reaches /proc
    (whose links, as /proc/self/fd/1 that /dev/stdout names, stand for files
    that a rename would take from their descriptors), a name of a directory,
    one that open() refuses anyway (a NUL in it, a folder that is missing or
    not a folder, a loop of links). A relative name is relative to the
    current directory."""
    if "\0" in name or name.rpartition("/")[2] in ("", ".", ".."):
        return None
    if name.startswith("/"):
        path = "/"
    else:
        try:
            path = os.getcwd()
        except OSError:
            return None
    parts = name.split("/")
    parts.reverse()
    links = 0
    while parts:
        part = parts.pop()
        if part in ("", "."):
            continue
        if part == "..":
            path = os.path.dirname(path)
            continue
        candidate = os.path.join(path, part)
        if candidate.startswith("/proc/"):
            return None
        try:
            mode = os.lstat(candidate).st_mode
        except FileNotFoundError:
            if parts:
                return None  # a missing folder
            return candidate  # a new file
        except OSError:
            return None
        if not stat.S_ISLNK(mode):
            path = candidate
            continue
        links += 1
        if links > 40:  # the kernel's limit: open() gives ELOOP
            return None
        try:
            link = os.readlink(candidate)
        except OSError:
            return None
        if link.startswith("/"):
            path = "/"
        parts.extend(reversed(link.split("/")))
    return path


def _give_owner(fd, old):
    """True once the file ``fd`` has the owner and group of ``old`` (an
    os.stat_result), False where the caller may not give it them."""
    try:
        os.fchown(fd, old.st_uid, old.st_gid)
    except OSError:
        # EPERM as a rule; EINVAL for an owner that the user namespace does
        # not map.
        return False
    return True


def _discard(temporary):
    """None, once the temporary file ``temporary`` is gone, as far as it can be removed."""
    try:
        os.unlink(temporary)
    except OSError:
        pass  # the write's own error is what the caller needs


def _write_in_place(open_file, path, text, encoding):
    with open_file(path, "w", encoding=encoding) as file:
        file.write(text)


def _name_of(path):
    """``os.fspath(path)`` when that is a str or bytes, else None."""
    try:
        name = os.fspath(path)
    except TypeError:
        return None
    return name if isinstance(name, (str, bytes)) else None


def _name_the_path(error, name):
    """Makes ``error`` (an OSError with an errno) name ``name``, the caller's path, alone."""
    if error.errno is not None:
        error.filename = name
        del error.filename2  # unset, as an OSError of one path has it (None would be shown)


def _create_temporary(directory, name, mode):
    """The path and descriptor of a new empty file beside ``name``, mode ``mode`` less umask."""
    # The name shows whose file it is; cut to 200 bytes, it leaves room for
    # the random part within the 255 bytes that a name may have. The random
    # part comes from os.urandom: ``secrets`` would cost more to import than
    # the whole of this module.
    stem = os.fsdecode(os.fsencode(name)[:200])
    while True:
        temporary = os.path.join(directory, f".{stem}.{os.urandom(4).hex()}.tmp")
        try:
            return temporary, os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, mode)
        except FileExistsError:
            continue


def _sync_directory(directory):
    """None, once the rename in ``directory`` is on disk, as far as the file system allows."""
    # The file's content is already on disk and in place; a file system that
    # cannot sync a directory only loses the guarantee that the rename
    # survives a crash, so that is no error.
    try:
        fd = os.open(directory, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)
