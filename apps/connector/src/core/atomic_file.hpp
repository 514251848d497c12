// The one way the service replaces a file on disk: readers and a crash at
// any moment see either the old or the new complete content, never a mix.
// Documents that are replaced keep their previous content beside them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace kelm::core {

// The system calls that replace the file, one virtual per call, each
// answering as the call does (-1 with errno set on failure). The base class
// makes the real calls; tests derive from it to see the order of the steps
// or to fail one of them.
class FileOps {
public:
    virtual ~FileOps() = default;
    virtual int open(const char* path, int flags, unsigned mode);
    virtual long write(int fd, const void* data, std::size_t size);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int rename(const char* from, const char* to);
    virtual int unlink(const char* path);
};

struct AtomicWriteOptions {
    // Before replacing a non-empty file, copy its content to "<path>.bak"
    // when it is JSON text, else to "<path>.corruptbak". A failed copy does
    // not stop the write.
    bool backup = true;
    // Permission bits of the new file (and of the backup), before the umask
    // and never wider than the file replaced; 0600 for files that hold
    // secrets.
    unsigned mode = 0644;
    // Where the replacing calls go; none: the system's own.
    FileOps* ops = nullptr;
};

// Writes `bytes` to a new, exclusively created file beside `path`, syncs it,
// renames it over `path` and syncs the directory. The first failing step
// up to the rename gives an error naming the step and the file, with the
// system's reason as its cause; the temporary file is removed and `path`
// keeps its old content. A directory that cannot be synced after the rename
// is logged as a warning: the new content is in place.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               AtomicWriteOptions options = {});

// Creates `path`, failing when something is there by now, with `mode`
// outright (the umask cannot narrow it), then writes `bytes` and syncs it.
// For a file that must never be replaced behind the caller's back, such as
// a signing key. After any failure past the create the file is removed
// again: a short or empty file would refuse the next create and pass for
// the real one. The error is the system's reason alone.
Result<void> create_file_exclusive(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                                   FileOps* ops = nullptr);

// For a file name of the form `write_file_atomic` gives its temporary files
// ("<target>.tmp.<16 hex digits>"), the target's name; none for any other
// name. A kill between the create and the rename leaves such a file for
// good, which a folder that must hold only its own files has to clear.
std::optional<std::string_view> atomic_write_target(std::string_view file_name);

}  // namespace kelm::core
